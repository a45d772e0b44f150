// Source keys, exclusions, the sample walk, the sample choice, still positions and the probe.
#include "reelwright/storage/media.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "reelwright/base/text.hpp"
#include "support/footage.hpp"

namespace reelwright::media {
namespace {

using testing::Footage;
using testing::MediaWorkspace;
using testing::TempFolder;

// Returns the text of the exception file_facts throws, or an empty string when it throws nothing,
// so a call that wrongly succeeds fails the comparison with the expected message.
std::string file_facts_error(const fs::path& path) {
  try {
    file_facts(path);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Creates the parent folders and replaces any content the file had. The stream is a temporary,
// closed at the end of its statement, so the bytes are written out before the caller goes on to
// stat or walk.
void touch(const fs::path& file, const std::string& content = "") {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// Works on the path text alone, without resolving links, and keeps the order it is given.
// Comparing its result therefore checks the order of the walk as well as its content.
std::vector<std::string> relative(const std::vector<fs::path>& paths, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(root).string());
  return out;
}

TEST(SourceKey, FormulaAndWhatChangesIt) {
  // The expected key below has 24 hex digits, the start of a digest that is 64 digits long. The
  // later checks change one input at a time, so each shows that this input alone alters the key.
  FileFacts facts{1000, 1700000000123456789};
  // sha256("/footage/a.mp4|1000|1700000000123456789|frames5-v1-gemma3-4b-embeddinggemma")
  EXPECT_EQ(source_key("/footage/a.mp4", facts), "b21ed0aa8f786d2a58cdec38");
  EXPECT_NE(source_key("/footage/b.mp4", facts), source_key("/footage/a.mp4", facts));
  // Linux names differ by case, so two files that differ only so keep apart.
  EXPECT_NE(source_key("/footage/A.mp4", facts), source_key("/footage/a.mp4", facts));
  EXPECT_NE(source_key("/footage/a.mp4", {1001, facts.modified_ns}), source_key("/footage/a.mp4", facts));
  // One nanosecond is enough to change the key, so the time must not be rounded to seconds on its
  // way into the hash.
  EXPECT_NE(source_key("/footage/a.mp4", {1000, facts.modified_ns + 1}), source_key("/footage/a.mp4", facts));
}

TEST(SourceKey, FingerprintReadsTheFileUnlessGivenFacts) {
  TempFolder dir;
  auto file = dir.path() / "clip one.mp4";
  touch(file, "12345");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  auto [key, facts] = fingerprint(file);
  EXPECT_EQ(facts.size, 5u);
  // Whole seconds are scaled to nanoseconds before the rest is added: 1700000000 s and 123456789
  // ns give 1700000000123456789. The LL suffix keeps the product in at least 64 bits.
  EXPECT_EQ(facts.modified_ns, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  EXPECT_EQ(key, source_key(file.string(), facts));
  // The file does not exist, so this passes only if the given facts are used as they are. The next
  // line asks for the same path without facts and has to fail.
  EXPECT_EQ(fingerprint(dir.path() / "gone.mp4", FileFacts{5, 7}).first, source_key((dir.path() / "gone.mp4").string(), {5, 7}));
  EXPECT_THROW(fingerprint(dir.path() / "gone.mp4"), OsError);
}

TEST(Exclusions, WholeComponentsAfterCaseFolding) {
  const std::vector<std::string> defaults(std::begin(DEFAULT_EXCLUSIONS), std::end(DEFAULT_EXCLUSIONS));
  struct Case {
    std::string path;
    std::vector<std::string> exclusions;
    bool excluded;
  };
  // A rule matches a whole path component, the file name included, so "Avid MediaFiles 2" and
  // "x.snapshot" stay in. Rules are trimmed and case folded: "  Straße " becomes "strasse", which
  // equals the folded "STRASSE". Plain lower-casing would keep the ß and miss it.
  const std::vector<Case> cases = {
      {"/media/card/Avid MediaFiles/x.mxf", defaults, true},
      {"/media/card/AVID MEDIAFILES/x.mxf", defaults, true},
      {"/media/card/Avid MediaFiles 2/x.mxf", defaults, false},
      {"/media/card/.snapshot", defaults, true},  // a file named like an exclusion
      {"/media/card/x.snapshot", defaults, false},
      {"/nas/$recycle.bin/x.mp4", defaults, true},
      {"/nas/STRASSE/x.mp4", {"  Straße "}, true},
      {"/nas/shoot/x.mp4", {"", "   "}, false},  // blank names are ignored
      {"/nas/shoot/x.mp4", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_excluded(c.path, c.exclusions), c.excluded) << c.path;
}

TEST(SplitExtension, LeadingDotsAreNoExtension) {
  struct Case {
    std::string_view name, stem, ext;
  };
  // The cut is at the last dot that is not part of the leading run: ".a.mp4" splits at its second
  // dot, while "..mp4" has leading dots and nothing to split. Stem and extension joined give the
  // name back in each row, also for "x.", whose extension is a lone dot.
  const Case cases[] = {{"a.mp4", "a", ".mp4"},   {"a.b.mp4", "a.b", ".mp4"}, {".snapshot", ".snapshot", ""},
                        {"..mp4", "..mp4", ""},   {"x.", "x", "."},           {"plain", "plain", ""},
                        {".a.mp4", ".a", ".mp4"}};
  for (const auto& c : cases) {
    auto [stem, ext] = split_extension(c.name);
    EXPECT_EQ(stem, c.stem) << c.name;
    EXPECT_EQ(ext, c.ext) << c.name;
  }
}

TEST(Discover, OrderSkipsAndCandidates) {
  TempFolder dir;
  fs::path root = dir.path() / "root";
  touch(root / "b.MOV");
  touch(root / "a.mp4");
  // The byte 0xFF cannot occur in UTF-8. The walk must carry such a name through unchanged, since
  // Linux file names are plain bytes. The hyphen after it also ends the hex escape.
  touch(root / std::string("\xff-not-utf8.mp4"));
  touch(root / "notes.txt");
  touch(root / "photo.jpg");
  touch(root / "Zed" / "z.mp4");
  touch(root / "alpha" / "deep" / "d.mxf");
  touch(root / "alpha" / "c.mts");
  touch(root / "Avid MediaFiles" / "hidden.mxf");
  touch(root / "@eaDir" / "thumb.mp4");
  touch(dir.path() / "outside" / "o.mp4");
  // The target lies outside the root, so following this link would add o.mp4 to the result.
  fs::create_directory_symlink(dir.path() / "outside", root / "linked folder");
  // A link to a file is left out too, but without raising the skipped count, which stays at the
  // three folders. Otherwise a.mp4 would be listed twice.
  fs::create_symlink(root / "a.mp4", root / "link.mp4");

  std::vector<std::string> defaults(std::begin(DEFAULT_EXCLUSIONS), std::end(DEFAULT_EXCLUSIONS));
  auto found = discover(root, defaults);
  // A folder's own files come before its subfolders, and names are compared without case: "alpha"
  // precedes "Zed", although a byte comparison would put the capital Z first. The text file and
  // the photo are passed over silently.
  EXPECT_EQ(relative(found.paths, root),
            (std::vector<std::string>{"a.mp4", "b.MOV", std::string("\xff-not-utf8.mp4"), "alpha/c.mts",
                                      "alpha/deep/d.mxf", "Zed/z.mp4"}));
  EXPECT_EQ(found.skipped, 3);  // two excluded folders and the linked one
  EXPECT_TRUE(found.warnings.empty());

  // The last argument selects the kind of media, so the same tree now yields the photo and none of
  // the clips.
  auto photos = discover(root, defaults, MAX_DISCOVERY_FILES, "photo");
  EXPECT_EQ(relative(photos.paths, root), std::vector<std::string>{"photo.jpg"});
}

TEST(Discover, RootErrors) {
  TempFolder dir;
  touch(dir.path() / "file.mp4");
  fs::create_directories(dir.path() / ".snapshot");
  try {
    discover(dir.path() / "missing", {});
    // Reached when discover returns instead of throwing. Without this line a missing error would
    // let the test pass.
    ADD_FAILURE();
  } catch (const OsError& e) {
    EXPECT_STREQ(e.what(), "This folder is unavailable. Check the NAS connection and folder path.");
  }
  EXPECT_THROW(discover(dir.path() / "file.mp4", {}), OsError);
  try {
    // The rules apply to the root itself as well. It is reported as an invalid choice, with
    // another exception type than an unavailable folder, and not as an empty result.
    discover(dir.path() / ".snapshot", {".snapshot"});
    ADD_FAILURE();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "The selected folder is excluded by your scan rules.");
  }
}

TEST(Discover, StopsAtTheLimitWithAWarning) {
  TempFolder dir;
  // Counting from 10000 gives each name five digits, so name order equals number order. With 1005
  // files and a limit of 1000, the last one taken is clip10999.
  for (int i = 0; i < 1005; ++i) touch(dir.path() / "a" / ("clip" + std::to_string(10000 + i) + ".mp4"));
  // Folder "b" comes after "a", where the limit is already reached, so this file must not appear.
  touch(dir.path() / "b" / "later.mp4");
  auto found = discover(dir.path(), {}, 1000);
  EXPECT_EQ(found.paths.size(), 1000u);
  EXPECT_EQ(found.paths.back().filename(), "clip10999.mp4");
  EXPECT_EQ(found.warnings,
            std::vector<std::string>{"Discovery stopped at the prototype limit of 1,000 candidates. Choose a smaller "
                                     "root to inspect the remainder."});
}

TEST(Discover, UnreadableFolderIsAWarningAndTheWalkGoesOn) {
  TempFolder dir;
  // The walk may run under another user id below, and that user must be able to enter the
  // temporary folder. Otherwise the root itself would fail instead of the locked subfolder.
  fs::permissions(dir.path(), fs::perms(0755));
  touch(dir.path() / "locked" / "x.mp4");
  touch(dir.path() / "open" / "y.mp4");
  fs::permissions(dir.path() / "locked", fs::perms::none);
  // Root reads every folder; look at this one as an ordinary user.
  bool as_root = geteuid() == 0;
  // Only the effective user id changes, and that is the one file access is checked against. The
  // real id stays root, which lets the test switch back afterwards.
  if (as_root && seteuid(65534) != 0) GTEST_SKIP() << "cannot drop privileges";
  auto found = discover(dir.path(), {});
  if (as_root) {
    // Switch back before anything else: changing the permissions below needs the owner or root,
    // and later tests in this process expect the original user.
    ASSERT_EQ(seteuid(0), 0);
  }
  // Access is given back ahead of the checks, because a failed ASSERT leaves the function at once
  // and the locked folder could then not be emptied by an ordinary user.
  fs::permissions(dir.path() / "locked", fs::perms(0755));
  EXPECT_EQ(relative(found.paths, dir.path()), std::vector<std::string>{"open/y.mp4"});
  ASSERT_EQ(found.warnings.size(), 1u);
  EXPECT_NE(found.warnings[0].find("Permission denied"), std::string::npos) << found.warnings[0];
  EXPECT_NE(found.warnings[0].find("locked"), std::string::npos) << found.warnings[0];
}

// A FIFO (or socket, or device node) named like a clip is not a file to analyse: opening
// one blocks until a writer appears, which would hold the scan for ever.
TEST(Discover, TakesRegularFilesOnly) {
  TempFolder dir;
  touch(dir.path() / "a" / "real.mp4");
  ASSERT_EQ(::mkfifo((dir.path() / "a" / "pipe.mp4").c_str(), 0644), 0);
  if (geteuid() == 0) {
    // Making a device node needs privileges, so this kind is covered when the test runs as root,
    // while the FIFO and the socket are covered for any user.
    ASSERT_EQ(::mknod((dir.path() / "a" / "node.mp4").c_str(), S_IFCHR | 0644, ::makedev(1, 3)), 0);
  }
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = (dir.path() / "a" / "sock.mp4").string();
  // sun_path is a fixed array. The strict comparison leaves room for the terminating null that
  // strcpy writes; a long temporary path fails here instead of overrunning it.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  // It is bind that creates the socket's entry in the folder; neither listen nor a client is
  // needed for the walk to meet it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto found = discover(dir.path(), {});
  ::close(sock);
  EXPECT_EQ(relative(found.paths, dir.path()), std::vector<std::string>{"a/real.mp4"});
}

TEST(Run, ToolMessagesLoseAddressesAndWordPermissionsOnce) {
  // The last argument is the input file. Its name is what the permission message quotes, shortened
  // from the full path to "x.mp4".
  const std::vector<std::string> args = {"ffprobe", "-i", "/media/card/x.mp4"};
  struct Case {
    std::string err;
    std::string message;
  };
  // A prefix is removed from the start of each line when it is a bracket holding "@ 0x", hex
  // digits and a closing bracket. "0xzz" has no hex digits and "[out @ 0x12" is never closed, so
  // both texts pass unchanged.
  const std::vector<Case> cases = {
      {"[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55a9c1d2e3f0] moov atom not found\n/media/card/x.mp4: Invalid data found when "
       "processing input",
       "moov atom not found\n/media/card/x.mp4: Invalid data found when processing input"},
      {"[h264 @ 0x7f00aa] error while decoding MB 3 4\n[h264 @ 0x7f00ab] concealing 5 errors",
       "error while decoding MB 3 4\nconcealing 5 errors"},
      {"/media/card/x.mp4: Permission denied", "Could not read x.mp4: Permission denied"},
      // Brackets that are not a log prefix stay as they are.
      {"Stream [0] has no codec @ 0xzz]", "Stream [0] has no codec @ 0xzz]"},
      {"[in] frame [out @ 0x12", "[in] frame [out @ 0x12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(tool_message(c.err, args), c.message);
  }
  // A failed file lookup is worded in the same form as a tool's permission error, "Could not
  // read", the bare file name and the system's reason, so users meet one style.
  EXPECT_EQ(file_facts_error("/no/such/dir/y.mp4"), "Could not read y.mp4: No such file or directory");
}

TEST(Discover, BindMountLoopIsNotEntered) {
  TempFolder dir;
  touch(dir.path() / "a" / "x.mp4");
  // The mount point has to exist before the bind mount. Once mounted it looks like an ordinary
  // folder and not like a link, so the check for links cannot catch it.
  fs::create_directories(dir.path() / "a" / "loop");
  // A private mount namespace, so the bind mount exists for this test process only.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(dir.path().c_str(), (dir.path() / "a" / "loop").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "bind mounts need privileges";
  // Inside "loop" the whole tree appears again, so entering it would list the same clip a second
  // time as a/loop/a/x.mp4.
  auto found = discover(dir.path(), {});
  // Unmounted before the checks, since a folder that is still a mount point is busy and cannot be
  // deleted with the rest of the temporary tree.
  umount((dir.path() / "a" / "loop").c_str());
  EXPECT_EQ(relative(found.paths, dir.path()), std::vector<std::string>{"a/x.mp4"});
  EXPECT_EQ(found.skipped, 1);
}

TEST(ChooseSample, SpreadsOverTopLevelFolders) {
  // None of these paths is created. The sample is chosen from the path text, so the test needs no
  // files.
  fs::path root = "/r";
  std::vector<fs::path> paths;
  for (int i = 0; i < 5; ++i) paths.push_back(root / "b" / ("big" + std::to_string(i) + ".mp4"));
  paths.push_back(root / "A" / "a.mp4");
  paths.push_back(root / "loose.mp4");

  // The choice takes one clip from each top-level folder in turn, with files directly under the
  // root forming a group of their own. Three places thus go to three groups, although "b" holds
  // five of the seven clips.
  auto three = choose_sample(paths, root, 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0], root / "loose.mp4");  // "(root)" sorts before "a" and "b"
  EXPECT_EQ(three[1], root / "A" / "a.mp4");
  EXPECT_EQ(three[2].parent_path(), root / "b");

  auto five = choose_sample(paths, root, 5);
  ASSERT_EQ(five.size(), 5u);
  // After the first round "(root)" and "A" are used up, so places four and five both go to "b": 1
  // + 2 = 3.
  EXPECT_EQ(std::count_if(five.begin(), five.end(), [&](auto& p) { return p.parent_path() == root / "b"; }), 3);
  // A larger sample starts with the smaller one, so raising the limit keeps the clips already
  // chosen and adds to them.
  EXPECT_EQ(std::vector<fs::path>(five.begin(), five.begin() + 3), three);

  // The order inside a folder is fixed by the path's hash, not by listing order.
  std::vector<fs::path> reversed(paths.rbegin(), paths.rend());
  EXPECT_EQ(choose_sample(reversed, root, 7), choose_sample(paths, root, 7));
  EXPECT_EQ(choose_sample(paths, root, 100).size(), 7u);
  EXPECT_TRUE(choose_sample(paths, root, 0).empty());
}

TEST(FrameTimes, PositionsAndClamping) {
  // The positions are 5, 27.5, 50, 72.5 and 95 percent of the duration.
  EXPECT_EQ(frame_times(10), (std::vector<double>{0.5, 2.75, 5.0, 7.25, 9.5}));
  // The last position would be 95 percent, 0.475, but is held to 0.05 s before the end, giving
  // 0.45. Values are rounded to thousandths: 0.1375 becomes 0.138.
  EXPECT_EQ(frame_times(0.5), (std::vector<double>{0.025, 0.138, 0.25, 0.362, 0.45}));
  // Here 0.05 s before the end would be negative, so all five positions fall to zero. The list
  // still has five entries, as callers can expect for a clip of one frame.
  EXPECT_EQ(frame_times(0.04), (std::vector<double>(5, 0.0)));
  EXPECT_EQ(frame_times(0), (std::vector<double>(5, 0.0)));
  auto overview = overview_times(120);
  ASSERT_EQ(overview.size(), 12u);
  // Twelve positions run from 2 to 98 percent: 2.4 and 117.6 of 120 s. For one second 98 percent
  // would be 0.98, which the last check shows is pulled back to at most 0.95.
  EXPECT_DOUBLE_EQ(overview.front(), 2.4);
  EXPECT_DOUBLE_EQ(overview.back(), 117.6);
  EXPECT_LE(overview_times(1).back(), 0.95);
}

// ---- Probe ---------------------------------------------------------------------------------

const std::vector<std::string> RECORD_KEYS = {
    "duration",     "container_duration", "sampling_version", "width",           "height",
    "fps",          "codec",              "stream",           "recorded_at",     "log_profile",
    "color_primaries", "color_transfer",  "color_space",      "color_range",     "pixel_format",
    "bits_per_raw_sample"};

// Lists the names in the order the object holds them. RECORD_KEYS is not alphabetical, so
// comparing with it also fixes the order in which the probe adds its fields.
std::vector<std::string> keys(const Json& record) {
  std::vector<std::string> out;
  for (const auto& [k, v] : record.items()) out.push_back(k);
  return out;
}

TEST(Probe, RealFootage) {
  MediaWorkspace ws;
  struct Case {
    Footage footage;
    std::string codec;
    int width, height;
    double fps, duration;
  };
  const Case cases[] = {
      {Footage::H264Mp4, "h264", 320, 180, 25, 3.0},
      {Footage::HevcMov, "hevc", 320, 180, 25, 2.0},
      {Footage::Mxf, "mpeg2video", 320, 180, 25, 2.0},
      {Footage::RotatedPhone, "h264", 320, 180, 30, 2.0},
      {Footage::VariableRate, "h264", 160, 90, 12.857, 2.333},
      {Footage::OneFrame, "h264", 320, 180, 25, 0.04},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::footage(c.footage).filename().string());
    Json record = probe(testing::footage(c.footage));
    // The full set of keys is there for each format, whatever the file leaves out. A missing value
    // shows as an empty string or zero and not as a missing key.
    EXPECT_EQ(keys(record), RECORD_KEYS);
    EXPECT_EQ(record["codec"], c.codec);
    EXPECT_EQ(record["width"], c.width);
    EXPECT_EQ(record["height"], c.height);
    EXPECT_DOUBLE_EQ(record["fps"].get<double>(), c.fps);
    // Container and stream lengths can differ by a frame or so, hence the tolerance. The frame
    // rate is compared exactly, as it is already rounded to three decimals.
    EXPECT_NEAR(record["duration"].get<double>(), c.duration, 0.1);
    EXPECT_EQ(record["sampling_version"], 2);
    EXPECT_EQ(record["stream"], 0);
  }
  Json h264 = probe(testing::footage(Footage::H264Mp4));
  EXPECT_EQ(h264["pixel_format"], "yuv420p");
  // This field stays text, as ffprobe prints it, unlike width and height, which are numbers.
  EXPECT_EQ(h264["bits_per_raw_sample"], "8");
  EXPECT_EQ(h264["log_profile"], "");

  Json tagged = probe(testing::footage(Footage::CreationTime));
  EXPECT_EQ(tagged["recorded_at"], "2024-05-06T07:08:09.000000Z");
  EXPECT_EQ(tagged["log_profile"], "S-Log3-Cine");

  Json phone = probe(testing::iphone_clip());
  EXPECT_EQ(phone["width"], 568);
  EXPECT_EQ(phone["codec"], "h264");
  EXPECT_EQ(phone["recorded_at"], "2012-11-26T23:33:37.000000Z");
}

TEST(Probe, Failures) {
  MediaWorkspace ws;
  TempFolder dir;
  struct Case {
    fs::path path;
    std::string message_part;
  };
  // Cover art reaches ffprobe as a video stream, yet it must give the same answer as a file with
  // sound alone. The last path is never created.
  const Case cases[] = {
      {testing::footage(Footage::AudioOnly), "No video stream found; this may be audio-only media."},
      {testing::footage(Footage::AudioWithCover), "No video stream found; this may be audio-only media."},
      {testing::footage(Footage::Truncated), "moov atom not found"},
      {testing::footage(Footage::Empty), "Invalid data found"},
      {dir.path() / "vanished.mp4", "No such file or directory"},
  };
  for (const auto& c : cases) {
    try {
      probe(c.path);
      ADD_FAILURE() << c.path;
    } catch (const RuntimeFailure& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find(ffprobe_path().string()), std::string::npos) << "no tool banner";
    }
  }
}

TEST(Probe, AwkwardFileNamesAreNeverOptions) {
  MediaWorkspace ws;
  TempFolder dir;
  // Each name is a trap for a different layer: an option parser, a shell, code that expects ASCII
  // or valid UTF-8, and the "file:" form that ffmpeg reads as a protocol.
  const std::string names[] = {"-i leading dash.mp4", "it's \"quoted\" $(x) `y`.mp4", "日本語 ファイル.mp4",
                               std::string("bad-\xff-bytes.mp4"), "file:colon.mp4"};
  for (const auto& name : names) {
    fs::copy_file(testing::footage(Footage::H264Mp4), dir.path() / name);
    EXPECT_EQ(probe(dir.path() / name)["codec"], "h264") << name;
  }
  // A relative name beginning with "-" would read as an option if passed as it is.
  auto previous = fs::current_path();
  // The working directory belongs to the whole process, so it is put back right after the probe
  // and before the result is checked.
  fs::current_path(dir.path());
  Json record = probe("-i leading dash.mp4");
  fs::current_path(previous);
  EXPECT_EQ(record["codec"], "h264");
}

// A stand-in ffprobe that prints a prepared answer, for shapes real files rarely have.
class ProbeAnswer {
 public:
  ProbeAnswer() {
    fs::remove(ws_.bin() / "ffprobe");
    // The script looks for the answer beside itself, so a test changes what the tool says by
    // rewriting answer.json, with no new script per case.
    testing::write_script(ws_.bin() / "ffprobe", "#!/bin/sh\ncat \"$(dirname \"$0\")/answer.json\"\n");
  }
  Json probe_with(const Json& answer, bool allow_partial = false) {
    std::ofstream(ws_.bin() / "answer.json") << answer.dump();
    return probe("/footage/x.mp4", Seconds(10), allow_partial);
  }
  MediaWorkspace ws_;
};

// Fields in `extra` replace the defaults of the same name. The index is 1 so that a test can tell
// the stream's own number from its position in the array.
Json video_stream(Json extra) {
  Json s = {{"index", 1}, {"codec_type", "video"}, {"codec_name", "h264"}, {"width", 1920}, {"height", 1080}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

TEST(Probe, DurationsFrameRatesAndTags) {
  ProbeAnswer tool;
  Json answer = {{"streams", {video_stream({{"duration", "N/A"}, {"avg_frame_rate", "50/1"}})}},
                 {"format", {{"duration", "12.5"}}}};
  // "N/A" is no usable stream duration, so the container's 12.5 s is taken for both fields.
  Json record = tool.probe_with(answer);
  EXPECT_EQ(record["duration"], 12.5);
  EXPECT_EQ(record["container_duration"], 12.5);
  EXPECT_EQ(record["stream"], 1);
  EXPECT_EQ(record["fps"], 50.0);

  struct Rate {
    std::string text;
    double fps;
  };
  // A rate counts when it is exactly two finite, positive numbers around one slash; anything else
  // becomes 0, even the bare "25". 30000/1001 is 29.97003 and is rounded to 29.97.
  for (const Rate& r : {Rate{"24/1", 24}, Rate{"0/0", 0}, Rate{"abc", 0}, Rate{"30000/1001", 29.97},
                        Rate{"1/2/3", 0}, Rate{"-5/1", 0}, Rate{"inf/1", 0}, Rate{"25", 0}}) {
    answer["streams"][0]["avg_frame_rate"] = r.text;
    EXPECT_EQ(tool.probe_with(answer)["fps"], r.fps) << r.text;
  }

  answer["streams"][0]["duration"] = "4.0";
  answer["format"]["duration"] = "inf";
  // A valid stream duration wins over the container's. "inf" parses as a number but is not finite,
  // so the container field falls back to 0.
  record = tool.probe_with(answer);
  EXPECT_EQ(record["duration"], 4.0);
  EXPECT_EQ(record["container_duration"], 0.0);

  answer["streams"][0]["duration"] = "-1";
  answer["format"].erase("duration");
  try {
    tool.probe_with(answer);
    ADD_FAILURE();
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "Could not determine this clip's duration.");
  }
  // The same answer that failed above is accepted with allow_partial set, and the unknown duration
  // is then reported as 0.
  EXPECT_EQ(tool.probe_with(answer, true)["duration"], 0.0);

  // Stream tags win over container tags; the first log-like key with a log value decides.
  answer = {{"streams",
             {{{"index", 0}, {"codec_type", "video"}, {"disposition", {{"attached_pic", 1}}}},
              video_stream({{"duration", "2"},
                            {"tags", {{"creation_time", "stream time"}, {"gamma", "S-Log3-Cine"}}}})}},
            {"format",
             {{"tags",
               {{"com.apple.quicktime.creationdate", "apple date"},
                {"creation_time", "container time"},
                {"Picture Profile", "Standard"},
                {"logo", "slog2x is not a word match"}}}}}};
  record = tool.probe_with(answer);
  EXPECT_EQ(record["stream"], 1);  // the cover picture is not the video
  EXPECT_EQ(record["codec"], "h264");
  EXPECT_EQ(record["recorded_at"], "stream time");
  EXPECT_EQ(record["log_profile"], "S-Log3-Cine");
  EXPECT_EQ(record["color_space"], "");

  answer["streams"][1]["tags"].erase("creation_time");
  answer["format"]["tags"].erase("creation_time");
  EXPECT_EQ(tool.probe_with(answer)["recorded_at"], "apple date");
}

TEST(Probe, CameraFieldsSitBeforeTheColourFields) {
  MediaWorkspace ws;
  // The reader is one setting for the whole process and receives the tool's raw output besides the
  // path. The test clears it at the end so that later tests get records without camera fields.
  set_camera_reader([](const Json& output, const fs::path& path) {
    return Json{{"camera", output["streams"].size() > 0 ? "Test Cam" : ""}, {"camera_source", path.filename().string()}};
  });
  Json record = probe(testing::footage(Footage::H264Mp4));
  auto k = keys(record);
  auto at = std::find(k.begin(), k.end(), "recorded_at") - k.begin();
  ASSERT_LT(at + 2, static_cast<long>(k.size()));
  EXPECT_EQ(k[at + 1], "camera");
  EXPECT_EQ(k[at + 2], "camera_source");
  EXPECT_EQ(k[at + 3], "log_profile");
  EXPECT_EQ(record["camera"], "Test Cam");
  // The last argument turns the camera step off for this call even while a reader is set.
  EXPECT_EQ(keys(probe(testing::footage(Footage::H264Mp4), Seconds(90), false, false)), RECORD_KEYS);
  set_camera_reader(nullptr);
}

// The camera's fields added after the probe, as a scan does while it takes the stills, sit
// where a single probe puts them: a field the camera shares with an earlier one of the tool's
// takes the camera's value in place, one the tool sets later keeps the tool's value.
TEST(Probe, CameraFieldsAddedAfterTheProbeSitWhereOneProbePutsThem) {
  MediaWorkspace ws;
  set_camera_reader([](const Json&, const fs::path&) {
    // The three fields cover the three situations: "width" is set by the tool before the camera's
    // turn, "log_profile" after it, and "camera" by the reader alone.
    return Json{{"log_profile", "from the camera"}, {"camera", "Test Cam"}, {"width", 1}};
  });
  ToolProbe probed = probe_tool(testing::footage(Footage::H264Mp4));
  EXPECT_EQ(keys(probed.record), RECORD_KEYS);
  EXPECT_TRUE(probed.tool_output.contains("streams"));
  Json record = with_camera(probed, testing::footage(Footage::H264Mp4));
  std::vector<std::string> expected = RECORD_KEYS;
  // The reader names log_profile first, which claims the place right after recorded_at, and
  // "camera" follows it. When the tool later writes log_profile the value changes but not the
  // place, so "camera" ends up just before color_primaries.
  expected.insert(std::find(expected.begin(), expected.end(), "color_primaries"), "camera");
  EXPECT_EQ(keys(record), expected);
  EXPECT_EQ(record["width"], 1);
  EXPECT_EQ(record["log_profile"], probed.record["log_profile"]);
  EXPECT_EQ(record["camera"], "Test Cam");
  EXPECT_EQ(record.dump(), probe(testing::footage(Footage::H264Mp4)).dump());
  set_camera_reader(nullptr);
  // With no reader set, the second step returns the tool's record unchanged.
  EXPECT_EQ(with_camera(probed, testing::footage(Footage::H264Mp4)), probed.record);
}

TEST(Probe, ToolTimeoutAndMissingTool) {
  MediaWorkspace ws;
  fs::remove(ws.bin() / "ffprobe");
  EXPECT_THROW(probe(testing::footage(Footage::H264Mp4)), OsError);

  // The background sleep inherits the output pipes. If the timeout ended just the shell, waiting
  // for the end of the output could still take the full minute.
  testing::write_script(ws.bin() / "ffprobe", "#!/bin/sh\nsleep 60 &\nsleep 60\n");
  try {
    probe(testing::footage(Footage::H264Mp4), Seconds(1));
    ADD_FAILURE();
  } catch (const ToolTimedOut& e) {
    EXPECT_STREQ(e.what(),
                 "Reading video metadata took longer than 1 seconds. AI analysis has not started. Check that the file "
                 "is fully available locally or on the source drive, then retry or exclude it in Review scan.");
  }
}

TEST(Run, ErrorTextIsTheTrimmedTailOfStandardError) {
  TempFolder dir;
  auto tool = dir.path() / "tool";
  testing::write_script(tool, "#!/bin/sh\nprintf '  %s' \"$1\" >&2\nprintf '\\n\\n' >&2\nexit 3\n");
  std::string long_text(1000, 'x');
  long_text.replace(0, 5, "start");
  // Five bytes are replaced by five characters of three bytes each, giving 1000 characters in 1010
  // bytes. Keeping the last 900 drops "start", and the cut must not split a character.
  long_text.replace(995, 5, "日本語末尾");
  try {
    run({tool.string(), long_text}, Seconds(10));
    ADD_FAILURE();
  } catch (const RuntimeFailure& e) {
    std::string message = e.what();
    EXPECT_EQ(text::length(message), 900u);
    EXPECT_TRUE(message.ends_with("日本語末尾")) << message;
  }
  try {
    // With an empty argument the tool prints nothing but blanks and line breaks. Trimming leaves
    // no text, so a general sentence takes its place.
    run({tool.string(), ""}, Seconds(10));
    ADD_FAILURE();
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "Video processing failed");
  }
  // Octal 377 is the byte 0xFF, which is not valid UTF-8. It is replaced, so the message can go
  // into JSON or a page.
  testing::write_script(tool, "#!/bin/sh\nprintf 'bad \\377 byte' >&2\nexit 1\n");
  try {
    run({tool.string()}, Seconds(10));
    ADD_FAILURE();
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "bad \uFFFD byte");
  }
  testing::write_script(tool, "#!/bin/sh\nsleep 30\n");
  try {
    run({tool.string()}, Seconds(0.2));
    ADD_FAILURE();
  } catch (const ToolTimedOut& e) {
    EXPECT_NE(std::string(e.what()).find("tool timed out"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace reelwright::media
