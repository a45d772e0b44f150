// Library backups and restores: what a backup holds and leaves out, its manifest, a restore
// that gives back the same files, and every archive a restore must refuse without leaving
// anything behind, including a process killed in the middle of either.

#include "reelwright/archives/backups.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <map>
#include <set>

#include "clip_rows.hpp"
#include "error_of.hpp"
#include "harness.hpp"
#include "zip_entries.hpp"
#include "reelwright/catalog.hpp"

namespace reelwright {
namespace {

namespace fs = std::filesystem;
using rwtest::error_of;
using rwtest::read_file;
using rwtest::write_file;

// 32 lower-case hex characters, the form that the LUT entry names must have; see the name cases at
// the end.
const std::string LUT_ID(32, 'b');

// Entries of a ZIP file read into memory, with the Unix mode of each.
struct Entry {
  std::string data;
  // Octal 0100000 marks a regular file and 0644 is its permissions. The symbolic link case passes
  // 0120777 instead.
  std::uint32_t mode = 0100644;
};
using Entries = std::vector<std::pair<std::string, Entry>>;

// Only names and bytes are taken from the archive; each entry gets the default mode. The archive's
// order is kept, which the name comparisons and the inserts by position rely on.
Entries read_zip(const fs::path& file) {
  Entries out;
  for (auto& [name, data] : rwtest::zip_entries(file)) out.push_back({name, {data}});
  EXPECT_FALSE(out.empty()) << file;
  return out;
}

// Writes the entries in the order given, without checking names or contents, so that tests can
// build archives a real backup would not produce.
void write_zip(const fs::path& file, const Entries& entries) {
  int code = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, entry] : entries) {
    // The last argument 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
    // `entries` must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(z, entry.data.data(), entry.data.size(), 0);
    zip_int64_t index = zip_file_add(z, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << name;
    // Unix modes live in the upper 16 bits of a ZIP entry's external attributes, hence the shift.
    // This is what makes an entry a symbolic link to the reader.
    zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, entry.mode << 16);
  }
  // Nothing is written to disk before this call, so a write failure shows up here and not at the
  // adds.
  ASSERT_EQ(zip_close(z), 0);
}

std::vector<std::string> names(const Entries& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.first);
  return out;
}

// Returns a pointer into the vector, so callers can change an entry's bytes in place. It is null
// for an absent name, and inserting or erasing entries makes it invalid.
std::string* find(Entries& entries, const std::string& name) {
  for (auto& e : entries)
    if (e.first == name) return &e.second.data;
  return nullptr;
}

// digest() works on a file, so the bytes go through the scratch path, which is overwritten at each
// call.
std::string sha_of(const std::string& bytes, const fs::path& scratch) {
  write_file(scratch, bytes);
  return backups::digest(scratch);
}

// The library sits two levels below the temporary folder, leaving room beside it for restore
// targets, scratch files and other backup folders.
class Backups : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "library" / "data";
    catalogue_ = std::make_unique<Catalogue>(data_);
  }

  // Two clips: A with a full cache folder and a preview, B pinned offline with previews in
  // the workspace and in an added preview location; one LUT with its notice.
  void fill() {
    {
      // The inner block closes this connection before the cache files are written and before a
      // test takes a backup.
      auto db = catalogue_->connect();
      rwtest::insert_clip(db, {.id = a_id_, .relative_path = "day1/a.mp4"});
      rwtest::insert_clip(db, {.id = b_id_, .relative_path = "day1/b.mp4"});
      db.run("INSERT INTO luts(id, name) VALUES(?, 'Look')", LUT_ID);
      db.run("INSERT INTO offline_previews(clip_id) VALUES(?)", b_id_);
    }
    // The first four names match the still patterns. "notes.txt" and "frame-.jpg" match none and
    // must stay out, while "preview.mp4" is a preview of a clip that is not pinned, so it goes in
    // only when all previews are asked for.
    for (const char* name : {"frame-2.jpg", "frame2.jpg", "overview-1.jpg", "moment-12.jpg", "notes.txt",
                             "frame-.jpg", "preview.mp4"})
      write_file(data_ / "cache" / a_fp() / name, std::string("A:") + name);
    write_file(data_ / "luts" / (LUT_ID + ".cube"), "LUT_3D_SIZE 2\n");
    write_file(data_ / "luts" / (LUT_ID + ".source.txt"), "From the maker.\n");
    // The added location gets a file of the same name with other bytes, so the test can tell which
    // of the two roots the backup read.
    write_file(data_ / "cache" / b_fp() / "preview.mp4", "B workspace preview");
    fs::create_directories(dir_.path() / "E");
    // The files below go under the path in the returned record, which need not be the folder that
    // was passed in.
    Json store = catalogue_->add_preview_store((dir_.path() / "E").string());
    write_file(fs::path(store["path"].get<std::string>()) / b_fp() / "preview.mp4", "B store preview");
    write_file(fs::path(store["path"].get<std::string>()) / b_fp() / "preview-moment-3.mp4", "B moment");
  }

  // Progress messages pile up in messages_ over several calls; a test that wants those of one run
  // clears the list first.
  fs::path backup(bool previews = false) {
    return catalogue_->create_backup(previews, [this](const std::string& m) { messages_.push_back(m); });
  }

  // What is in data/backups besides finished backups.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    // The iterator throws if data/backups does not exist, so a test in which no backup got that
    // far must create the folder first.
    for (const auto& e : fs::directory_iterator(data_ / "backups"))
      if (e.path().extension() != ".zip") out.push_back(e.path().filename().string());
    return out;
  }

  // Used both to place the files under data/cache and to build the entry names expected in the
  // archive, so the two cannot drift apart.
  std::string a_fp() const { return a_id_ + "0000"; }
  std::string b_fp() const { return b_id_ + "0000"; }

  rwtest::TempDir dir_;
  fs::path data_;
  std::unique_ptr<Catalogue> catalogue_;
  std::vector<std::string> messages_;
  const std::string a_id_ = rwtest::clip_id(1);
  const std::string b_id_ = rwtest::clip_id(2);
};

