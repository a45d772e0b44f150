// Downloads, unpacking and the two installers against an in-process HTTP file server and
// archives the tests write with libarchive.
#include "reelwright/scan/setup_runtime.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "reelwright/base/errors.hpp"
#include "support/file_server.hpp"
#include "support/footage.hpp"

namespace reelwright::setup_runtime {
namespace {

namespace fs = std::filesystem;
using testing::FileServer;
using testing::TempFolder;

// Bytes are read unchanged in binary mode. A missing file gives an empty string instead of an
// error, so a comparison with non-empty content also proves that the file exists.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent folders first, so a test can plant tool.zip.part before any download has
// made the downloads folder. Existing content is replaced, and the temporary stream closes at the
// end of the statement, so the bytes are in the file when this returns.
void write(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// sha256_file takes a path, so the content goes through a scratch file. The digest is computed
// before the TempFolder is destroyed at the end of the call.
std::string sha256_of(const std::string& content) {
  TempFolder t;
  write(t.path() / "f", content);
  return sha256_file(t.path() / "f");
}

// The field order allows short forms: {"ok.txt", "x"} is a regular file with mode 0644.
// make_archive uses content and mode only for File and link_target only for Symlink; folders and
// links get fixed permissions.
struct Member {
  std::string name;
  std::string content;
  enum Kind { File, Dir, Symlink } kind = File;
  std::string link_target;
  int mode = 0644;
};

enum class Format { Zip, TarGz };

// The archive's bytes, written by libarchive with member names exactly as given.
std::string make_archive(Format format, const std::vector<Member>& members) {
  struct archive* a = archive_write_new();
  if (format == Format::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    // Only the tar needs an outer filter; a zip compresses inside its own format.
    archive_write_add_filter_gzip(a);
  }
  // The whole archive has to fit into these 4 MiB, since the memory writer cannot grow the buffer.
  std::vector<char> buffer(1 << 22);
  size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    if (m.kind == Member::Dir) {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
    } else if (m.kind == Member::Symlink) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, m.link_target.c_str());
      archive_entry_set_perm(e, 0777);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, m.mode);
      // The size goes into the header, so it must be set before archive_write_header and must
      // equal the number of bytes written after it.
      archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    }
    archive_write_header(a, e);
    // Folders and links consist of a header alone; data follows for regular files only.
    if (m.kind == Member::File) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  // Closing flushes the compressor and writes the trailer, so used holds the final length only
  // from here on. The buffer past that point is unused zeros and is left out of the result.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// Turns an exception into its text so that tests can compare messages directly. Without an
// exception it returns a marker that matches no expected message, which makes the comparison fail
// readably.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// googletest builds a new fixture for each test, so the server's request log and the folder start
// empty every time. The constructor fills content_ before digest_, because the digest is taken
// from it.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    // The letters repeat every 26 bytes, since 7919 % 26 is 15: a, p, e and so on. Offset 100000
    // is 4 into a cycle and holds 'i', so a resumed download that joined the wrong offset would
    // change the digest. The product reaches about 2.4 billion, beyond 32 bits, hence long.
    for (long i = 0; i < 300000; ++i) content_ += static_cast<char>('a' + (i * 7919) % 26);
    digest_ = sha256_of(content_);
  }
  fs::path target() const { return folder_.path() / "downloads" / "tool.zip"; }
  fs::path part() const { return folder_.path() / "downloads" / "tool.zip.part"; }
  // Runs the download with this fixture's URL, target and digest. Progress is collected only if
  // the caller passes a vector; the callback itself is always given.
  std::string fetch(std::vector<Json>* events = nullptr, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return download(server_.url("/tool.zip"), target(), digest_,
                    [events](const Json& e) {
                      if (events) events->push_back(e);
                    },
                    timeout);
  }

  FileServer server_;
  TempFolder folder_;
  std::string content_;
  std::string digest_;
};

