// The file registry on real catalogue files: registration under sources, the alias map,
// start-up upgrades, identity checks before source files are read, and file locations.
#include <gtest/gtest.h>

#include "reelwright/catalog.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/storage/storage_identity.hpp"
#include "storage_fixtures.hpp"

using namespace reelwright;
using namespace storage_test;

namespace {

// Inserts the row directly, so the clip has no storage_files entry until a test registers it or
// start-up does. The keys derive from the id: "c1" gets the source key "keyc1", and hash rows
// written by the tests must repeat that text to count as current. The status is left to the
// column's default, which the rollback test relies on.
void add_clip(db::Connection& db, const std::string& id, const std::string& path,
              const std::string& root, std::int64_t size = 1000, int archived = 0) {
  db.run(
      "INSERT INTO clips(id, path, root, relative_path, filename, location, size, "
      "modified_ns, fingerprint, updated, source_key, archived) "
      "VALUES(?, ?, ?, '', '', '', ?, 1, ?, 0, ?, ?)",
      id, path, root, size, "fp" + id, "key" + id, archived);
}

// An empty identity makes a provisional source of kind "folder". A non-empty one, even for a
// network share, is stored as "drive". The fixed last_seen of 50 comes back as 50.0 in the
// expected JSON.
void add_source(db::Connection& db, const std::string& id, const std::string& name,
                const std::string& identity, const std::string& mount,
                const std::string& status = "online") {
  db.run(
      "INSERT INTO storage_sources(id, name, identity, mount, kind, status, first_seen, "
      "last_seen) VALUES(?, ?, ?, ?, ?, ?, 1, 50)",
      id, name, identity, mount, identity.empty() ? "folder" : "drive", status);
}

// A call that does not throw yields a marker text, so a comparison with an expected message fails
// visibly instead of passing.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

class Registry : public ::testing::Test {
 protected:
  // Opens its own connection, so it sees what earlier connections left committed. Tests that write
  // therefore close their connection first, by ending an inner block.
  db::Row file_row(const std::string& clip_id) {
    auto db = cat().connect();
    auto row = db.one("SELECT * FROM storage_files WHERE clip_id=?", clip_id);
    EXPECT_TRUE(row.has_value()) << clip_id;
    return *row;
  }
  // Builds the catalogue on first use and then returns the same one until reopen(), so a test can
  // prepare state and pass it through start-up again.
  Catalogue& cat() {
    if (!catalogue_) catalogue_ = std::make_unique<Catalogue>(dir.path() / "data");
    return *catalogue_;
  }
  // The old catalogue must be destroyed before the new one is built on the same directory.
  // Assigning a new object directly would run start-up while the previous catalogue still held the
  // files.
  void reopen() {
    catalogue_.reset();
    cat();
  }