TEST_F(Backups, EmptyLibraryHoldsTheCatalogueAndTheManifestOnly) {
  fs::path file = backup();
  EXPECT_EQ(file.parent_path(), data_ / "backups");
  // rfind with position 0 can match only at the start, which makes this a prefix test. The rest of
  // the name varies from run to run.
  EXPECT_TRUE(file.filename().string().rfind("ReelWright-library-", 0) == 0) << file;
  Entries entries = read_zip(file);
  EXPECT_EQ(names(entries), (std::vector<std::string>{"data/catalogue.sqlite3", "manifest.json"}));
  EXPECT_EQ(messages_.front(), "Saving a consistent catalogue snapshot…");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Backups, BackupHoldsStillsLutsAndPinnedPreviewsAndRestoresTheSameFiles) {
  // The expected archive has nine files: the catalogue, two LUT files, four stills of A and two
  // previews of B. The manifest is the tenth entry.
  fill();
  fs::path file = backup();
  Entries entries = read_zip(file);
  const std::string a = "data/cache/" + a_fp() + "/", b = "data/cache/" + b_fp() + "/";
  // Stills of A only by their patterns; B's previews because B is pinned, each name once, from
  // the first root that has it (the workspace comes first).
  EXPECT_EQ(names(entries), (std::vector<std::string>{
                                "data/catalogue.sqlite3", "data/luts/" + LUT_ID + ".cube",
                                "data/luts/" + LUT_ID + ".source.txt", a + "frame-2.jpg", a + "frame2.jpg",
                                a + "moment-12.jpg", a + "overview-1.jpg", b + "preview-moment-3.mp4",
                                b + "preview.mp4", "manifest.json"}));
  EXPECT_EQ(*find(entries, b + "preview.mp4"), "B workspace preview");
  Json manifest = Json::parse(*find(entries, "manifest.json"));
  EXPECT_EQ(manifest["format"], "reelwright-library");
  EXPECT_EQ(manifest["version"], 1);
  EXPECT_EQ(manifest["previews"], false);
  // The manifest cannot hold its own checksum, so it lists one file fewer than the archive has: 9
  // of 10.
  ASSERT_EQ(manifest["files"].size(), entries.size() - 1);
  for (auto& [name, entry] : entries) {
    if (name == "manifest.json") continue;
    // Size and checksum are worked out again from the archived bytes, so a record made from a
    // source file that differs from the stored copy would fail.
    EXPECT_EQ(manifest["files"][name]["bytes"], entry.data.size()) << name;
    EXPECT_EQ(manifest["files"][name]["sha256"], sha_of(entry.data, dir_.path() / "scratch")) << name;
  }
  EXPECT_NE(std::find(messages_.begin(), messages_.end(), "Backing up 1 of 9 files…"), messages_.end());

  // The same library with every preview.
  Entries with_previews = read_zip(backup(true));
  // A is not pinned, so its preview is here only because of the option.
  EXPECT_NE(find(with_previews, a + "preview.mp4"), nullptr);
  EXPECT_EQ(Json::parse(*find(with_previews, "manifest.json"))["previews"], true);

  fs::path target = dir_.path() / "restored";
  // Cleared so that the last message checked below comes from the restore and not from the two
  // backups.
  messages_.clear();
  fs::path restored = backups::restore(file, target, [this](const std::string& m) { messages_.push_back(m); });
  EXPECT_EQ(restored, target);
  EXPECT_EQ(messages_.back(), "Verifying and restoring 9 of 9 files…");
  // The catalogue is left out of the byte comparison because the restore changes it: the preview
  // locations are removed, as checked further down.
  for (auto& [name, entry] : entries)
    if (name != "manifest.json" && name != "data/catalogue.sqlite3")
      EXPECT_EQ(read_file(target / name), entry.data) << name;
  // The manifest serves only to verify the archive and is not part of the restored library.
  EXPECT_FALSE(fs::exists(target / "manifest.json"));
  // A restore stages its files in a hidden folder next to the target; after success none may
  // remain.
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_NE(e.path().filename().string().rfind(".reelwright-restore-", 0), 0u) << e.path();

  // The restored catalogue opens as a library of its own, without this machine's preview
  // locations, while the live one keeps its location.
  Catalogue copy(target / "data");
  auto db = copy.connect();
  EXPECT_EQ(db.scalar("SELECT count(*) FROM clips").integer(), 2);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM preview_stores").integer(), 0);
  EXPECT_TRUE(db.scalar("SELECT value FROM settings WHERE key='preview_store_active'").is_null());
  // Removing the location from the copy must not reach the library that the backup was taken from.
  EXPECT_EQ(catalogue_->connect().scalar("SELECT count(*) FROM preview_stores").integer(), 1);
}