TEST_F(DownloadTest, FetchesVerifiesAndReportsProgress) {
  server_.serve("/tool.zip", {content_});
  std::vector<Json> events;
  EXPECT_EQ(fetch(&events), digest_);
  EXPECT_EQ(read(target()), content_);
  EXPECT_FALSE(fs::exists(part()));
  // The server logs one entry per request, and an empty string stands for a request without a
  // Range header.
  EXPECT_EQ(server_.ranges(), std::vector<std::string>{""});
  // Guards the indexing below: the first event, the last Downloading event and the final Verifying
  // event are three different ones.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), Json({{"name", "tool.zip"}, {"status", "Downloading"}, {"completed", 0}, {"total", 300000}}));
  EXPECT_EQ(events[events.size() - 2]["completed"], 300000);
  EXPECT_EQ(events.back(), Json({{"name", "tool.zip"}, {"status", "Verifying"}, {"completed", 300000}, {"total", 300000}}));

  // A verified file is not fetched again.
  EXPECT_EQ(fetch(), digest_);
  // The count is still one, so the second call was answered from the file on disk.
  EXPECT_EQ(server_.ranges().size(), 1u);
}

TEST_F(DownloadTest, ResumesAPartialFileWhenTheServerHonoursTheRange) {
  server_.serve("/tool.zip", {content_});
  // The partial file is a true prefix of the content, so only the remaining 200000 bytes are
  // needed and the joined file still matches the digest.
  write(part(), content_.substr(0, 100000));
  std::vector<Json> events;
  EXPECT_EQ(fetch(&events), digest_);
  EXPECT_EQ(server_.ranges(), std::vector<std::string>{"bytes=100000-"});
  // Progress starts at the bytes already on disk, and the total is the size of the whole file, not
  // of the remaining 200000 bytes.
  EXPECT_EQ(events.front(), Json({{"name", "tool.zip"}, {"status", "Downloading"}, {"completed", 100000}, {"total", 300000}}));
  EXPECT_EQ(read(target()), content_);
}

TEST_F(DownloadTest, RestartsFromTheFirstByteWhenTheServerIgnoresTheRange) {
  FileServer::File file{content_};
  file.honour_range = false;
  server_.serve("/tool.zip", file);
  // These 41 bytes make the client ask for a range, but the answer holds the whole file. Appending
  // it would give 300041 bytes and a wrong digest, so the partial file must be overwritten.
  write(part(), "garbage that is not the start of the file");
  std::vector<Json> events;
  EXPECT_EQ(fetch(&events), digest_);
  EXPECT_EQ(events.front()["completed"], 0);
  EXPECT_EQ(read(target()), content_);
}

TEST_F(DownloadTest, StartsOverWhenThePartialFileIsAlreadyAsLongAsTheFile) {
  server_.serve("/tool.zip", {content_});
  write(part(), content_ + "extra");  // answered 416
  EXPECT_EQ(fetch(), digest_);
  // The first request continues from 300005, the length of the partial file, and the second asks
  // for everything. The extra parentheses keep the comma in the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(server_.ranges(), (std::vector<std::string>{"bytes=300005-", ""}));
}

TEST_F(DownloadTest, AnInterruptedTransferKeepsItsPartialFileAndTheNextAttemptResumes) {
  FileServer::File cut{content_};
  // The server ends the transfer after 120000 of the 300000 bytes.
  cut.cut_after = 120000;
  server_.serve("/tool.zip", cut);
  // Only the start of the message is checked, which leaves the wording of the transport error
  // open.
  EXPECT_NE(failure_of([&] { fetch(); }).find("Could not download tool.zip"), std::string::npos);
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_EQ(read(part()), content_.substr(0, 120000));

  server_.serve("/tool.zip", {content_});
  EXPECT_EQ(fetch(), digest_);
  // The range starts exactly where the kept file ends, so no byte is fetched twice or skipped.
  EXPECT_EQ(server_.ranges().back(), "bytes=120000-");
  EXPECT_EQ(read(target()), content_);
}

TEST_F(DownloadTest, AStalledServerTimesOut) {
  FileServer::File stall{content_};
  // The server sends 1000 bytes and then goes quiet, so only the time limit can end the call. One
  // second replaces the helper's default of 60 to keep the test short.
  stall.stall_after = 1000;
  server_.serve("/tool.zip", stall);
  try {
    fetch(nullptr, std::chrono::seconds(1));
    FAIL() << "no time-out";
  } catch (const OsError& e) {
    EXPECT_EQ(e.kind, OsError::Kind::TimedOut);
  }
  EXPECT_FALSE(fs::exists(target()));
  // The bytes received before the time-out stay on disk, as after an interrupted transfer.
  EXPECT_EQ(fs::file_size(part()), 1000u);
}