  // Declared before the catalogue because members are destroyed in reverse order: the catalogue
  // goes first, and its directory after it.
  TempDir dir{"rw-registry"};
  std::unique_ptr<Catalogue> catalogue_;
};

TEST_F(Registry, PathOutsideItsRootGoesUnderAProvisionalSourceForItsFolder) {
  {
    auto db = cat().connect();
    add_clip(db, "c1", "/media/other/Day1/A.MP4", "/media/card");
    // The path does not lie under the given root, so the root is ignored and the file's own folder
    // becomes the mount. Measured from /media/other/Day1, the relative path is just "A.MP4" and
    // the parent is empty.
    cat().register_storage_file(db, "c1", "/media/other/Day1/A.MP4", "/media/card");
  }
  auto row = file_row("c1");
  EXPECT_EQ(row["relative_path"].text(), "A.MP4");
  EXPECT_EQ(row["parent"].text(), "");
  auto db = cat().connect();
  auto source = db.one("SELECT * FROM storage_sources WHERE id=?", row["source_id"].text());
  ASSERT_TRUE(source);
  EXPECT_EQ((*source)["mount"].text(), "/media/other/Day1");
  EXPECT_EQ((*source)["name"].text(), "Day1");
  EXPECT_EQ((*source)["identity"].text(), "");
  EXPECT_EQ((*source)["kind"].text(), "folder");
  EXPECT_EQ((*source)["status"].text(), "unchecked");
  EXPECT_EQ((*source)["id"].text().size(), 32u);
  // The recorded root is the folder actually used, not the /media/card that the caller passed.
  EXPECT_EQ(
      db.scalar("SELECT root FROM storage_roots WHERE source_id=?", row["source_id"].text()).text(),
      "/media/other/Day1");
}

TEST_F(Registry, SameRootOnTwoDrivesRegistersEachFileUnderItsScansSource) {
  {
    auto db = cat().connect();
    add_source(db, "s1", "Card A", "vol:aaaa", "E:\\");
    add_source(db, "s2", "Card B", "vol:bbbb", "E:\\");
    add_clip(db, "c1", "E:\\Footage\\A.MXF", "E:\\Footage");
    add_clip(db, "c2", "E:\\Footage\\B.MXF", "E:\\Footage");
    cat().register_storage_file(db, "c1", "E:\\Footage\\A.MXF", "E:\\Footage", "s1");
    cat().register_storage_file(db, "c2", "E:\\Footage\\B.MXF", "E:\\Footage", "s2");
  }
  EXPECT_EQ(file_row("c1")["source_id"].text(), "s1");
  EXPECT_EQ(file_row("c2")["source_id"].text(), "s2");
  EXPECT_EQ(file_row("c2")["relative_path"].text(), "Footage/B.MXF");
  EXPECT_EQ(file_row("c2")["parent"].text(), "Footage");
  auto db = cat().connect();
  // One root text has a row for each drive, so the root alone cannot be the table's key.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM storage_roots WHERE root='E:\\Footage'").integer(), 2);
}

TEST_F(Registry, ShareFilesAreLowerCaseAndLocalFilesKeepTheirCase) {
  {
    auto db = cat().connect();
    // The share's identity and mount are in lower case while the clip's path says \\NAS\Media.
    // Registration has to match them without regard to case; the card below is matched as written.
    add_source(db, "share", "media", "smb:\\\\nas\\media\\", "\\\\nas\\media\\");
    add_source(db, "card", "CARD", "vol:1234-abcd", "/media/CARD/");
    add_clip(db, "c1", "\\\\NAS\\Media\\Day 1\\A001.MXF", "\\\\NAS\\Media\\Day 1");
    add_clip(db, "c2", "/media/CARD/DCIM/C0001.MP4", "/media/CARD/DCIM");
    cat().register_storage_file(db, "c1", "\\\\NAS\\Media\\Day 1\\A001.MXF",
                                "\\\\NAS\\Media\\Day 1", "share");
    cat().register_storage_file(db, "c2", "/media/CARD/DCIM/C0001.MP4", "/media/CARD/DCIM", "card");
    // Re-registration replaces the row.
    cat().register_storage_file(db, "c2", "/media/CARD/C0001.MP4", "/media/CARD", "card");
  }
  EXPECT_EQ(file_row("c1")["relative_path"].text(), "day 1/a001.mxf");
  EXPECT_EQ(file_row("c1")["parent"].text(), "day 1");
  EXPECT_EQ(file_row("c2")["relative_path"].text(), "C0001.MP4");
  EXPECT_EQ(file_row("c2")["parent"].text(), "");
  auto db = cat().connect();
  // The clip c2 was registered twice, first inside DCIM and then at the top of the card. The count
  // stays at two because a clip has one registry row.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM storage_files").integer(), 2);
}

TEST_F(Registry, PathOutsideTheSourceMountFailsAndRollsBackTheCallersTransaction) {
  {
    auto db = cat().connect();
    add_source(db, "card", "CARD", "vol:1234-abcd", "/media/CARD/");
    add_clip(db, "c1", "/media/other/A.MP4", "/media/other");
  }
  std::string message = message_of([&] {
    auto db = cat().connect();
    // This write succeeds before the registration fails, on the same connection. It is the witness
    // for the rollback: if the failure undid only its own work, the status would stay "ready"
    // instead of returning to "pending".
    db.run("UPDATE clips SET status='ready' WHERE id='c1'");
    cat().register_storage_file(db, "c1", "/media/other/A.MP4", "/media/other", "card");
  });
  EXPECT_EQ(message, "The file /media/other/A.MP4 is not inside /media/CARD/.");
  auto db = cat().connect();
  EXPECT_EQ(db.scalar("SELECT count(*) FROM storage_files").integer(), 0);
  // The root link must go as well. A link left behind would tie /media/other to the card, and
  // later registrations look up their source through such links.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM storage_roots").integer(), 0);
  EXPECT_EQ(db.scalar("SELECT status FROM clips WHERE id='c1'").text(), "pending");
}

TEST_F(Registry, RegistrationSourcePrefersTheJobThenALinkedRootThenANewProvisionalSource) {
  // As registration's callers do: the catalogue lock before the write begins.
  std::lock_guard order(cat().lock);
  auto db = cat().connect();
  add_source(db, "job-source", "Card", "vol:1", "/media/card/");
  add_source(db, "linked", "Other", "", "/media/card/Day1");
  // The root is linked to one source while the job below names another, so the first check shows
  // which of the two wins.
  db.run("INSERT INTO storage_roots(root, source_id) VALUES('/media/card/Day1', 'linked')");
  {
    // The test already holds this lock from its first statement, so the mutex has to allow a
    // second acquisition by the same thread.
    std::lock_guard guard(cat().lock);
    cat().job =
        Json{{"state", "discovering"}, {"root", "/media/card/Day1"}, {"source_id", "job-source"}};
  }
  EXPECT_EQ(cat().registration_source(db, "/media/card/Day1"), "job-source");
  {
    std::lock_guard guard(cat().lock);
    cat().job = Json{{"state", "idle"}};
  }
  // The idle job names no source, so the stored root link decides.
  EXPECT_EQ(cat().registration_source(db, "/media/card/Day1"), "linked");
  std::string fresh = cat().registration_source(db, "/media/card/Day2");
  EXPECT_NE(fresh, "linked");
  // The second call returns the same id, so the first must have recorded the new source for this
  // root. Otherwise each registered file of a scan could get a source of its own.
  EXPECT_EQ(cat().registration_source(db, "/media/card/Day2"), fresh);
  EXPECT_EQ(db.scalar("SELECT name FROM storage_sources WHERE id=?", fresh).text(), "Day2");
}

TEST_F(Registry, AliasMapRecordsRootsKeepsDriveLetterAliasesAndSkipsRootsOffTheMount) {
  auto db = cat().connect();
  db.run(
      "INSERT INTO storage_sources(id, name, identity, mount, first_seen, root_aliases) "
      "VALUES('s', 'media', 'smb:\\\\nas\\media\\', '\\\\nas\\media\\', 1, ?)",
      R"({"Z:\\Clips":"\\\\nas\\media\\clips"})");
  // One root for each outcome: Z:\Clips has an alias already, the \\NAS path lies under the mount
  // when case is ignored, and Y:\Elsewhere has neither.
  for (const char* root : {"Z:\\Clips", "\\\\NAS\\Media\\Day1", "Y:\\Elsewhere"})
    db.run("INSERT INTO storage_roots(root, source_id) VALUES(?, 's')", root);
  auto source = db.one("SELECT * FROM storage_sources WHERE id='s'");
  Json map = cat()._remember_storage_roots(db, *source);
  // Z: is no longer under the share's key, but its alias recorded earlier is kept; Y: was
  // never on this share and gets none.
  EXPECT_EQ(
      dump_compact(map),
      R"({"Z:\\Clips":"\\\\nas\\media\\clips","\\\\NAS\\Media\\Day1":"\\\\nas\\media\\day1"})");
  // The returned map is also written to the source, as the same compact text, so aliases survive
  // after a drive letter stops pointing at the share.
  EXPECT_EQ(db.scalar("SELECT root_aliases FROM storage_sources WHERE id='s'").text(),
            dump_compact(map));

  // The stored aliases are an empty text rather than an empty object, and this must be read as "no
  // aliases yet" instead of failing as bad JSON.
  db.run(
      "INSERT INTO storage_sources(id, name, mount, first_seen, root_aliases) "
      "VALUES('p', 'Day', '/media/card/Day', 1, '')");
  // The root has a dot segment and a trailing slash. The map keeps that spelling as its key,
  // because lookups use the recorded text, and holds the cleaned path as its value.
  db.run("INSERT INTO storage_roots(root, source_id) VALUES('/media/card/./Day/', 'p')");
  auto provisional = db.one("SELECT * FROM storage_sources WHERE id='p'");
  EXPECT_EQ(dump_compact(cat()._remember_storage_roots(db, *provisional)),
            R"({"/media/card/./Day/":"/media/card/Day"})");
}

TEST_F(Registry, StartUpRegistersClipsSeedsVerificationsAndUpgradesOldRoots) {
  {
    auto db = cat().connect();
    add_clip(db, "c1", "/media/card/A.MP4", "/media/card", 500);
    add_clip(db, "gone", "/media/card/B.MP4", "/media/card", 600, 1);
    // The hash row shares c1's source key and its size of 500, so start-up can turn it into a
    // verification without reading the file.
    db.run("INSERT INTO content_hashes(source_key, sha256, size) VALUES('keyc1', ?, 500)",
           std::string(64, 'a'));
    add_source(db, "s1", "Old", "", "/old");
    add_source(db, "s2", "Older", "", "/older");
    // The layout of older catalogues: one source per root text.
    db.run("DROP TABLE storage_roots");
    // With the root as the only key, a root can belong to just one source. The upgrade has to
    // widen the key to both columns, which the count of key columns checks later.
    db.run(
        "CREATE TABLE storage_roots (root TEXT PRIMARY KEY, "
        "source_id TEXT NOT NULL REFERENCES storage_sources(id))");
    // Inserted before "/old" on purpose: row order and alphabetical order differ, so the check by
    // rowid can tell kept rows from sorted ones.
    db.run("INSERT INTO storage_roots VALUES('/older', 's2')");
    db.run("INSERT INTO storage_roots VALUES('/old', 's1')");
    db.run("DELETE FROM storage_files");
    // Sets the stored schema version back, so that reopening treats the file as an older
    // catalogue.
    db.run("PRAGMA user_version = 12");
  }
  reopen();
  auto db = cat().connect();
  auto roots = db.query("SELECT root, source_id FROM storage_roots ORDER BY rowid");
  ASSERT_EQ(roots.size(), 3u);  // the two old rows, in their order, then c1's new root
  EXPECT_EQ(roots[0]["root"].text(), "/older");
  EXPECT_EQ(roots[1]["root"].text(), "/old");
  int key_columns = 0;
  // SQLite reports pk as 0 for a column outside the key and as its position, from 1, for a key
  // column. Counting values above zero gives the width of the key.
  for (const auto& column : db.query("PRAGMA table_info(storage_roots)"))
    key_columns += column["pk"].integer() > 0;
  EXPECT_EQ(key_columns, 2);
  EXPECT_FALSE(db.table_exists("legacy_storage_roots"));

  EXPECT_EQ(file_row("c1")["relative_path"].text(), "A.MP4");
  EXPECT_TRUE(db.scalar("SELECT 1 FROM storage_files WHERE clip_id='gone'").is_null());
  auto verified = db.one("SELECT * FROM storage_verified WHERE clip_id='c1'");
  ASSERT_TRUE(verified);
  EXPECT_EQ((*verified)["sha256"].text(), std::string(64, 'a'));
  EXPECT_EQ((*verified)["source_key"].text(), "keyc1");
  // The old hash row carries no time of verification, so the seeded record says 0 rather than
  // inventing one.
  EXPECT_EQ((*verified)["verified_at"].real(), 0.0);
  EXPECT_EQ(db.scalar("SELECT root_aliases FROM storage_sources WHERE id='s1'").text(),
            R"({"/old":"/old"})");
}

TEST_F(Registry, AClipThatCannotBePlacedDoesNotKeepTheCatalogueFromOpening) {
  {
    auto db = cat().connect();
    // The root is linked to a drive that is mounted elsewhere now.
    add_source(db, "card", "CARD", "vol:1", "/media/b/");
    // The link sends the clip to a source mounted at /media/b/, but its path begins with
    // /media/a/. Registration refuses such a path, and start-up must pass over that clip and still
    // register the next one.
    db.run("INSERT INTO storage_roots(root, source_id) VALUES('/media/a/DCIM', 'card')");
    add_clip(db, "stuck", "/media/a/DCIM/A.MP4", "/media/a/DCIM");
    add_clip(db, "fine", "/media/c/B.MP4", "/media/c");
    db.run("DELETE FROM storage_files");
  }
  ASSERT_NO_THROW(reopen());
  auto db = cat().connect();
  EXPECT_TRUE(db.scalar("SELECT 1 FROM storage_files WHERE clip_id='stuck'").is_null());
  EXPECT_FALSE(db.scalar("SELECT 1 FROM storage_files WHERE clip_id='fine'").is_null());
}

TEST_F(Registry, FileLocationsListsCurrentVerifiedCopiesOnly) {
  const std::string hash(64, 'f');
  {
    auto db = cat().connect();
    add_source(db, "a", "Card A", "vol:a", "/media/a/");
    add_source(db, "b", "Backup", "vol:b", "/media/b/", "offline");
    add_clip(db, "orig", "/media/a/A.MP4", "/media/a", 700);
    add_clip(db, "copy", "/media/b/A.MP4", "/media/b", 700, 1);  // excluded duplicate
    add_clip(db, "stale", "/media/b/old/A.MP4", "/media/b/old", 700);
    add_clip(db, "other", "/media/b/B.MP4", "/media/b", 700);
    add_clip(db, "lonely", "/media/a/C.MP4", "/media/a", 10);
    // The prefix test rfind(..., 0) == 0 means "starts with", and picks card a for paths under
    // /media/a/ and card b for the rest.
    for (const char* id : {"orig", "copy", "stale", "other", "lonely"}) {
      auto clip = db.one("SELECT path, root FROM clips WHERE id=?", id);
      std::string path = (*clip)["path"].text();
      cat().register_storage_file(db, id, path, (*clip)["root"].text(),
                                  path.rfind("/media/a/", 0) == 0 ? "a" : "b");
    }
    db.run("INSERT INTO storage_verified VALUES('orig', ?, 700, 'keyorig', 10)", hash);
    db.run("INSERT INTO storage_verified VALUES('copy', ?, 700, 'keycopy', 20)", hash);
    // Verified before its file changed: the clip's source key moved on.
    db.run("INSERT INTO storage_verified VALUES('stale', ?, 700, 'before', 30)", hash);
    // The same size as the original but another hash, so equal size alone must not make two clips
    // copies of each other.
    db.run("INSERT INTO storage_verified VALUES('other', ?, 700, 'keyother', 40)",
           std::string(64, 'e'));
  }
  Json locations = cat().file_locations("orig");
  std::map<std::string, Json> by_id;
  // Indexed by id, so the test does not depend on the order of the locations.
  for (const auto& l : locations) by_id[l["id"].get<std::string>()] = l;
  ASSERT_EQ(by_id.size(), 2u) << locations.dump();
  EXPECT_EQ(
      dump_compact(by_id["orig"]),
      R"({"id":"orig","path":"/media/a/A.MP4","size":700,"name":"Card A","status":"online","last_seen":50.0,"verified_at":10.0,"sha256":")" +
          hash + R"("})");
  EXPECT_EQ(by_id["copy"]["name"], "Backup");
  EXPECT_EQ(by_id["copy"]["status"], "offline");

  // A clip is still listed as its own location when its verification is out of date. The old time
  // is shown, but the hash is withheld, so the clip is not joined to copies of its former content.
  Json stale = cat().file_locations("stale");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0]["verified_at"], 30.0);
  EXPECT_TRUE(stale[0]["sha256"].is_null());

  Json lonely = cat().file_locations("lonely");
  ASSERT_EQ(lonely.size(), 1u);
  EXPECT_TRUE(lonely[0]["verified_at"].is_null());
  EXPECT_TRUE(lonely[0]["sha256"].is_null());

  EXPECT_EQ(cat().file_locations("copy").size(), 2u);  // archived clips still have locations
  // The inner handler checks the message and throws again, so that EXPECT_THROW can check the type
  // as well.
  EXPECT_THROW(
      {
        try {
          cat().file_locations("nope");
        } catch (const NotFound& e) {
          EXPECT_STREQ(e.what(), "Clip not found");
          throw;
        }
      },
      NotFound);
}