TEST_F(Backups, RefusedBackupsLeaveNothingBehind) {
  fill();
  // The cases run in order on one library, so each `arrange` builds on the state left by those
  // before it.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    // Kept as Json rather than bool so that a value of the wrong type can be passed.
    Json previews;
    std::string message;
  };
  // The target of the link really exists, so the refusal comes from where it lies and not from a
  // dangling link.
  fs::path outside = dir_.path() / "outside.jpg";
  write_file(outside, "not the library's");
  const Case cases[] = {
      {"previews as text", [] {}, "yes", "Invalid preview option"},
      {"a still that is a link out of the library",
       [&] { fs::create_symlink(outside, data_ / "cache" / a_fp() / "frame-9.jpg"); }, false,
       "Backup content must stay inside the library"},
      {"a LUT whose file is gone",
       [&] {
         // Undoes the link of the case before; otherwise that refusal could come first and hide
         // the missing LUT.
         fs::remove(data_ / "cache" / a_fp() / "frame-9.jpg");
         fs::remove(data_ / "luts" / (LUT_ID + ".cube"));
       },
       false, "A saved LUT is missing: " + LUT_ID},
      {"a LUT id that is not one",
       [&] { catalogue_->connect().run("UPDATE luts SET id='../../etc'"); }, false,
       "Invalid catalogue LUT identity"},
  };
  for (const Case& c : cases) {
    c.arrange();
    EXPECT_EQ(error_of([&] { catalogue_->create_backup(c.previews, [](const std::string&) {}); }), c.message)
        << c.what;
    // A call refused early may not have made the folder, and both checks below need it to exist.
    fs::create_directories(data_ / "backups");
    EXPECT_TRUE(leftovers().empty()) << c.what;
    // Stricter than leftovers(), which skips .zip files: a refused backup may not leave a finished
    // archive either.
    EXPECT_TRUE(fs::is_empty(data_ / "backups")) << c.what;
  }
}