TEST_F(DownloadTest, WrongBytesAreDeletedWithTheChecksumMessage) {
  server_.serve("/tool.zip", {content_ + "tampered"});
  EXPECT_EQ(failure_of([&] { fetch(); }), "Checksum mismatch for " + target().string());
  EXPECT_FALSE(fs::exists(target()));
  // The partial file has to go as well: if its 300008 wrong bytes stayed, the next attempt would
  // try to continue from them.
  EXPECT_FALSE(fs::exists(part()));

  // An existing archive that no longer matches is fetched again.
  write(target(), "stale");
  server_.serve("/tool.zip", {content_});
  EXPECT_EQ(fetch(), digest_);
  EXPECT_EQ(read(target()), content_);
}

TEST_F(DownloadTest, FollowsRedirectsAndRefusesErrorAnswers) {
  server_.serve("/tool.zip", {.content = "", .redirect_to = server_.url("/mirror/tool.zip")});
  server_.serve("/mirror/tool.zip", {content_});
  EXPECT_EQ(fetch(), digest_);

  // A verified target is not fetched again, so without this removal the 404 would never be
  // requested.
  fs::remove(target());
  server_.serve("/tool.zip", {.content = "", .status = 404});
  EXPECT_EQ(failure_of([&] { fetch(); }), "Could not download tool.zip: the server answered 404.");
  EXPECT_FALSE(fs::exists(target()));
}

