/*
 * Checks that a clip's search words, its vector, its queued embedding job and the catalogue
 * revision stay in step while clips are added, edited, archived and deleted. Most changes are made
 * in plain SQL, so it is the database triggers that do the work. The embedding model is replaced
 * by a stub that records its calls and can fail or run a change midway, and refresh_embeddings
 * then works through the queued jobs. The upgrade tests first leave an older layout on disk and
 * then open a Catalogue on it, since the upgrade happens on opening.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/store/search.hpp"

namespace reelwright {
namespace {

using rwtest::TempDir;

// The helpers write through short-lived connections, and the stub model in SetUp works from the
// state kept here. Tests change that state before they call refresh_embeddings.
class SearchIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue_ = std::make_unique<Catalogue>(dir_ / "data");
    // The text is recorded before the stub fails, so failed attempts count too. The hook runs
    // before the vector is returned, which is the moment when a real edit could overtake the
    // model.
    catalogue_->embed_document = [this](const std::string& text) {
      embedded_.push_back(text);
      if (fail_) throw RuntimeFailure("Local AI is unavailable.");
      if (during_embed_) during_embed_();
      return std::vector<double>{0.6, 0.8};
    };
  }
  // By default the clip is ready and has a vector. Pass std::nullopt for a clip without a vector
  // row, or another status for one that is not ready to be embedded.
  void insert(const std::string& id, const std::string& filename, const std::string& status = "ready",
              const std::optional<std::string>& embedding = std::string("[1.0,0.0]")) {
    auto db = catalogue_->connect();
    db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns,"
           " fingerprint, source_key, status, ai, updated) VALUES (?, ?, '/m', ?, ?, 'm', 1,"
           " 1, 'f', 'key-' || ?, ?, '{\"title\":\"Harbour at dawn\"}', 1)",
           id, "/m/" + filename, filename, filename, id, status);
    // The parameters are numbered because the vector is bound first and the id second. If the clip
    // already has a vector row, its vector is replaced.
    if (embedding) db.run("INSERT INTO clip_vectors(clip_id, vector) VALUES (?2, pack_vector(?1)) ON CONFLICT(clip_id) DO UPDATE SET vector = excluded.vector", *embedding, id);
  }
  std::int64_t count(const std::string& sql, const std::string& id) {
    auto db = catalogue_->connect();
    return db.scalar(sql, id).integer();
  }
  std::vector<std::string> search(const std::string& query) {
    auto db = catalogue_->connect();
    std::vector<std::string> ids;
    // MATCH goes through the full-text index, so this finds what was indexed, not what the clip
    // row says now. Sorting by id makes the result comparable.
    for (const auto& row : db.query("SELECT clip_id FROM clip_search WHERE clip_search MATCH ? "
                                    "ORDER BY clip_id", query))
      ids.push_back(row[0].text());
    return ids;
  }
  // Writes the overrides and nothing else. Reindexing, clearing the vector and queuing a job are
  // left to the triggers.
  void edit(const std::string& id, const std::string& overrides) {
    auto db = catalogue_->connect();
    db.run("UPDATE clips SET overrides = ? WHERE id = ?", overrides, id);
  }

  // Declared before the catalogue so that it is there first and goes last.
  TempDir dir_;
  std::unique_ptr<Catalogue> catalogue_;
  std::vector<std::string> embedded_;
  bool fail_ = false;
  // Called while a text is being embedded. It is called for each text unless it resets itself.
  std::function<void()> during_embed_;
};

TEST_F(SearchIndex, InsertAndDeleteKeepIndexVectorsAndRevisionInStep) {
  auto before = catalogue_->revision();
  // Inserted without a vector, so that the clip and its vector raise the revision separately, by
  // one each.
  insert("a", "Boat_Trip.MOV", "ready", std::nullopt);
  EXPECT_EQ(catalogue_->revision(), before + 1);
  // The connection lives until the end of this statement, so it is closed before the next line
  // reads the revision.
  store_vector(*std::make_unique<db::Connection>(catalogue_->connect()), "a", {1.0, 0.0});
  EXPECT_EQ(catalogue_->revision(), before + 2) << "a stored vector changes the revision too";
  // The underscore separates words and case does not count, so Boat_Trip.MOV is found by "boat".
  // "harbour" comes from the title in the AI record.
  EXPECT_EQ(search("boat"), std::vector<std::string>{"a"});
  EXPECT_EQ(search("harbour"), std::vector<std::string>{"a"});
  {
    auto db = catalogue_->connect();
    auto vector = unpack_vector(db.scalar("SELECT vector FROM clip_vectors WHERE clip_id='a'").blob());
    EXPECT_EQ(vector, (std::vector<float>{1.0f, 0.0f}));
  }
  edit("a", R"({"title":"x"})");  // queues a job
  EXPECT_EQ(count("SELECT count(*) FROM embedding_jobs WHERE clip_id=?", "a"), 1);
  // A single DELETE on clips must clear the words, the vector and the waiting job, or they would
  // be left without a clip.
  catalogue_->connect().run("DELETE FROM clips WHERE id='a'");
  EXPECT_TRUE(search("boat").empty());
  EXPECT_EQ(count("SELECT count(*) FROM clip_vectors WHERE clip_id=?", "a"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM embedding_jobs WHERE clip_id=?", "a"), 0);
}

// Words can be made in two ways, by the insert trigger and by add_words. Both must give the same
// text in each column, or a clip would be found differently depending on how it came in.
TEST_F(SearchIndex, WordsAddedLaterAreTheInsertTriggersWords) {
  auto db = catalogue_->connect();
  const char* ROW = "SELECT clip_id, title, keywords, description, filename, folder, camera, moments FROM clip_search "
                    "WHERE rowid = ?";
  // Gives the indexed columns of one row, or an empty list if the row is not in the index.
  auto words = [&](std::int64_t rowid) {
    auto row = db.one(ROW, rowid);
    std::vector<std::string> out;
    if (row)
      for (std::size_t i = 0; i < row->size(); ++i) out.push_back((*row)[i].text());
    return out;
  };
  struct Case {
    const char* name;
    const char* ai;
    const char* overrides;
    const char* metadata;
    const char* camera_override;
  };
  // The cases run from a clip with nothing but its path to one with all records. The last one has
  // broken JSON, an array in place of an object and empty texts, and must be indexed without an
  // error all the same.
  const Case cases[] = {
      {"bare", nullptr, nullptr, nullptr, ""},
      {"every field", R"({"title":"Harbour at dawn","description":"Boats leave.","keywords":["Boat","Sea"],)"
                      R"("moments":[{"title":"Gulls","description":"Birds","keywords":["Wing"]}]})",
       R"({"keywords":["Ferry"]})", R"({"camera":"Sony FX6"})", ""},
      {"camera confirmed", R"({"title":"Pier"})", nullptr, R"({"camera":"Sony FX6"})", "Canon R5"},
      {"records that are not JSON", "{broken", "[1]", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "w" + std::to_string(++n);
    // A null pointer becomes SQL NULL and "" becomes an empty text, so that both kinds of missing
    // record can be tried.
    auto text = [](const char* value) { return value ? db::Value(std::string(value)) : db::Value(); };
    db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
           "source_key, ai, overrides, metadata, camera_override, updated) VALUES (?1, '/media/Card A/Day 2/' || ?1 || "
           "'_C0042.MP4', '/media/Card A', 'Day 2/' || ?1 || '_C0042.MP4', ?1 || '_C0042.MP4', 'Day 2', 1, 1, 'f', ?1, "
           "?2, ?3, ?4, ?5, 1)",
           id, text(c.ai), text(c.overrides), text(c.metadata), std::string(c.camera_override));
    std::int64_t rowid = db.last_insert_rowid();
    // What the trigger wrote is the reference. The index row is then deleted so that add_words has
    // to make it anew.
    auto by_trigger = words(rowid);
    ASSERT_FALSE(by_trigger.empty());
    db.run("DELETE FROM clip_search WHERE rowid = ?", rowid);
    add_words(db, std::vector<std::int64_t>{rowid});
    EXPECT_EQ(words(rowid), by_trigger);
    // A clip that has its words keeps them once.
    add_words(db, std::vector<std::int64_t>{rowid});
    // A full-text table has no unique key on clip_id, so a second row would not be refused by the
    // database; add_words must notice by itself that the words are there.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM clip_search WHERE rowid = ?", rowid).integer(), 1);
    // The words the inventory makes from a new clip's path alone, given as they are.
    if (std::string(c.name) != "bare") continue;
    // This form of add_words takes ready-made words. They come from the path alone and so can
    // equal the trigger's words just for a clip without any records.
    db.run("DELETE FROM clip_search WHERE rowid = ?", rowid);
    // Makes a new vector for each call, since the call is repeated below.
    auto made = [&] {
      return std::vector<ClipWords>{{rowid, id, new_clip_words(id + "_C0042.MP4", "/media/Card A", "Day 2/" + id + "_C0042.MP4")}};
    };
    add_words(db, made());
    EXPECT_EQ(words(rowid), by_trigger);
    add_words(db, made());
    EXPECT_EQ(db.scalar("SELECT count(*) FROM clip_search WHERE rowid = ?", rowid).integer(), 1);
  }
  // Ids follow the order of the cases. "Gulls" occurs only in a moment of the second, which shows
  // that moments are searchable.
  EXPECT_EQ(db.scalar("SELECT group_concat(clip_id) FROM clip_search WHERE clip_search MATCH 'gulls'").text(), "w2");
  // The third clip has Sony FX6 in its metadata and Canon R5 as confirmed camera, and it is found
  // by the confirmed one.
  EXPECT_EQ(db.scalar("SELECT group_concat(clip_id) FROM clip_search WHERE clip_search MATCH 'canon'").text(), "w3");
}

TEST_F(SearchIndex, EditingOverridesQueuesOnlyRealChangesOfReadyClips) {
  insert("ready", "a.mp4");
  insert("pending", "b.mp4", "pending");
  edit("ready", R"({"title":"Lighthouse"})");
  EXPECT_EQ(search("lighthouse"), std::vector<std::string>{"ready"});
  // The vector row stays, but its vector is cleared because it no longer fits the text. The job
  // queued with it will fill it again.
  EXPECT_EQ(count("SELECT count(*) FROM clip_vectors WHERE clip_id=? AND vector IS NULL", "ready"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM embedding_jobs WHERE clip_id=?", "ready"), 1);
  {
    auto db = catalogue_->connect();
    // The queue is emptied so that a job made by the next edit would show.
    db.run("DELETE FROM embedding_jobs");
  }
  // An UPDATE trigger also fires when the value stays the same, so the old and new text have to be
  // compared.
  edit("ready", R"({"title":"Lighthouse"})");  // the same value again
  EXPECT_EQ(count("SELECT count(*) FROM embedding_jobs WHERE clip_id=?", "ready"), 0);
  // A clip that is still pending gets no job from an edit.
  edit("pending", R"({"title":"Lighthouse"})");
  EXPECT_EQ(count("SELECT count(*) FROM embedding_jobs WHERE clip_id=?", "pending"), 0);
}

// "gone" has no vector and "kept" has one. Both are archived and restored in the same way, so the
// missing vector alone decides which is queued.
TEST_F(SearchIndex, RestoringAnArchivedClipWithoutEmbeddingQueuesIt) {
  insert("gone", "a.mp4", "ready", std::nullopt);
  insert("kept", "b.mp4");
  catalogue_->connect().run("UPDATE clips SET archived = 1");
  catalogue_->connect().run("UPDATE clips SET archived = 0");
  EXPECT_EQ(count("SELECT count(*) FROM embedding_jobs WHERE clip_id=?", "gone"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM embedding_jobs WHERE clip_id=?", "kept"), 0);
}

TEST_F(SearchIndex, RefresherStoresVectorsOnlyForTheTextItEmbedded) {
  insert("a", "a.mp4");
  insert("b", "b.mp4");
  // "a" is edited first and so is embedded first, which is when the hook below runs.
  edit("a", R"({"title":"one"})");
  edit("b", R"({"title":"two"})");
  // While "a" is being embedded, the user edits it again: that vector must be dropped.
  during_embed_ = [&] {
    // The hook clears itself first, so it runs for "a" and not again for "b".
    during_embed_ = nullptr;
    edit("a", R"({"title":"three"})");
  };
  catalogue_->refresh_embeddings();
  // Two texts, not three: the job queued during this run is left for a later one.
  EXPECT_EQ(embedded_.size(), 2u);
  // The vector made from "one" would describe a text the clip no longer has, so it is not stored
  // and the clip stays without one.
  EXPECT_EQ(count("SELECT count(*) FROM clip_vectors WHERE clip_id=? AND vector IS NULL", "a"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM embedding_jobs WHERE clip_id=?", "a"), 1) << "newer job stays";
  EXPECT_EQ(count("SELECT count(*) FROM clip_vectors WHERE clip_id=? AND vector IS NOT NULL", "b"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM embedding_jobs WHERE clip_id=?", "b"), 0);
  auto db = catalogue_->connect();
  // The stub returns doubles and the stored form is 32-bit floats, so the expected values are
  // floats as well.
  EXPECT_EQ(unpack_vector(db.scalar("SELECT vector FROM clip_vectors WHERE clip_id='b'").blob()),
            (std::vector<float>{0.6f, 0.8f}));
}

TEST_F(SearchIndex, JobWhoseTextNoLongerMatchesTheClipIsDroppedWithoutAVector) {
  insert("a", "a.mp4");
  edit("a", R"({"title":"one"})");
  {
    auto db = catalogue_->connect();
    // Changes the job alone. The clip still says "one", so the text of the job now belongs to no
    // state of the clip.
    db.run("UPDATE embedding_jobs SET text = 'stale text'");
  }
  catalogue_->refresh_embeddings();
  // The job goes although no vector was stored. If it stayed, it would come up again in each run
  // with a text that can never match.
  EXPECT_EQ(count("SELECT count(*) FROM embedding_jobs WHERE clip_id=?", "a"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM clip_vectors WHERE clip_id=? AND vector IS NULL", "a"), 1);
}

TEST_F(SearchIndex, UnavailableModelRecordsTheErrorOnTheFirstJobOnly) {
  insert("a", "a.mp4");
  insert("b", "b.mp4");
  edit("a", R"({"title":"one"})");
  edit("b", R"({"title":"two"})");
  fail_ = true;
  catalogue_->refresh_embeddings();
  // The run stops at the first failure, since a model that is unavailable would fail for the
  // second text too.
  EXPECT_EQ(embedded_.size(), 1u);
  auto db = catalogue_->connect();
  auto rows = db.query("SELECT clip_id, error FROM embedding_jobs ORDER BY queued, clip_id");
  // Both jobs are kept for a later run. The error stands on the one that was tried, and the other
  // still has its empty default.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1].text(), "Local AI is unavailable.");
  EXPECT_EQ(rows[1][1].text(), "");
}

// A catalogue with the one clip "old" named `filename`, then changed by `sql` into what an
// older version of the program left behind.
void old_catalogue(const std::filesystem::path& data, const std::string& filename,
                   const std::optional<std::string>& embedding, const std::string& sql) {
  // Builds the current layout first, and sql then turns it into the older one. The catalogue and
  // its connection are closed on return, so that the caller can open the file as a program start
  // would.
  Catalogue first(data);
  auto db = first.connect();
  db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns,"
         " fingerprint, updated) VALUES ('old', ?, '/m', ?, ?, 'm', 1, 1, 'f', 1)",
         "/m/" + filename, filename, filename);
  // Without an embedding, NULL is passed to pack_vector.
  db.run("INSERT INTO clip_vectors(clip_id, vector) VALUES (?2, pack_vector(?1)) ON CONFLICT(clip_id) DO UPDATE SET vector = excluded.vector", embedding, "old");
  db.exec_raw(sql);
}

TEST(SearchIndexUpgrade, CatalogueWithoutTheIndexGetsItFilled) {
  TempDir dir;
  old_catalogue(dir / "data", "Ferry.mp4", "[0.5]", "DROP TABLE clip_search;");
  // Opening the catalogue notices the missing table, creates it and fills it from the clips
  // already there.
  Catalogue catalogue(dir / "data");
  auto db = catalogue.connect();
  EXPECT_EQ(db.scalar("SELECT clip_id FROM clip_search WHERE clip_search MATCH 'ferry'").text(), "old");
  EXPECT_EQ(unpack_vector(db.scalar("SELECT vector FROM clip_vectors WHERE clip_id='old'").blob()),
            std::vector<float>{0.5f});
  // rfind with position 0 can match at the start alone, so a result of 0 means the list begins
  // with this text.
  EXPECT_EQ(catalogue.public_columns.rfind("clips.id, clips.path, ", 0), 0u);
}

// A catalogue of schema 13 as that version made it: the embedding as JSON text in the clip row,
// the vectors derived from it by triggers, all words in one indexed text.
constexpr const char* ROW_EMBEDDING_LAYOUT = R"sql(
CREATE TABLE clips (id TEXT PRIMARY KEY, path TEXT NOT NULL, root TEXT NOT NULL,
  relative_path TEXT NOT NULL, filename TEXT NOT NULL, location TEXT NOT NULL, size INTEGER NOT NULL,
  modified_ns INTEGER NOT NULL, fingerprint TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending',
  metadata TEXT, frame_times TEXT, ai TEXT, embedding TEXT, overrides TEXT,
  favourite INTEGER NOT NULL DEFAULT 0, error TEXT, seconds REAL, updated REAL NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0, source_key TEXT);
CREATE VIRTUAL TABLE clip_search USING fts5(clip_id UNINDEXED, words,
  tokenize = "unicode61 remove_diacritics 0 categories 'L* N* M*'");
CREATE TABLE clip_vectors (clip_id TEXT PRIMARY KEY, vector BLOB);
CREATE TABLE embedding_jobs (clip_id TEXT PRIMARY KEY, text TEXT NOT NULL, source_key TEXT,
  queued REAL NOT NULL, error TEXT NOT NULL DEFAULT '');
CREATE TABLE catalogue_revision (id INTEGER PRIMARY KEY CHECK (id = 1), value INTEGER NOT NULL);
INSERT INTO catalogue_revision VALUES (1, 5);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO settings VALUES ('word_index_version', '2');
CREATE TRIGGER clip_vector_update AFTER UPDATE OF embedding ON clips BEGIN
  INSERT OR REPLACE INTO clip_vectors(clip_id, vector) VALUES (new.id, pack_vector(new.embedding)); END;
CREATE TRIGGER clip_restore_embedding AFTER UPDATE OF archived ON clips
  WHEN old.archived != 0 AND new.archived = 0 AND new.status = 'ready' AND new.embedding IS NULL
  BEGIN SELECT 1; END;
INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint,
  status, ai, embedding, updated, source_key) VALUES
  ('vec', '/m/day/Gull.mp4', '/m', 'day/Gull.mp4', 'Gull.mp4', 'day', 1, 1, 'f', 'ready',
   '{"title":"Gulls over the pier"}', '[0.25,-0.5]', 1, 'k1'),
  ('none', '/m/day/Tide.mp4', '/m', 'day/Tide.mp4', 'Tide.mp4', 'day', 1, 1, 'f', 'ready',
   '{"title":"Tide"}', NULL, 1, 'k2');
-- A stale derived copy: the JSON in the row was what counted.
INSERT INTO clip_vectors VALUES ('vec', NULL), ('none', NULL);
INSERT INTO clip_search(rowid, clip_id, words) SELECT rowid, id, 'stale' FROM clips;
PRAGMA user_version = 13;
)sql";

TEST(SearchIndexUpgrade, EmbeddingsInTheClipRowMoveToTheVectorsWithABackup) {
  TempDir dir;
  // The old file is written directly and no catalogue has run here yet, so the directory has to be
  // made first.
  std::filesystem::create_directories(dir / "data");
  {
    // The old trigger calls pack_vector, which SQLite does not have itself, so the connection
    // registers the program's functions.
    auto db = db::Connection::open(dir / "data" / "catalogue.sqlite3", register_sql_functions);
    db.exec_raw(ROW_EMBEDDING_LAYOUT);
  }
  Catalogue catalogue(dir / "data");
  // The query vector (0.5, -1.0) is twice the stored (0.25, -0.5). Both point the same way, with a
  // cosine of 1, which is well above the threshold of 0.45.
  catalogue.embed_query = [](const std::string&) { return std::vector<double>{0.5, -1.0}; };
  catalogue.semantic_threshold = [] { return 0.45; };
  auto db = catalogue.connect();
  auto columns = db.column_names("clips");
  EXPECT_EQ(std::count(columns.begin(), columns.end(), "embedding"), 0);
  // The old vector table held NULL for this clip, so these numbers can only come from the JSON
  // text in the clip row.
  EXPECT_EQ(unpack_vector(db.scalar("SELECT vector FROM clip_vectors WHERE clip_id='vec'").blob()),
            (std::vector<float>{0.25f, -0.5f}));
  EXPECT_TRUE(db.scalar("SELECT vector FROM clip_vectors WHERE clip_id='none'").is_null());
  EXPECT_EQ(db.scalar("PRAGMA user_version").integer(), CatalogueCore::SCHEMA_VERSION);

  // The backup keeps the old layout as it was.
  std::vector<std::filesystem::path> backups;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "data" / "backups")) backups.push_back(entry.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].filename().string().rfind("before-0.14-", 0), 0u);
  // The backup still has the column that the upgrade removed, with its text unchanged.
  auto old = db::Connection::open_plain(backups[0]);
  EXPECT_EQ(old.scalar("SELECT embedding FROM clips WHERE id='vec'").text(), "[0.25,-0.5]");

  // It keeps working: words from the rebuilt index, meaning from the moved vector, and the
  // triggers of the new layout (a restored clip without a vector is queued again).
  EXPECT_EQ(catalogue.browse({.query = "gulls"})["clips"][0]["id"], "vec");
  Json meaning = catalogue.browse({.query = "birds", .search_mode = "broad"});
  EXPECT_EQ(meaning["mode"], "semantic");
  // No word of the clip matches "birds". It is found by its vector alone, and the clip without one
  // is left out.
  EXPECT_EQ(meaning["total"], 1);
  EXPECT_EQ(meaning["clips"][0]["id"], "vec");
  db.run("UPDATE clips SET archived = 1");
  db.run("UPDATE clips SET archived = 0");
  db.commit();
  auto queued = db.query("SELECT clip_id FROM embedding_jobs");
  // Both clips were ready and restored, but "vec" has its moved vector and needs no new job.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0][0].text(), "none");
}

// A clip without an embedding should have no vector row at all. The upgrade removes the empty rows
// and replaces the trigger that made them.
TEST(SearchIndexUpgrade, EmptyVectorRowsGoAndNewClipsGetNone) {
  TempDir dir;
  // As the last version left it: the insert trigger gave every new clip an empty vector row.
  old_catalogue(dir / "data", "Ferry.mp4", "[0.5]",
                "DROP TRIGGER clip_index_insert;"
                "CREATE TRIGGER clip_index_insert AFTER INSERT ON clips BEGIN "
                "INSERT OR REPLACE INTO clip_vectors(clip_id, vector) VALUES (new.id, NULL); "
                "UPDATE catalogue_revision SET value = value + 1 WHERE id = 1; END;"
                "INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, "
                "fingerprint, updated) VALUES ('bare', '/m/Tide.mp4', '/m', 'Tide.mp4', 'Tide.mp4', 'm', 1, 1, 'f', 1);"
                "PRAGMA user_version = 16;");
  Catalogue catalogue(dir / "data");
  auto db = catalogue.connect();
  // "bare" was inserted under the old trigger and so had an empty row before the upgrade. The real
  // vector of "old" must survive that cleaning.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM clip_vectors WHERE clip_id = 'bare'").integer(), 0);
  EXPECT_EQ(unpack_vector(db.scalar("SELECT vector FROM clip_vectors WHERE clip_id = 'old'").blob()),
            std::vector<float>{0.5f});
  const char* REVISION = "SELECT value FROM catalogue_revision";
  std::int64_t revision = db.scalar(REVISION).integer();
  // Goes through the replaced trigger: it makes no vector row, but still raises the revision by
  // one and indexes the words.
  db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
         "updated) VALUES ('new', '/m/Gull.mp4', '/m', 'Gull.mp4', 'Gull.mp4', 'm', 1, 1, 'f', 1)");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM clip_vectors WHERE clip_id = 'new'").integer(), 0);
  EXPECT_EQ(db.scalar(REVISION).integer(), revision + 1);
  EXPECT_EQ(db.scalar("SELECT clip_id FROM clip_search WHERE clip_search MATCH 'gull'").text(), "new");
  std::vector<std::string> backups;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "data" / "backups"))
    backups.push_back(entry.path().filename().string());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].rfind("before-0.17-", 0), 0u);
}

// The file name has "e" followed by a combining accent, which the old rules split into two words.
// A rebuild must join them, and must not be repeated once the stored version is current.
TEST(SearchIndexUpgrade, IndexOfOlderWordRulesIsRebuiltOnceAtStart) {
  TempDir dir;
  // As the first word rules left it: no stored version, the decomposed name in two words.
  old_catalogue(dir / "data", "Re\u0301union.mp4", std::nullopt,
                "DROP TABLE clip_search; DELETE FROM settings WHERE key = 'word_index_version';"
                "CREATE VIRTUAL TABLE clip_search USING fts5(clip_id UNINDEXED, words,"
                " tokenize = \"unicode61 remove_diacritics 0\");"
                "INSERT INTO clip_search(rowid, clip_id, words) SELECT rowid, id, 're union re union mp4' FROM clips;");
  // Each call opens the catalogue anew, so each one is also a start at which a rebuild could
  // happen.
  auto words = [&](const char* query) {
    Catalogue catalogue(dir / "data");
    auto db = catalogue.connect();
    return db.query("SELECT clip_id FROM clip_search WHERE clip_search MATCH ?", query).size();
  };
  // The query uses the single character U+00E9 while the name has the two-character form, so both
  // must lead to the same word.
  EXPECT_EQ(words("\"r\u00e9union\""), 1u);
  // "union" was a word of its own in the old index. It is now just the tail of a longer word and
  // no longer matches.
  EXPECT_EQ(words("union"), 0u);
  {
    // Opened directly, not through a Catalogue, so that reading the version and adding the marker
    // do not count as another start.
    auto db = db::Connection::open(dir / "data" / "catalogue.sqlite3", register_sql_functions);
    EXPECT_EQ(db.scalar("SELECT value FROM settings WHERE key = 'word_index_version'").text(), search::TOKENS_VERSION);
    // The marker belongs to no clip, so a rebuild from the clips would lose it. Finding it after
    // the next start shows that the index was left alone.
    db.run("INSERT INTO clip_search(rowid, clip_id, title) VALUES (999, 'marker', 'marker')");
  }
  EXPECT_EQ(words("marker"), 1u) << "a current index is not rebuilt";
}

}  // namespace
}  // namespace reelwright