TEST_F(Backups, BackupGoesToAChosenFolderWhereOnlyOurLeftoversAreRemoved) {
  fs::path away = dir_.path() / "other drive";
  fs::create_directories(away / ".snapshot-2026");  // a folder of the user's that looks like ours
  // This name has the program's own prefix and the .partial ending, so the next backup to this
  // folder should take it for the remains of a killed run.
  write_file(away / "ReelWright-library-20260101-000000-0badc0de.partial", "killed run");
  write_file(away / "holiday.zip", "the user's");
  fs::path file = catalogue_->create_backup(false, [](const std::string&) {}, away.string());
  EXPECT_EQ(file.parent_path(), away);
  EXPECT_EQ(names(read_zip(file)), (std::vector<std::string>{"data/catalogue.sqlite3", "manifest.json"}));
  std::set<std::string> there;
  for (const auto& e : fs::directory_iterator(away)) there.insert(e.path().filename().string());
  // Comparing the whole set shows both sides: the .partial file is gone, while the user's dotted
  // folder and ZIP are still there.
  EXPECT_EQ(there, (std::set<std::string>{".snapshot-2026", "holiday.zip", file.filename().string()}));
  EXPECT_TRUE(leftovers().empty());
  // One path that is not absolute, one that does not exist and one that is a file, all refused
  // with the same message.
  for (const std::string& bad : {std::string("relative/folder"), (away / "missing").string(), (away / "holiday.zip").string()})
    EXPECT_EQ(error_of([&] { catalogue_->create_backup(false, [](const std::string&) {}, bad); }),
              "Choose an existing folder for the backup")
        << bad;
}