TEST(Extract, UnpacksZipAndGzipTarWithModesAndInnerLinks) {
  // There is no member for the bin folder, so extract has to create missing parents itself. The
  // link target is relative and stays inside the destination.
  const std::vector<Member> members = {
      {"tool-1.0/", "", Member::Dir},
      {"tool-1.0/bin/run", "#!/bin/sh\necho hi\n", Member::File, "", 0755},
      {"tool-1.0/readme.txt", "hello"},
      {"tool-1.0/latest", "", Member::Symlink, "bin/run"},
  };
  for (Format format : {Format::Zip, Format::TarGz}) {
    TempFolder t;
    write(t.path() / "a", make_archive(format, members));
    extract(t.path() / "a", t.path() / "out");
    EXPECT_EQ(read(t.path() / "out/tool-1.0/readme.txt"), "hello");
    EXPECT_TRUE((fs::status(t.path() / "out/tool-1.0/bin/run").permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_EQ(fs::read_symlink(t.path() / "out/tool-1.0/latest"), "bin/run");
    // Nothing but the members: no temporary files left behind.
    size_t count = 0;
    for (auto it = fs::recursive_directory_iterator(t.path() / "out"); it != fs::recursive_directory_iterator(); ++it) ++count;
    // The five entries are tool-1.0, bin, bin/run, readme.txt and latest; the iterator lists the
    // link without following it.
    EXPECT_EQ(count, 5u);
  }
}

TEST(Extract, RefusesMembersOutsideTheDestinationBeforeWritingAnything) {
  struct Case {
    const char* what;
    std::vector<Member> members;
  };
  // Each case starts with a harmless ok.txt, so unpacking member by member would leave that file
  // behind before reaching the bad one. The backslash case is refused although a backslash is an
  // ordinary character in Linux file names. here/../evil.txt looks like out/evil.txt as text, but
  // through the link to "." it resolves to a place beside out. The last case stays inside out and
  // is refused all the same, because its path passes through a link.
  const Case cases[] = {
      {"parent step", {{"ok.txt", "x"}, {"../evil.txt", "x"}}},
      {"parent step inside a path", {{"ok.txt", "x"}, {"a/../../evil.txt", "x"}}},
      {"absolute path", {{"ok.txt", "x"}, {"/tmp/evil.txt", "x"}}},
      {"windows parent step", {{"ok.txt", "x"}, {"..\\evil.txt", "x"}}},
      {"link climbing out", {{"ok.txt", "x"}, {"up", "", Member::Symlink, "../.."}}},
      {"absolute link", {{"ok.txt", "x"}, {"etc", "", Member::Symlink, "/etc"}}},
      {"member written through a link", {{"ok.txt", "x"}, {"here", "", Member::Symlink, "."}, {"here/../evil.txt", "x"}}},
      {"member below a link", {{"ok.txt", "x"}, {"dir", "", Member::Symlink, "sub"}, {"dir/file", "x"}}},
  };
  for (const auto& c : cases) {
    for (Format format : {Format::Zip, Format::TarGz}) {
      TempFolder t;
      write(t.path() / "a", make_archive(format, c.members));
      EXPECT_EQ(failure_of([&] { extract(t.path() / "a", t.path() / "out"); }), "Unsafe archive path") << c.what;
      // is_empty throws if the path does not exist, so this also requires that the refused call
      // leaves an empty out folder.
      EXPECT_TRUE(fs::is_empty(t.path() / "out")) << c.what;
      // The parent-step names, resolved from out, would land here, one level above it.
      EXPECT_FALSE(fs::exists(t.path() / "evil.txt")) << c.what;
    }
  }
}

// A workspace runtime folder with installation data that points at the file server.
class InstallerTest : public ::testing::Test {
 protected:
  // Serves the bytes and rewrites the installation data to match. data_ keeps earlier components,
  // so a test can publish ffmpeg and then ollama; publishing the same component again replaces its
  // entry. Both platforms get the same entry, so the tests run on either machine.
  void publish(const std::string& component, const std::string& archive_name, const std::string& bytes,
               const std::string& executable = "") {
    server_.serve("/" + archive_name, {bytes});
    Json entry = {{"url", server_.url("/" + archive_name)}, {"archive", archive_name}, {"sha256", sha256_of(bytes)}};
    if (!executable.empty()) entry["executable"] = executable;
    data_[component] = {{"linux-x86_64", entry}, {"linux-aarch64", entry}};
    write(place().installation_data, data_.dump());
  }
  // Built anew on each call, so a later change to search_path_ takes effect. The installation data
  // lies beside the runtime folder, not inside it.
  Place place() const { return Place{folder_.path() / "runtime", folder_.path() / "runtime-downloads.json", search_path_}; }

  FileServer server_;
  TempFolder folder_;
  Json data_ = Json::object();
  std::string search_path_;  // nothing to adopt unless a test says so
};

TEST_F(InstallerTest, FfmpegIsDownloadedUnpackedAndRecorded) {
  const std::string bytes = make_archive(Format::TarGz, {{"ffmpeg-9.0.1/bin/ffmpeg", "#!/bin/sh\n", Member::File, "", 0755},
                                                          {"ffmpeg-9.0.1/bin/ffprobe", "#!/bin/sh\n", Member::File, "", 0755},
                                                          {"ffmpeg-9.0.1/doc/readme", "docs"}});
  publish("ffmpeg", "ffmpeg-essentials.tar.gz", bytes);
  std::vector<Json> events;
  EXPECT_EQ(ffmpeg([&](const Json& e) { events.push_back(e); }, place()), Outcome::Downloaded);
  const fs::path home = place().runtime / "ffmpeg";
  // The archive's top folder, ffmpeg-9.0.1, is gone from the installed path: its contents become
  // the ffmpeg folder.
  EXPECT_TRUE(fs::exists(home / "bin/ffmpeg"));
  EXPECT_TRUE(fs::exists(home / "bin/ffprobe"));
  EXPECT_EQ(read(home / "doc/readme"), "docs");
  EXPECT_EQ(read(home / "download-provenance.json"),
            Json({{"url", server_.url("/ffmpeg-essentials.tar.gz")}, {"sha256", sha256_of(bytes)}}).dump(2) + "\n");
  // Neither the archive nor the unpacking folder outlives a successful install.
  EXPECT_FALSE(fs::exists(place().runtime / "downloads/ffmpeg-essentials.tar.gz"));
  EXPECT_FALSE(fs::exists(place().runtime / "ffmpeg-extracted"));
  // Verifying is the last status reported; unpacking and moving send no events of their own.
  EXPECT_EQ(events.back()["status"], "Verifying");

  // Installed: nothing is done and nothing reported.
  events.clear();
  EXPECT_EQ(ffmpeg([&](const Json& e) { events.push_back(e); }, place()), Outcome::AlreadyInstalled);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(server_.ranges().size(), 1u);
}

TEST_F(InstallerTest, AHostileArchiveInstallsNothingAndSetupCanRunAgain) {
  // The good ffmpeg member comes first, so the test shows that one bad member stops the whole
  // install. Two steps up from an unpacking folder directly below runtime is folder_ itself, which
  // is where escape is looked for.
  publish("ffmpeg", "ffmpeg.zip",
          make_archive(Format::Zip, {{"ffmpeg/bin/ffmpeg", "x", Member::File, "", 0755}, {"../../escape", "x"}}));
  EXPECT_EQ(failure_of([&] { ffmpeg(nullptr, place()); }), "Unsafe archive path");
  EXPECT_FALSE(fs::exists(place().runtime / "ffmpeg/bin/ffmpeg"));
  EXPECT_FALSE(fs::exists(folder_.path() / "escape"));

  // The archive name is the same but the bytes and digest are new, so an archive left from the
  // failed run cannot pass as the current download.
  publish("ffmpeg", "ffmpeg.zip", make_archive(Format::Zip, {{"ffmpeg/bin/ffmpeg", "x", Member::File, "", 0755}}));
  EXPECT_EQ(ffmpeg(nullptr, place()), Outcome::Downloaded);
}

TEST_F(InstallerTest, TheModelServerIsMovedIntoPlaceWhole) {
  // This archive has no common top folder, and the library must arrive next to the executable, so
  // the folder is checked as a whole.
  const std::string bytes = make_archive(Format::Zip, {{"ollama", "#!/bin/sh\n", Member::File, "", 0755}, {"lib/libx.so", "x"}});
  publish("ollama", "ollama-v0.34.0.zip", bytes);
  EXPECT_EQ(ollama(nullptr, place()), Outcome::Downloaded);
  EXPECT_EQ(ollama_executable(place()), place().runtime / "ollama/ollama");
  EXPECT_TRUE(fs::exists(place().runtime / "ollama/ollama"));
  EXPECT_TRUE(fs::exists(place().runtime / "ollama/lib/libx.so"));
  EXPECT_TRUE(fs::exists(place().runtime / "ollama/download-provenance.json"));
  EXPECT_FALSE(fs::exists(place().runtime / "ollama-extracted"));

  // An archive without the executable the data names is refused.
  TempFolder other;
  // A fresh runtime folder is needed, because the first one already holds Ollama and would not be
  // installed again. It shares the installation data, which the next line changes to name an
  // executable the same bytes do not contain.
  Place elsewhere{other.path() / "runtime", place().installation_data, ""};
  publish("ollama", "ollama-v0.34.0.zip", bytes, "bin/ollama");
  EXPECT_EQ(failure_of([&] { ollama(nullptr, elsewhere); }), "The Ollama archive does not hold bin/ollama.");
  EXPECT_FALSE(fs::exists(elsewhere.runtime / "ollama"));
}

TEST_F(InstallerTest, ToolsOnPathAreAdoptedInsteadOfDownloaded) {
  TempFolder bin;
  testing::write_script(bin.path() / "ffmpeg", "#!/bin/sh\necho ffmpeg\n");
  testing::write_script(bin.path() / "ffprobe", "#!/bin/sh\necho ffprobe\n");
  testing::write_script(bin.path() / "ollama", "#!/bin/sh\necho ollama\n");
  // The first folder does not exist, so the search has to go on to the next entry. This test
  // publishes nothing, so adoption has to work without an installation data file.
  search_path_ = "/nonexistent:" + bin.path().string();

  EXPECT_EQ(ffmpeg(nullptr, place()), Outcome::Adopted);
  // The links point at the resolved path, so the expected value is made canonical too; the
  // temporary folder may itself lie behind a link.
  EXPECT_EQ(fs::read_symlink(place().runtime / "ffmpeg/bin/ffmpeg"), fs::canonical(bin.path() / "ffmpeg"));
  EXPECT_EQ(fs::read_symlink(place().runtime / "ffmpeg/bin/ffprobe"), fs::canonical(bin.path() / "ffprobe"));
  Json provenance = Json::parse(read(place().runtime / "ffmpeg/download-provenance.json"));
  // An adopted tool is recorded like a download, with a file URL and the digest of the ffmpeg
  // executable found on PATH.
  EXPECT_EQ(provenance["url"], "file://" + fs::canonical(bin.path() / "ffmpeg").string());
  EXPECT_EQ(provenance["sha256"], sha256_file(bin.path() / "ffmpeg"));

  EXPECT_EQ(ollama(nullptr, place()), Outcome::Adopted);
  EXPECT_TRUE(fs::exists(place().runtime / "ollama/ollama"));
  EXPECT_TRUE(server_.ranges().empty());
}

// A component without a verified download is never fetched: setup says what to install.
TEST_F(InstallerTest, WithoutAChecksumNothingIsDownloadedAndTheMessageSaysWhatToInstall) {
  publish("ffmpeg", "f.zip", make_archive(Format::Zip, {{"f/bin/ffmpeg", "x"}}));
  publish("ollama", "o.zip", make_archive(Format::Zip, {{"ollama", "x"}}));
  // Checked before the data changes, so the opposite answer further down can only come from the
  // missing checksums.
  EXPECT_TRUE(ollama_available(place()));
  for (const char* component : {"ffmpeg", "ollama"})
    for (const char* platform : {"linux-x86_64", "linux-aarch64"}) data_[component][platform]["sha256"] = "";
  // The installers read the file, not data_, so the edit takes effect only once it is written.
  write(place().installation_data, data_.dump());
  EXPECT_EQ(failure_of([&] { ffmpeg(nullptr, place()); }),
            "FFmpeg is not installed. Install it (sudo apt install ffmpeg) so that ffmpeg and ffprobe are on PATH, "
            "then run setup again.");
  EXPECT_EQ(failure_of([&] { ollama(nullptr, place()); }),
            "Install Ollama so that ollama is on PATH, then run setup again, or use the built-in lite models.");
  EXPECT_FALSE(ollama_available(place()));
  // With Ollama neither installed nor available, the plan falls back to the lite runtime, although
  // that is not installed yet either.
  EXPECT_EQ(planned_runtime(place()), local_ai::Runtime::Lite);
  EXPECT_TRUE(server_.ranges().empty());
}

// The lite runtime needs Node.js on PATH and its installed program; it is recorded so that
// later starts run it, and Ollama, once installed, takes precedence.
TEST_F(InstallerTest, TheLiteRuntimeIsRecordedWhenNodeAndItsProgramArePresent) {
  TempFolder bin, lite;
  testing::write_script(bin.path() / "node", "#!/bin/sh\n");
  fs::create_directories(lite.path() / "node_modules");
  write(lite.path() / "server.js", "");
  // Starts from place(), so all variants share one runtime folder and differ only in search path
  // and program.
  auto at = [&](const std::string& path) {
    Place p = place();
    p.search_path = path;
    p.lite_program = lite.path() / "server.js";
    return p;
  };
  // The qualifier is needed because the local folder named lite hides the function. The program is
  // present here, so the complaint can only be about Node.js.
  EXPECT_EQ(failure_of([&] { setup_runtime::lite(at("/nonexistent")); }),
            "The built-in lite models need Node.js. Install it (sudo apt install nodejs), then run setup again.");
  Place missing = at(bin.path().string());
  // Node.js is now found and only the program is missing; the message names the folder that should
  // contain it.
  missing.lite_program = folder_.path() / "elsewhere" / "server.js";
  EXPECT_EQ(failure_of([&] { setup_runtime::lite(missing); }),
            "The built-in lite models are not installed in " + (folder_.path() / "elsewhere").string() +
                ". Run scripts/bootstrap in the source tree, or install the reelwright package again.");
  // The two failed attempts have recorded nothing.
  EXPECT_EQ(installed_runtime(at(bin.path().string())), std::nullopt);

  EXPECT_EQ(setup_runtime::lite(at(bin.path().string())), Outcome::Adopted);
  EXPECT_EQ(setup_runtime::lite(at(bin.path().string())), Outcome::AlreadyInstalled);
  // place() has no search path and no lite program set, so these values come from the record. The
  // node path is stored resolved, the program path as it was given.
  EXPECT_EQ(lite_record(place()), Json({{"node", fs::canonical(bin.path() / "node").string()},
                                        {"program", (lite.path() / "server.js").string()}}));
  EXPECT_EQ(installed_runtime(place()), local_ai::Runtime::Lite);
  EXPECT_EQ(planned_runtime(place()), local_ai::Runtime::Lite);

  // Added only now, so that the checks above see a machine without Ollama.
  testing::write_script(bin.path() / "ollama", "#!/bin/sh\n");
  EXPECT_TRUE(ollama_available(at(bin.path().string())));
  EXPECT_EQ(ollama(nullptr, at(bin.path().string())), Outcome::Adopted);
  // The lite runtime was set up earlier in the same runtime folder, so this shows which one wins
  // when both are installed.
  EXPECT_EQ(installed_runtime(place()), local_ai::Runtime::Ollama);
}

}  // namespace
}  // namespace reelwright::setup_runtime