TEST_F(Registry, DecorateStorageAddsRegistryRecordsAndOfflineFlags) {
  {
    auto db = cat().connect();
    add_source(db, "a", "Card A", "vol:a", "/media/a/");
    add_clip(db, "c1", "/media/a/Day/A.MP4", "/media/a/Day");
    add_clip(db, "c2", "/media/x/B.MP4", "/media/x");
    cat().register_storage_file(db, "c1", "/media/a/Day/A.MP4", "/media/a/Day", "a");
    db.run("INSERT INTO offline_previews VALUES('c1')");
  }
  EXPECT_EQ(cat().decorate_storage(Json::array()), Json::array());
  // The three ids cover a registered clip, a clip without a registry row and an id with no clip.
  // The last two must still get both fields, null and false, so callers need not test whether they
  // exist.
  Json clips =
      cat().decorate_storage(Json::array({{{"id", "c1"}}, {{"id", "c2"}}, {{"id", "zz"}}}));
  EXPECT_EQ(
      dump_compact(clips[0]),
      R"({"id":"c1","storage":{"clip_id":"c1","source_id":"a","relative_path":"Day/A.MP4","name":"Card A","status":"online","last_seen":50.0},"offline_preview":true,)"
      R"("preview_lut":"","preview_lut_override":"","preview_lut_manual":false,"preview_lut_source":"","preview_lut_folder":""})");
  EXPECT_TRUE(clips[1]["storage"].is_null());  // a clip without a registry row
  EXPECT_EQ(clips[1]["offline_preview"], false);
  EXPECT_TRUE(clips[2]["storage"].is_null());
  EXPECT_EQ(clips[2]["offline_preview"], false);
}

}  // namespace