// A copy of the catalogue entry's bytes with its schema version set, and the manifest record
// changed to match, so that only the database check can refuse it.
void set_schema(Entries& entries, int version, const fs::path& scratch) {
  std::string* bytes = find(entries, "data/catalogue.sqlite3");
  write_file(scratch, *bytes);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(scratch.c_str(), &db), SQLITE_OK);
  // user_version is the number in the database header that SQLite leaves to the application; the
  // tables themselves stay as they were.
  ASSERT_EQ(sqlite3_exec(db, ("PRAGMA user_version=" + std::to_string(version)).c_str(), nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before the file is read back, so that the changed header is on disk.
  sqlite3_close(db);
  *bytes = read_file(scratch);
  Json manifest = Json::parse(*find(entries, "manifest.json"));
  // Without a new checksum and size the restore would stop at the checksum and not reach the
  // schema check.
  manifest["files"]["data/catalogue.sqlite3"] = Json{{"sha256", backups::digest(scratch)}, {"bytes", bytes->size()}};
  *find(entries, "manifest.json") = manifest.dump();
}

TEST_F(Backups, RestoreRefusesBadArchivesAndTargetsAndLeavesNothing) {
  fill();
  // The shared starting point. Each case changes a copy of it, so no change carries over into the
  // next case.
  const Entries good = read_zip(backup());
  const std::string still = "data/cache/" + a_fp() + "/frame-2.jpg";
  const fs::path scratch = dir_.path() / "scratch";
  // Adds an entry together with its manifest record, so the two lists still agree and only the
  // name or the mode can be at fault. The recorded checksum does not fit the data, so the path
  // message expected by these cases also shows that paths are judged before contents.
  auto listed = [](Entries& e, const std::string& name, const std::string& data, std::uint32_t mode = 0100644) {
    Json manifest = Json::parse(*find(e, "manifest.json"));
    manifest["files"][name] = Json{{"sha256", std::string(64, '0')}, {"bytes", data.size()}};
    *find(e, "manifest.json") = manifest.dump();
    // Inserted before the last element so that the manifest stays at the end, as in a real backup;
    // the "no manifest" case relies on that when it pops the last entry.
    e.insert(e.end() - 1, {name, {data, mode}});
  };
  auto edit_manifest = [](Entries& e, const std::function<void(Json&)>& change) {
    Json manifest = Json::parse(*find(e, "manifest.json"));
    change(manifest);
    *find(e, "manifest.json") = manifest.dump();
  };
  const std::string exists =
      "Choose a new workspace folder that does not exist; existing libraries are never overwritten";
  struct Case {
    const char* what;
    std::function<void(Entries&)> change;
    // Empty means that the restore must succeed.
    std::string message;
    // Taken as relative to the case's own folder, except for the word "relative", which the loop
    // turns into a path that is not absolute.
    std::string target = "new";
  };
  const Case cases[] = {
      {"an untouched backup", [](Entries&) {}, ""},
      {"an existing empty folder", [](Entries&) {}, exists, "existing"},
      {"a relative target", [](Entries&) {}, "Use absolute backup and workspace paths", "relative"},
      {"a target whose parent is missing", [](Entries&) {}, "The parent of the new workspace must exist",
       "missing/new"},
      {"no manifest", [](Entries& e) { e.pop_back(); }, "Invalid backup manifest"},
      {"a manifest that is not JSON", [](Entries& e) { *find(e, "manifest.json") = "{"; },
       "Unsupported or incomplete library backup"},
      {"another format", [&](Entries& e) { edit_manifest(e, [](Json& m) { m["format"] = "zip"; }); },
       "Unsupported or incomplete library backup"},
      {"version 2", [&](Entries& e) { edit_manifest(e, [](Json& m) { m["version"] = 2; }); },
       "Unsupported or incomplete library backup"},
      {"an entry the manifest does not list",
       [](Entries& e) { e.insert(e.begin() + 1, {"data/luts/" + std::string(32, 'c') + ".cube", {"x"}}); },
       "Unsupported or incomplete library backup"},
      {"a listed entry that is absent",
       [&](Entries& e) { e.erase(std::find_if(e.begin(), e.end(), [&](auto& x) { return x.first == still; })); },
       "Unsupported or incomplete library backup"},
      {"a name with ..", [&](Entries& e) { listed(e, "data/cache/../../escape.jpg", "x"); },
       "Unexpected path in library backup"},
      {"an absolute name", [&](Entries& e) { listed(e, "/tmp/escape.jpg", "x"); },
       "Unexpected path in library backup"},
      {"a name outside the patterns", [&](Entries& e) { listed(e, "data/cache/" + a_fp() + "/notes.txt", "x"); },
       "Unexpected path in library backup"},
      {"a symbolic link", [&](Entries& e) { listed(e, "data/cache/" + a_fp() + "/frame-7.jpg", "/etc", 0120777); },
       "Unexpected path in library backup"},
      {"a flipped byte", [&](Entries& e) { (*find(e, still))[0] ^= 1; }, "Backup checksum failed: " + still},
      {"an entry larger than its record",
       [&](Entries& e) { *find(e, still) += std::string(4096, 'x'); }, "Backup checksum failed: " + still},
      {"schema 3", [&](Entries& e) { set_schema(e, 3, scratch); }, "Invalid or unsupported catalogue database"},
      {"schema 16 (a newer program)", [&](Entries& e) { set_schema(e, 16, scratch); },
       "Invalid or unsupported catalogue database"},
      {"schema 4", [&](Entries& e) { set_schema(e, 4, scratch); }, ""},
      {"a LUT row without its file",
       [&](Entries& e) {
         // Positions 1 and 2 are the .cube and .source.txt files of the LUT, since the catalogue
         // comes first and the LUT files follow it.
         e.erase(e.begin() + 1, e.begin() + 3);
         // The records must go as well; otherwise the mismatch between manifest and archive would
         // be reported before the missing LUT.
         edit_manifest(e, [](Json& m) {
           m["files"].erase("data/luts/" + LUT_ID + ".cube");
           m["files"].erase("data/luts/" + LUT_ID + ".source.txt");
         });
       },
       "Backup is missing a saved LUT"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A folder per case, case-1, case-2 and so on, so that whatever a restore leaves behind can be
    // pinned on that case.
    fs::path parent = dir_.path() / ("case-" + std::to_string(++n));
    fs::create_directories(parent / "existing");
    Entries entries = good;
    c.change(entries);
    fs::path archive = parent / "backup.zip";
    write_zip(archive, entries);
    fs::path target = c.target == "relative" ? fs::path("relative/new") : parent / c.target;
    EXPECT_EQ(error_of([&] { backups::restore(archive, target, [](const std::string&) {}); }), c.message) << c.what;
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(parent)) left.insert(e.path().filename().string());
    // Restores stage next to the target, so a forgotten staging folder would appear in this
    // listing. "new" may exist only after a success, and a missing parent must not have been
    // created.
    std::set<std::string> expected{"backup.zip", "existing"};
    if (c.message.empty()) expected.insert("new");
    EXPECT_EQ(left, expected) << c.what;
    EXPECT_TRUE(fs::is_empty(parent / "existing")) << c.what;
  }

  // A cut-off file is not an archive at all.
  fs::path cut = dir_.path() / "cut.zip";
  write_zip(cut, good);
  // A ZIP keeps its directory at the end, so cutting the file in half removes it. Only some error
  // is required, as the wording is not fixed here.
  fs::resize_file(cut, fs::file_size(cut) / 2);
  EXPECT_NE(error_of([&] { backups::restore(cut, dir_.path() / "from-cut", [](const std::string&) {}); }), "");
  EXPECT_FALSE(fs::exists(dir_.path() / "from-cut"));
}

// Runs `work` in a child process that kills itself with SIGKILL when the progress message
// starting with `at` arrives, and waits for it.
void killed_at(const std::string& at, const std::function<void(const backups::Progress&)>& work) {
  // The kill has to hit a separate process, so that no destructor or cleanup code runs, as in a
  // real crash, while the test itself lives on to look at the files.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exceptions are swallowed and the child leaves through _exit, so it can never return into the
    // test runner or run the exit handlers inherited from the parent.
    try {
      work([&](const std::string& m) {
        if (m.rfind(at, 0) == 0) ::raise(SIGKILL);
      });
    } catch (...) {
    }
    ::_exit(3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // If the expected message never arrives, the child ends with code 3 and this fails, so a changed
  // message text cannot make the test pass without a kill.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed at " << at;
}

TEST_F(Backups, KilledBackupOrRestoreLeavesNoFileAtTheFinalName) {
  fill();
  // The parent lets go of the catalogue before the fork, because SQLite connections must not be
  // carried into a child process. The child opens its own.
  catalogue_.reset();
  // With nine files to save, the fifth message arrives when the archive is begun but not complete.
  killed_at("Backing up 5 of", [&](const backups::Progress& progress) {
    Catalogue child(data_);
    child.create_backup(false, progress);
  });
  for (const auto& e : fs::directory_iterator(data_ / "backups"))
    EXPECT_NE(e.path().extension(), ".zip") << e.path();
  // The catalogue was only read.
  catalogue_ = std::make_unique<Catalogue>(data_);
  EXPECT_EQ(catalogue_->connect().scalar("PRAGMA integrity_check").text(), "ok");
  // Both clips that fill() inserted must still be there.
  EXPECT_EQ(catalogue_->connect().scalar("SELECT count(*) FROM clips").integer(), 2);
  // The next backup clears what the killed one left and completes.
  fs::path next = backup();
  EXPECT_TRUE(leftovers().empty());

  fs::path target = dir_.path() / "restored";
  // Stops at the fourth of nine files, so some are already unpacked. The target must not exist
  // yet, which means it gets its final name only when everything is in place.
  killed_at("Verifying and restoring 4 of",
            [&](const backups::Progress& progress) { backups::restore(next, target, progress); });
  EXPECT_FALSE(fs::exists(target));
  // The folder the killed restore staged in is only ever a hidden one; a new restore works.
  backups::restore(next, target, [](const std::string&) {});
  EXPECT_TRUE(fs::exists(target / "data" / "catalogue.sqlite3"));
}

TEST(BackupEntryNames, OnlyTheLibraryPatternsMatchWhole) {
  // Cache folder names are lower-case hex, and LUT ids are exactly 32 such characters. The false
  // cases are near misses: 31 characters, capitals, a missing number or hyphen, an empty or
  // additional folder level, a leading "./" and a backslash.
  const std::string fp = "0123abcd", lut = std::string(32, 'e');
  const std::pair<std::string, bool> cases[] = {
      {"data/catalogue.sqlite3", true},
      {"data/luts/" + lut + ".cube", true},
      {"data/luts/" + lut + ".source.txt", true},
      {"data/luts/" + std::string(31, 'e') + ".cube", false},
      {"data/luts/" + std::string(32, 'E') + ".cube", false},
      {"data/cache/" + fp + "/frame-2.jpg", true},
      {"data/cache/" + fp + "/frame2.jpg", true},
      {"data/cache/" + fp + "/overview-11.jpg", true},
      {"data/cache/" + fp + "/moment-3.jpg", true},
      {"data/cache/" + fp + "/frame-.jpg", false},
      {"data/cache/" + fp + "/overview1.jpg", false},
      {"data/cache/" + fp + "/preview-moment-4-" + lut + ".mp4", true},
      {"data/cache/" + fp + "/sub/frame-1.jpg", false},
      {"data/cache/ABC/frame-1.jpg", false},
      {"data/cache//frame-1.jpg", false},
      {"data/cache/" + fp + "/../frame-1.jpg", false},
      {"./data/catalogue.sqlite3", false},
      {"data\\catalogue.sqlite3", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(backups::is_entry_name(name), valid) << name;
  // The three values cover zero, the largest number without a separator, and one long enough to
  // need two.
  EXPECT_EQ(backups::grouped(0), "0");
  EXPECT_EQ(backups::grouped(999), "999");
  EXPECT_EQ(backups::grouped(1234567), "1,234,567");
}

}  // namespace
}  // namespace reelwright
