/*
 * Drives a Catalogue over temporary folders and checks what it leaves in the SQLite file as well
 * as what it returns. Several schema tests open the database through plain connections, so
 * upgrades and backups are judged from outside the class. The job tests build one Catalogue, close
 * it and build another on the same folder to imitate a restart. The rest examine connections from
 * connect(), whose transaction ends with their scope and which carry the custom SQL functions.
 * Scopes therefore matter: a block's closing brace is what commits or closes.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/base/errors.hpp"

namespace reelwright {
namespace {

using rwtest::TempDir;

// Turns the whole schema into one string, so that two states of a file can be compared with a
// single equality. Sorting by type and name keeps the order in which objects were created out of
// the comparison.
std::string schema_dump(const std::filesystem::path& db_path) {
  auto db = db::Connection::open_plain(db_path);
  std::string dump;
  for (const auto& row : db.query("SELECT type, name, sql FROM sqlite_master ORDER BY type, name"))
    dump += row[0].text() + " " + row[1].text() + " " + row[2].text() + "\n";
  // The version lives in the file header and not in sqlite_master, so it is added by hand; without
  // it a changed version would go unnoticed.
  dump += "version " + db.scalar("PRAGMA user_version").text();
  return dump;
}

// Writes a database before any Catalogue has seen the folder. SQLite creates a missing file but
// not missing folders, hence the create_directories call.
void make_database(const std::filesystem::path& path, const std::string& sql) {
  std::filesystem::create_directories(path.parent_path());
  auto db = db::Connection::open_plain(path);
  db.exec_raw(sql);
}

// A missing backups folder counts as no backups, because directory_iterator throws on a path that
// does not exist. The files come in no particular order, so a caller can index the result only
// when it has checked that there is one.
std::vector<std::filesystem::path> backups_in(const std::filesystem::path& data) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::exists(data / "backups")) return files;
  for (const auto& e : std::filesystem::directory_iterator(data / "backups")) files.push_back(e.path());
  return files;
}

TEST(CatalogueSchema, NewFolderGetsEveryCoreTableAndNoBackup) {
  TempDir dir;
  Catalogue catalogue(dir / "data");
  auto db = catalogue.connect();
  EXPECT_EQ(db.scalar("PRAGMA user_version").integer(), CatalogueCore::SCHEMA_VERSION);
  EXPECT_EQ(db.scalar("PRAGMA journal_mode").text(), "wal");
  EXPECT_EQ(db.scalar("PRAGMA foreign_keys").integer(), 1);
  for (const char* table : {"clips", "settings", "scan_queue", "scan_folders", "scan_assets", "lists",
                            "list_clips", "folder_labels", "notes", "history", "shoots",
                            "shoot_folders", "luts", "scan_tasks", "content_hashes"}) {
    EXPECT_TRUE(db.table_exists(table)) << table;
  }
  for (const char* index : {"clips_status", "clips_path", "clips_relative_alias", "clips_source_key", "clips_duplicate_candidates",
                            "scan_folders_pending", "list_clips_clip", "notes_clip",
                            "scan_tasks_pending"}) {
    // The name is bound as a parameter, and one() gives an empty result when no index matches,
    // which fails the expectation and prints the missing name.
    EXPECT_TRUE(db.one("SELECT 1 FROM sqlite_master WHERE type='index' AND name=?", index)) << index;
  }
  auto columns = db.column_names("clips");
  // The last column comes from the folder LUT start-up step, after the core schema.
  const std::vector<std::string> tail(columns.end() - 11, columns.end());
  // The order is compared too, not just the presence of the names: these are the last 11 columns
  // as the table lists them, so a new column at the end shifts the tail and must be added here.
  EXPECT_EQ(tail, (std::vector<std::string>{"archived", "source_key", "sample_hash", "preview_lut",
                                            "camera_override", "media_category", "category_manual",
                                            "scan_choice", "scan_excluded", "duplicate_of",
                                            "preview_lut_manual"}));
  // There was no earlier catalogue whose state needed keeping, so a first start must not leave a
  // backup behind.
  EXPECT_TRUE(backups_in(dir / "data").empty());
  EXPECT_EQ(catalogue.job_snapshot(), (Json{{"state", "idle"}}));
}

// Each Catalogue sits in its own block, so it is destroyed before the file is read or opened
// again. A second start that rebuilt a table or raised the version would show in the dump.
TEST(CatalogueSchema, ConstructingTwiceChangesNothing) {
  TempDir dir;
  { Catalogue first(dir / "data"); }
  auto before = schema_dump(dir / "data" / "catalogue.sqlite3");
  { Catalogue second(dir / "data"); }
  EXPECT_EQ(schema_dump(dir / "data" / "catalogue.sqlite3"), before);
  EXPECT_TRUE(backups_in(dir / "data").empty());
}

// Builds the same old layout under different version numbers, opens it with Catalogue, then checks
// three things in turn: the backup's name, the backup's contents, and the upgraded database.
TEST(CatalogueSchema, OlderCatalogueIsBackedUpWithItsVersionPrefixThenUpgraded) {
  struct Case {
    int version;
    const char* prefix;
  };
  // The prefix is chosen by the version found in the file. Versions 0 and 1 share one prefix; each
  // other version listed has its own.
  const Case cases[] = {{0, "before-0.2-"}, {1, "before-0.2-"}, {4, "before-0.6-"},
                        {6, "before-0.7.1-"}, {12, "before-0.13-"}, {13, "before-0.14-"},
                        {14, "before-0.15-"}, {15, "before-0.16-"}, {16, "before-0.17-"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    TempDir dir;
    auto path = dir / "data" / "catalogue.sqlite3";
    // An old layout: clips without the later columns, lists without rules.
    make_database(path,
                  "CREATE TABLE clips (id TEXT PRIMARY KEY, path TEXT NOT NULL, root TEXT NOT NULL,"
                  " relative_path TEXT NOT NULL, filename TEXT NOT NULL, location TEXT NOT NULL,"
                  " size INTEGER NOT NULL, modified_ns INTEGER NOT NULL, fingerprint TEXT NOT NULL,"
                  " status TEXT NOT NULL DEFAULT 'pending', metadata TEXT, frame_times TEXT, ai TEXT,"
                  " embedding TEXT, overrides TEXT, favourite INTEGER NOT NULL DEFAULT 0, error TEXT,"
                  " seconds REAL, updated REAL NOT NULL);"
                  "INSERT INTO clips(id, path, root, relative_path, filename, location, size,"
                  " modified_ns, fingerprint, updated) VALUES ('aaaaaaaaaaaaaaaaaaaa', '/m/a.mp4',"
                  " '/m', 'a.mp4', 'a.mp4', 'm', 10, 5, 'ffffffffffffffffffffffff', 1);"
                  "CREATE INDEX clips_path_case ON clips(path COLLATE NOCASE);"
                  "CREATE INDEX clips_order ON clips(location, relative_path, id);"
                  "CREATE TABLE lists (id TEXT PRIMARY KEY, name TEXT NOT NULL, name_key TEXT UNIQUE"
                  " NOT NULL, created REAL NOT NULL);"
                  // The queue with its uniqueness as the table's own constraint, mid-scan.
                  "CREATE TABLE scan_queue (seq INTEGER PRIMARY KEY AUTOINCREMENT, clip_id TEXT UNIQUE NOT NULL);"
                  "INSERT INTO scan_queue(seq, clip_id) VALUES (4, 'q2'), (9, 'q1'), (12, 'q3');"
                  "PRAGMA user_version=" + std::to_string(c.version) + ";");
    Catalogue catalogue(dir / "data");
    auto backups = backups_in(dir / "data");
    ASSERT_EQ(backups.size(), 1u);
    std::string name = backups[0].filename().string();
    // rfind with position 0 is a starts-with test. It is an assertion because the next line cuts
    // the name by the prefix's length, which makes sense only if the prefix is there.
    ASSERT_EQ(name.rfind(c.prefix, 0), 0u) << name;
    // What lies between the prefix and the 8 characters of ".sqlite3". For "before-0.2-", 11
    // characters long, this takes the name's length minus 19, starting at offset 11.
    std::string digits = name.substr(std::strlen(c.prefix), name.size() - std::strlen(c.prefix) - 8);
    EXPECT_EQ(name.substr(name.size() - 8), ".sqlite3");
    // At least 18 digits are expected, and the next check allows nothing else between prefix and
    // extension.
    EXPECT_GT(digits.size(), 17u);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    // The backup holds the state before the upgrade.
    auto old = db::Connection::open_plain(backups[0]);
    EXPECT_EQ(old.scalar("PRAGMA user_version").integer(), c.version);
    // The old clips table above has 19 columns, so a backup taken after the upgrade had begun
    // adding columns would fail here.
    EXPECT_EQ(old.column_names("clips").size(), 19u);

    auto db = catalogue.connect();
    EXPECT_EQ(db.scalar("PRAGMA user_version").integer(), CatalogueCore::SCHEMA_VERSION);
    auto row = db.one("SELECT source_key, archived, preview_lut FROM clips");
    ASSERT_TRUE(row);
    // The new column is not left blank for rows that already exist: it holds the same 24
    // characters as the row's fingerprint.
    EXPECT_EQ((*row)["source_key"].text(), "ffffffffffffffffffffffff");
    EXPECT_EQ((*row)["archived"].integer(), 0);
    EXPECT_EQ((*row)["preview_lut"].text(), "");
    auto list_columns = db.column_names("lists");
    EXPECT_EQ(list_columns.back(), "rules");
    // Indexes that no query reads go, so that registering a clip does not pay for them.
    EXPECT_FALSE(db.one("SELECT 1 FROM sqlite_master WHERE name IN ('clips_path_case', 'clips_order')"));
    // The queue keeps its rows and order; its clips stay unique through the named index.
    std::string queue;
    for (const auto& q : db.query("SELECT seq, clip_id FROM scan_queue ORDER BY seq"))
      queue += q["seq"].text() + ":" + q["clip_id"].text() + " ";
    EXPECT_EQ(queue, "4:q2 9:q1 12:q3 ");
    // SQLite makes an index of this name for a UNIQUE constraint written in the table, and it
    // cannot be dropped by itself. Its absence means the table was rebuilt without the constraint.
    EXPECT_FALSE(db.one("SELECT 1 FROM sqlite_master WHERE name='sqlite_autoindex_scan_queue_1'"));
    EXPECT_TRUE(db.one("SELECT 1 FROM sqlite_master WHERE name='scan_queue_clip'"));
    // q1 is already queued at seq 9, so the named index has to reject it now that the table's own
    // constraint is gone.
    EXPECT_THROW(db.run("INSERT INTO scan_queue(clip_id) VALUES('q1')"), db::Error);
    db.run("INSERT INTO scan_queue(clip_id) VALUES('q4')");
    // The highest number carried over is 12, so the next is 13. The rejected insert used up no
    // number.
    EXPECT_EQ(db.scalar("SELECT seq FROM scan_queue WHERE clip_id='q4'").integer(), 13);
  }
}

// Covers two files the constructor must refuse: a catalogue from a later schema, and bytes that
// are not a database at all.
TEST(CatalogueSchema, NewerOrForeignFilesAreRefusedUntouched) {
  TempDir dir;
  auto newer = dir / "newer" / "catalogue.sqlite3";
  // One above the current version is the smallest that counts as newer, so this tests the edge of
  // the rule.
  make_database(newer, "CREATE TABLE keep(x); PRAGMA user_version=" +
                           std::to_string(CatalogueCore::SCHEMA_VERSION + 1) + ";");
  // The raw bytes are compared later, which also catches changes that no query would show, such as
  // a rewritten header.
  auto before = rwtest::read_file(newer);
  try {
    Catalogue catalogue(dir / "newer");
    FAIL() << "a newer catalogue must be refused";
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), NEWER_CATALOGUE_MESSAGE);
  }
  EXPECT_EQ(rwtest::read_file(newer), before);
  EXPECT_TRUE(backups_in(dir / "newer").empty());

  // These 5000 bytes lack the header that starts every SQLite file, so the failure comes from the
  // database layer as db::Error and not as RuntimeFailure.
  rwtest::write_file(dir / "junk" / "catalogue.sqlite3", std::string(5000, 'j'));
  EXPECT_THROW(Catalogue(dir / "junk"), db::Error);
}

TEST(JobRecord, RestartRule) {
  struct Case {
    Json saved;
    std::string state;
    bool rewritten;
  };
  // A job that was active at the last close becomes "paused" if it can be resumed, which takes a
  // non-empty ids list or full set to true. With neither, as with an empty ids list or full false,
  // it becomes "interrupted". States that were already at rest are kept as saved.
  const std::vector<Case> cases = {
      {{{"state", "running"}, {"ids", {"a"}}, {"current", "x.mp4"}}, "paused", true},
      {{{"state", "discovering"}, {"full", true}}, "paused", true},
      {{{"state", "pausing"}, {"ids", Json::array()}}, "interrupted", true},
      {{{"state", "running"}, {"current", "x.mp4"}}, "interrupted", true},
      {{{"state", "running"}, {"full", false}}, "interrupted", true},
      {{{"state", "paused"}, {"ids", {"a"}}, {"message", "m"}}, "paused", false},
      {{{"state", "review"}}, "review", false},
      {{{"state", "cancelled"}}, "cancelled", false},
      {{{"state", "failed"}, {"message", "boom"}}, "failed", false},
      {{{"state", "idle"}}, "idle", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved.dump());
    TempDir dir;
    {
      Catalogue first(dir / "data");
      // The active state is stored and then the block ends, which leaves the file as a program
      // that stopped in the middle of a job would.
      first.update_job(c.saved);
    }
    Catalogue catalogue(dir / "data");
    Json job = catalogue.job_snapshot();
    EXPECT_EQ(job["state"], c.state);
    if (c.rewritten) {
      EXPECT_EQ(job["current"], "");
      EXPECT_EQ(job["message"], INTERRUPTED_MESSAGE);
    } else {
      // Builds the expected record as idle overlaid with the saved fields, so the test also
      // catches fields that are dropped or added.
      Json expected = Json{{"state", "idle"}};
      for (const auto& [k, v] : c.saved.items()) expected[k] = v;
      EXPECT_EQ(job, expected);
    }
    // What is in memory is what is stored.
    auto db = catalogue.connect();
    EXPECT_EQ(Json::parse(db.scalar("SELECT value FROM settings WHERE key='job'").text()), job);
  }
}

// A stored record that does not read as a job record must not stop the program from
// starting: it is restored as idle, stored so, and its old text is in the log.
TEST(JobRecord, DamagedRecordIsRestoredAsIdle) {
  // Each text breaks a different expectation: the type of state, a state that is not known, a
  // record that is not an object, the types of ids, of its elements, of full and of root, and text
  // that is not JSON.
  const std::vector<std::string> damaged = {
      R"({"state":7})",
      R"({"state":"flying"})",
      R"([1,2])",
      R"({"state":"running","ids":"a"})",
      R"({"state":"paused","full":"yes","index":2})",
      R"({"state":"running","ids":[1,2]})",
      R"({"state":"complete","root":{"x":1}})",
      "not json at all",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    TempDir dir;
    { Catalogue first(dir / "data"); }
    {
      auto db = db::Connection::open_plain(dir / "data" / "catalogue.sqlite3");
      // An upsert, so the damage is stored whether or not the first start already wrote a job row.
      db.run("INSERT INTO settings(key, value) VALUES('job', ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
             text);
    }
    // Capturing must begin before construction, because the message is written while the
    // constructor runs.
    testing::internal::CaptureStderr();
    std::unique_ptr<Catalogue> catalogue;
    EXPECT_NO_THROW(catalogue = std::make_unique<Catalogue>(dir / "data"));
    std::string log = testing::internal::GetCapturedStderr();
    // EXPECT_NO_THROW does not end the test, so after a throw the pointer is still null and the
    // rest of this round would dereference it.
    if (!catalogue) continue;
    EXPECT_EQ(catalogue->job_snapshot(), (Json{{"state", "idle"}}));
    EXPECT_TRUE(catalogue->state()["job"].is_object());
    auto db = catalogue->connect();
    EXPECT_EQ(db.scalar("SELECT value FROM settings WHERE key='job'").text(), R"({"state":"idle"})");
    EXPECT_NE(log.find("could not be read"), std::string::npos) << log;
    // Text beginning with a brace or bracket is looked for as it stands. Other text is looked for
    // as a JSON string, so not json at all must appear in the log with quotes around it.
    std::string kept = text.front() == '{' || text.front() == '[' ? text : Json(text).dump();
    EXPECT_NE(log.find(kept), std::string::npos) << log;
  }
}

TEST(JobRecord, UpdateMergesInOrder) {
  TempDir dir;
  Catalogue catalogue(dir / "data");
  catalogue.update_job({{"state", "running"}, {"root", "/m"}});
  catalogue.update_job({{"state", "paused"}, {"message", "Paused"}});
  auto job = catalogue.job_snapshot();
  // Compares text to pin the key order. The second update replaces state where it stands, leaves
  // root alone and appends message at the end.
  EXPECT_EQ(job.dump(), R"({"state":"paused","root":"/m","message":"Paused"})");
}

// The connection is the unit of work: leaving its scope normally commits, and leaving it through
// an exception rolls back. Key a takes the first way out and key b the second.
TEST(UnitOfWork, CommitsAtTheEndAndRollsBackOnAnError) {
  TempDir dir;
  Catalogue catalogue(dir / "data");
  {
    auto db = catalogue.connect();
    db.run("INSERT INTO settings(key, value) VALUES('a', '1')");
    EXPECT_TRUE(db.in_transaction()) << "the first change opens the transaction";
  }
  try {
    auto db = catalogue.connect();
    db.run("INSERT INTO settings(key, value) VALUES('b', '2')");
    // Unwinding destroys db before the handler runs, so its insert is already undone when the next
    // connection looks.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto db = catalogue.connect();
  EXPECT_EQ(db.scalar("SELECT count(*) FROM settings WHERE key='a'").integer(), 1);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM settings WHERE key='b'").integer(), 0);
  db.scalar("SELECT count(*) FROM clips");
  EXPECT_FALSE(db.in_transaction()) << "reading needs no transaction";
}

// In WAL mode a reader sees the last committed state and does not wait for the writer. The count
// is 0 because the writer's row is still uncommitted, and the query returning at all shows it was
// not blocked.
TEST(UnitOfWork, ReadersRunBesideAWriter) {
  TempDir dir;
  Catalogue catalogue(dir / "data");
  auto writer = catalogue.connect();
  writer.begin_immediate();
  writer.run("INSERT INTO settings(key, value) VALUES('w', '1')");
  auto reader = catalogue.connect();
  EXPECT_EQ(reader.scalar("SELECT count(*) FROM settings WHERE key='w'").integer(), 0);
}

TEST(SqlFunctions, RegisteredOnEveryConnection) {
  TempDir dir;
  Catalogue catalogue(dir / "data");
  auto db = catalogue.connect();
  struct Case {
    const char* path;
    int photo;
  };
  // The extension is taken from the last path component in any letter case. A name made of dots
  // and an extension, such as .jpg or ..jpg, has none, and neither a dot in a folder name nor an
  // earlier extension counts.
  const Case cases[] = {{"/m/A.JPG", 1}, {"/m/raw.Cr3", 1}, {"/m/x.heic", 1}, {"/m/clip.mp4", 0},
                        {"/m/.jpg", 0},  {"/m/..jpg", 0},   {"/m/noext", 0},
                        {"/m/a.jpg.mov", 0}, {"/m/Straße.TIFF", 1}, {"/m/dir.jpg/clip", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(db.scalar("SELECT is_photo(?)", c.path).integer(), c.photo) << c.path;
  }
  auto blob = db.scalar("SELECT pack_vector('[1.0, -2.5]')");
  ASSERT_TRUE(blob.is_blob());
  // Each number becomes a 4-byte little-endian float: 1.0 is 0x3f800000, stored as 00 00 80 3f,
  // and -2.5 is 0xc0200000, stored as 00 00 20 c0.
  EXPECT_EQ(blob.blob(), (db::Blob{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0}));
  // An empty list, NULL and unreadable text all give NULL instead of an empty blob or an SQL
  // error.
  EXPECT_TRUE(db.scalar("SELECT pack_vector('[]')").is_null());
  EXPECT_TRUE(db.scalar("SELECT pack_vector(NULL)").is_null());
  EXPECT_TRUE(db.scalar("SELECT pack_vector('not json')").is_null());
  // The title in the last argument replaces the one before it, while the keywords, which it does
  // not mention, stay. The text is folded to lower case with ß as ss, and the underscore and dot
  // of the file name become spaces.
  EXPECT_EQ(db.scalar("SELECT search_document('Beach_Day.MP4', ?, ?)",
                      R"({"title":"Dog on the beach","keywords":["sand","Sea"]})",
                      R"({"title":"Straße"})")
                .text(),
            "strasse sand sea beach day mp4");
}

}  // namespace
}  // namespace reelwright