namespace {

// Adds one provisional and one identified source, each with a registered clip. Checks on the first
// must pass without its folder existing, while checks on the second must find the volume named by
// its identity.
class IdentityChecks : public Registry {
 protected:
  void SetUp() override {
    auto db = cat().connect();
    add_source(db, "prov", "Day1", "", "/nowhere/Day1");
    add_source(db, "card", "Card A", "vol:3f1c7a52-9d0e-4b8a-a6f1-0c2d4e6f8a11", "/media/a/");
    add_clip(db, "p", "/nowhere/Day1/A.MP4", "/nowhere/Day1");
    add_clip(db, "c", "/media/a/A.MP4", "/media/a");
    cat().register_storage_file(db, "p", "/nowhere/Day1/A.MP4", "/nowhere/Day1", "prov");
    cat().register_storage_file(db, "c", "/media/a/A.MP4", "/media/a", "card");
  }
  // The job is shared state of the catalogue, so it is replaced under the catalogue's lock.
  void set_job(const std::string& root, const std::string& source_id) {
    std::lock_guard guard(cat().lock);
    cat().job = Json{{"state", "paused"}, {"root", root}, {"source_id", source_id}};
  }
};

TEST_F(IdentityChecks, StorageIdentityChecksOnlyIdentifiedSources) {
  // A provisional source is never probed, so an unreachable folder costs nothing.
  EXPECT_NO_THROW(cat().require_storage_identity("p", "/nowhere/Day1"));
  // An id without a registry row has no source to compare with, so the check lets it through.
  EXPECT_NO_THROW(cat().require_storage_identity("unregistered", "/nowhere"));

  fs::path missing = dir.path() / "gone";
  try {
    cat().require_storage_identity("c", missing.string());
    ADD_FAILURE() << "a missing folder passed";
  } catch (const OsError& e) {
    // The probe's kind, with a sentence instead of the bare path the system gives.
    EXPECT_EQ(e.kind, OsError::Kind::NotFound);
    EXPECT_STREQ(e.what(), "Archive source is offline. Connect Card A before opening its originals.");
  }
  // This folder exists but lies on another volume. The user sees the same sentence as for a
  // missing folder, since the remedy is the same.
  try {
    cat().require_storage_identity("c", dir.path().string());  // some other volume
    ADD_FAILURE() << "another volume passed";
  } catch (const OsError& e) {
    EXPECT_STREQ(e.what(),
                 "Archive source is offline. Connect Card A before opening its originals.");
  }

  // The image carries the UUID stored in Card A's identity, so mounting it gives the one volume
  // that should pass. Mounting may be impossible on a machine; the refusals above have already
  // been checked by the time the test skips.
  Ext4Image drive(dir.path(), "3f1c7a52-9d0e-4b8a-a6f1-0c2d4e6f8a11", "CARDA");
  if (!drive.why_not().empty())
    GTEST_SKIP() << "the matching drive needs a mount: " << drive.why_not();
  fs::path mount_point = dir.path() / "mnt";
  Mounted mounted({"mount", drive.device(), mount_point.string()}, mount_point);
  if (!mounted.ok()) GTEST_SKIP() << "the kernel refused to mount ext4 here";
  EXPECT_NO_THROW(cat().require_storage_identity("c", mount_point.string()));
}

TEST_F(IdentityChecks, ScanResumeNeedsTheScansDrive) {
  set_job("/nowhere/Day1", "prov");
  EXPECT_NO_THROW(cat().require_scan_source());
  // A job with no source id, or with an id that has no row, has no identity to enforce, so the
  // scan may resume.
  set_job("/somewhere", "");
  EXPECT_NO_THROW(cat().require_scan_source());
  set_job("/somewhere", "deleted-source");
  EXPECT_NO_THROW(cat().require_scan_source());

  set_job((dir.path() / "gone").string(), "card");
  EXPECT_EQ(message_of([&] { cat().require_scan_source(); }),
            "Reconnect Card A before resuming this scan.");
  // Unlike the check for opening originals, resuming a scan tells a missing folder from a
  // different volume, and each gets its own message.
  set_job(dir.path().string(), "card");
  EXPECT_EQ(message_of([&] { cat().require_scan_source(); }),
            "A different drive is connected. Reconnect Card A before resuming this scan.");

  Ext4Image drive(dir.path(), "3f1c7a52-9d0e-4b8a-a6f1-0c2d4e6f8a11", "CARDA");
  if (!drive.why_not().empty())
    GTEST_SKIP() << "the matching drive needs a mount: " << drive.why_not();
  fs::path mount_point = dir.path() / "mnt";
  Mounted mounted({"mount", drive.device(), mount_point.string()}, mount_point);
  if (!mounted.ok()) GTEST_SKIP() << "the kernel refused to mount ext4 here";
  set_job(mount_point.string(), "card");
  EXPECT_NO_THROW(cat().require_scan_source());
}

}  // namespace
