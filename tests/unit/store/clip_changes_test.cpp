// The one change log of clip rows, read by the kept state and filter figures and by the
// search blocks (vectors and clip order): after every kind of change each holder kept up to
// date from the log equals one read whole from the same file.

#include <gtest/gtest.h>

#include <map>

#include "clip_rows.hpp"
#include "harness.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/store/clip_changes.hpp"
#include "reelwright/store/filters.hpp"
#include "reelwright/store/organisation.hpp"

namespace reelwright {
namespace {

using rwtest::clip_id;
using rwtest::insert_clip;

// The vector block by clip row id: the half floats and the norm of each slot.
std::map<std::int64_t, std::pair<std::vector<std::uint16_t>, float>> block_of(const VectorSet& set) {
  std::map<std::int64_t, std::pair<std::vector<std::uint16_t>, float>> out;
  set.each([&](const VectorSet::Slot& slot, const std::uint16_t* values) {
    out[slot.rowid] = {std::vector<std::uint16_t>(values, values + slot.length), slot.norm};
  });
  return out;
}

std::map<std::int64_t, std::string> order_of(const ClipOrder& order) {
  std::map<std::int64_t, std::string> out;
  for (std::size_t c = 0; c < order.chunks.size(); ++c)
    for (std::size_t i = 0; order.chunks[c] && i < ClipOrder::CHUNK_ROWS; ++i)
      if (!order.chunks[c]->key(i).empty())
        out[static_cast<std::int64_t>(c * ClipOrder::CHUNK_ROWS + i)] = std::string(order.chunks[c]->key(i));
  return out;
}

class ClipChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = kept.connect();
    for (int n = 1; n <= 6; ++n) {
      insert_clip(db, {.id = clip_id(n), .relative_path = "day" + std::to_string(n % 3) + "/c" + std::to_string(n) + ".mp4"});
      store_vector(db, clip_id(n), {0.1 * n, 1.0, -0.5});
    }
    db.run("UPDATE clips SET media_category = 'camera', metadata = json_object('codec', 'h264')");
  }

  // Everything `kept` holds, brought up to date from the log, equals a full read.
  void expect_current(const std::string& change) {
    SCOPED_TRACE(change);
    Catalogue fresh(dir / "data");
    Json figures = kept.clip_figures();
    EXPECT_EQ(figures, kept.clip_figures(true));
    EXPECT_EQ(filters::facets(kept), filters::facets(fresh));
    auto db = kept.connect();
    auto fresh_db = fresh.connect();
    auto vectors = kept.vectors(db);
    EXPECT_EQ(vectors->revision, figures["revision"]);
    EXPECT_EQ(block_of(*vectors), block_of(*fresh.vectors(fresh_db)));
    EXPECT_EQ(vectors->live, block_of(*vectors).size());
    auto order = kept.clip_order(db);
    EXPECT_EQ(order->revision, figures["revision"]);
    EXPECT_EQ(order_of(*order), order_of(*fresh.clip_order(fresh_db)));
    EXPECT_EQ(order->shown, order_of(*order).size());
  }

  // Runs `sql` as one journalled action over clip `id`, as removing and organising do.
  std::optional<std::int64_t> journalled(const std::string& id, const std::string& sql) {
    auto db = kept.connect();
    organisation::Scope scope{organisation::Table::clips, organisation::Where("id=?", id), {}};
    return organisation::track(db, "Remove folder from catalogue", scope,
                               [&](db::Connection& c) { c.run(sql, id); });
  }

  rwtest::TempDir dir;
  Catalogue kept{dir / "data"};
};

TEST_F(ClipChanges, FiguresAndSearchBlocksFollowEveryKindOfChange) {
  expect_current("first read");
  const std::pair<const char*, std::vector<std::string>> changes[] = {
      {"a vector written", {"UPDATE clip_vectors SET vector = pack_vector('[9, 0, 1]') WHERE clip_id = '" + clip_id(1) + "'"}},
      {"a vector cleared", {"UPDATE clip_vectors SET vector = NULL WHERE clip_id = '" + clip_id(2) + "'"}},
      {"a clip starred and described", {"UPDATE clips SET favourite = 1, ai = '{}' WHERE rowid = 3"}},
      {"archived and one back", {"UPDATE clips SET archived = 1 WHERE rowid IN (3, 4)", "UPDATE clips SET archived = 0 WHERE rowid = 3"}},
      {"moved to another folder", {"UPDATE clips SET relative_path = 'zz/c5.mp4', location = 'zz' WHERE rowid = 5"}},
      {"finished", {"UPDATE clips SET media_category = 'finished' WHERE rowid = 6"}},
      {"deleted", {"DELETE FROM clips WHERE rowid = 1"}},
  };
  for (const auto& [name, statements] : changes) {
    {
      auto db = kept.connect();
      for (const auto& sql : statements) db.run(sql);
    }
    expect_current(name);
  }
  // A clip added from another connection, as the inventory writes.
  {
    auto db = db::Connection::open(dir / "data" / "catalogue.sqlite3", register_sql_functions);
    insert_clip(db, {.id = clip_id(9), .relative_path = "day9/n.mov"});
    store_vector(db, clip_id(9), {1, 2, 3});
  }
  expect_current("inserted elsewhere");
  // A vector far longer than the others: the shared last chunk is copied and outgrows the
  // room its copy was made with.
  {
    auto db = kept.connect();
    store_vector(db, clip_id(3), std::vector<double>(5000, 0.25));
  }
  expect_current("a vector of another size");
}

TEST_F(ClipChanges, AClipRemovedAndRestoredByUndoIsSeenUnderItsNewRow) {
  expect_current("first read");
  auto archived = journalled(clip_id(2), "UPDATE clips SET archived = 1 WHERE id = ?");
  ASSERT_TRUE(archived);
  expect_current("archived");
  kept.undo(*archived);
  expect_current("archive undone");
  // Undoing a deletion inserts the clip again, under a new row id; its vector went with it.
  std::int64_t old_row = kept.connect().scalar("SELECT rowid FROM clips WHERE id = ?", clip_id(3)).integer();
  auto deleted = journalled(clip_id(3), "DELETE FROM clips WHERE id = ?");
  ASSERT_TRUE(deleted);
  expect_current("deleted");
  kept.undo(*deleted);
  auto db = kept.connect();
  EXPECT_NE(db.scalar("SELECT rowid FROM clips WHERE id = ?", clip_id(3)).integer(), old_row);
  expect_current("deletion undone");
  EXPECT_EQ(kept.clip_order(db)->find(old_row), "");
}

TEST_F(ClipChanges, ManyChangesOrATrimmedLogBetweenTwoReadsReadEverythingAgain) {
  expect_current("first read");
  clip_changes::Plan one_change;
  {
    auto db = kept.connect();
    one_change = clip_changes::plan(db, kept.revision(), 1000);
    EXPECT_FALSE(one_change.full);
  }
  {
    auto db = kept.connect();
    db.begin_immediate();
    for (int n = 10; n < 1200; ++n) insert_clip(db, {.id = clip_id(n), .relative_path = "bulk/" + std::to_string(n) + ".mp4"});
    db.commit();
  }
  {
    auto db = kept.connect();
    EXPECT_TRUE(clip_changes::plan(db, one_change.revision, 1000).full);
    EXPECT_EQ(clip_changes::plan(db, one_change.revision, 2000).ids.size(), 1190u);
  }
  expect_current("more changed clips than the limit");
  // A reader behind a trim must not miss the removed clip whose stamp the trim took.
  std::int64_t behind = kept.revision();
  kept.connect().run("DELETE FROM clips WHERE rowid = 2");
  {
    auto db = kept.connect();
    clip_changes::trim(db);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM clip_changes WHERE clip_id = ?", clip_id(2)).integer(), 0);
    EXPECT_TRUE(clip_changes::plan(db, behind, 1000).full);
    EXPECT_FALSE(clip_changes::plan(db, kept.revision(), 1000).full);
  }
  expect_current("trimmed while behind");
}

TEST(ClipChangesUpgrade, ALogKeyedByClipIdFirstKeepsItsStampsAndFollowsChangesAgain) {
  rwtest::TempDir dir;
  const char* STAMPS = "SELECT clip_id, clip_rowid, revision FROM clip_changes ORDER BY clip_rowid, clip_id";
  auto stamps = [&](db::Connection& db) {
    std::vector<std::string> out;
    for (const auto& row : db.query(STAMPS))
      out.push_back(row[0].text() + "/" + std::to_string(row[1].integer()) + "/" + std::to_string(row[2].integer()));
    return out;
  };
  std::vector<std::string> before;
  {
    Catalogue first(dir / "data");
    auto db = first.connect();
    for (int n = 1; n <= 3; ++n) insert_clip(db, {.id = clip_id(n)});
    store_vector(db, clip_id(2), {1.0, 0.0});
    db.run("DELETE FROM clips WHERE id = ?", clip_id(3));
    before = stamps(db);
    // The log as the last version made it, keyed by clip id first.
    db.exec_raw(
        "CREATE TABLE old_log (clip_id TEXT NOT NULL, clip_rowid INTEGER NOT NULL, revision INTEGER NOT NULL, "
        "PRIMARY KEY (clip_id, clip_rowid)) WITHOUT ROWID;"
        "INSERT INTO old_log SELECT clip_id, clip_rowid, revision FROM clip_changes;"
        "DROP TRIGGER clip_changes_insert; DROP TRIGGER clip_changes_delete; DROP TRIGGER clip_changes_update;"
        "DROP TRIGGER clip_changes_renamed; DROP TRIGGER clip_changes_vector_insert; DROP TRIGGER clip_changes_vector_update;"
        "DROP TABLE clip_changes; ALTER TABLE old_log RENAME TO clip_changes;"
        "CREATE INDEX clip_changes_revision ON clip_changes(revision);"
        "CREATE TRIGGER clip_changes_insert AFTER INSERT ON clips BEGIN "
        "INSERT OR REPLACE INTO clip_changes(clip_id, clip_rowid, revision) SELECT new.id, new.rowid, value "
        "FROM catalogue_revision WHERE id = 1; END;"
        "PRAGMA user_version = 16;");
  }
  std::vector<std::string> after;
  {
    Catalogue upgraded(dir / "data");
    auto db = upgraded.connect();
    EXPECT_EQ(db.scalar("SELECT name FROM pragma_index_info('sqlite_autoindex_clip_changes_1') WHERE seqno = 0").text(),
              "clip_rowid");
    EXPECT_EQ(stamps(db), before);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'clip_changes_%'").integer(), 6);
    // New stamps come from the triggers of this version, once per clip and row.
    std::int64_t revision = upgraded.revision();
    insert_clip(db, {.id = clip_id(4)});
    store_vector(db, clip_id(4), {0.0, 1.0});
    auto plan = clip_changes::plan(db, revision, 100);
    EXPECT_FALSE(plan.full);
    EXPECT_EQ(plan.ids, std::vector<std::string>{clip_id(4)});
    EXPECT_EQ(db.scalar("SELECT count(*) FROM clip_changes WHERE clip_id = ?", clip_id(4)).integer(), 1);
    after = stamps(db);
  }
  // Opening again copies nothing.
  Catalogue again(dir / "data");
  auto reopened = again.connect();
  EXPECT_EQ(stamps(reopened), after);
}

}  // namespace
}  // namespace reelwright
