#include "reelwright/store/clip_changes.hpp"

#include <algorithm>
#include <unordered_set>

namespace reelwright::clip_changes {

namespace {

// The revision is read inside the trigger: before or after the same change's own bump, so a
// stamp is the revision at the change or one more. Either is at least the revision of any
// snapshot that did not yet see the change, which is all `plan` needs. Delete, then insert:
// an outer statement's conflict clause (INSERT OR IGNORE, UPDATE OR ABORT) would replace a
// REPLACE here.
#define STAMP(id, rowid)                                                                              \
  "DELETE FROM clip_changes WHERE clip_id = " id " AND clip_rowid = coalesce(" rowid ", 0); "         \
  "INSERT INTO clip_changes(clip_id, clip_rowid, revision) SELECT " id ", coalesce(" rowid ", 0), value " \
  "FROM catalogue_revision WHERE id = 1 AND " id " IS NOT NULL;"
#define VECTOR_ROWID "(SELECT rowid FROM clips WHERE id = new.clip_id)"

constexpr const char* SCHEMA =
    // One stamp per clip id and row id: a clip removed and put back (an undo inserts it again)
    // has a new row id, and holders keyed by row id must drop the old one as well. Keyed by row
    // id first: new clips' stamps go at the end of the tree, where the hashed ids would spread
    // them over all of it.
    "CREATE TABLE IF NOT EXISTS clip_changes ("
    "  clip_id TEXT NOT NULL,"
    "  clip_rowid INTEGER NOT NULL,"  // 0: a vector of no clip
    "  revision INTEGER NOT NULL,"
    "  PRIMARY KEY (clip_rowid, clip_id)"
    ") WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS clip_changes_revision ON clip_changes(revision);"
    // Stamps older than this revision may be gone: a holder counted before it counts again.
    "CREATE TABLE IF NOT EXISTS clip_changes_start (id INTEGER PRIMARY KEY CHECK (id = 1), revision INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO clip_changes_start(id, revision) SELECT 1, value FROM catalogue_revision WHERE id = 1;"
    "CREATE TRIGGER IF NOT EXISTS clip_changes_insert AFTER INSERT ON clips BEGIN " STAMP("new.id", "new.rowid") " END;"
    "CREATE TRIGGER IF NOT EXISTS clip_changes_delete AFTER DELETE ON clips BEGIN " STAMP("old.id", "old.rowid") " END;"
    // Only the columns that what is kept reads; the others (descriptions, ...) change often
    // and count for nothing here. A changed id stamps both.
    "CREATE TRIGGER IF NOT EXISTS clip_changes_update AFTER UPDATE OF id, path, root, location, relative_path, size, "
    "status, archived, media_category, favourite, seconds, metadata, camera_override ON clips BEGIN "
    STAMP("new.id", "new.rowid") " END;"
    "CREATE TRIGGER IF NOT EXISTS clip_changes_renamed AFTER UPDATE OF id ON clips WHEN old.id IS NOT new.id "
    "BEGIN " STAMP("old.id", "old.rowid") " END;"
    // A vector is written on its own (analysis, the refresher, an edit emptying it).
    "CREATE TRIGGER IF NOT EXISTS clip_changes_vector_insert AFTER INSERT ON clip_vectors "
    "WHEN new.vector IS NOT NULL BEGIN " STAMP("new.clip_id", VECTOR_ROWID) " END;"
    "CREATE TRIGGER IF NOT EXISTS clip_changes_vector_update AFTER UPDATE OF vector ON clip_vectors "
    "WHEN new.vector IS NOT old.vector BEGIN " STAMP("new.clip_id", VECTOR_ROWID) " END;";

#undef STAMP
#undef VECTOR_ROWID

bool has_column(db::Connection& db, std::string_view table, std::string_view column) {
  auto names = db.column_names(table);
  return std::find(names.begin(), names.end(), column) != names.end();
}

}  // namespace

void init(db::Connection& db) {
  // The log of figure changes alone (clip ids, without the row ids and vector writes the search
  // blocks read): made anew. Nothing holds figures from before this start.
  constexpr const char* DROP_TRIGGERS =
      "DROP TRIGGER IF EXISTS clip_changes_insert; DROP TRIGGER IF EXISTS clip_changes_delete; "
      "DROP TRIGGER IF EXISTS clip_changes_update; DROP TRIGGER IF EXISTS clip_changes_renamed; "
      "DROP TRIGGER IF EXISTS clip_changes_vector_insert; DROP TRIGGER IF EXISTS clip_changes_vector_update;";
  if (db.table_exists("clip_changes") && !has_column(db, "clip_changes", "clip_rowid")) {
    db.exec_raw(DROP_TRIGGERS);
    db.exec_raw("DROP TABLE clip_changes;");
  }
  // A log keyed by clip id first is copied into the order by row id, stamps and all.
  if (db.table_exists("clip_changes") &&
      db.scalar("SELECT 1 FROM pragma_index_info('sqlite_autoindex_clip_changes_1') WHERE seqno = 0 AND name = 'clip_id'")
          .integer() == 1) {
    db.exec_raw(DROP_TRIGGERS);
    db.exec_raw(
        "CREATE TABLE clip_changes_next (clip_id TEXT NOT NULL, clip_rowid INTEGER NOT NULL, revision INTEGER NOT NULL, "
        "PRIMARY KEY (clip_rowid, clip_id)) WITHOUT ROWID;"
        "INSERT INTO clip_changes_next(clip_id, clip_rowid, revision) SELECT clip_id, clip_rowid, revision FROM clip_changes;"
        "DROP TABLE clip_changes;"
        "ALTER TABLE clip_changes_next RENAME TO clip_changes;");
  }
  db.exec_raw(SCHEMA);
  // Stamps of removed clips stay until trimmed; past a quarter of the clips they go.
  std::int64_t logged = db.scalar("SELECT count(*) FROM clip_changes").integer();
  std::int64_t clips = db.scalar("SELECT count(*) FROM clips").integer();
  if (logged - clips > std::max<std::int64_t>(1000, clips / 4)) trim(db);
}

void trim(db::Connection& db) {
  db.run("UPDATE clip_changes_start SET revision = (SELECT value FROM catalogue_revision WHERE id = 1)");
  db.run("DELETE FROM clip_changes WHERE NOT EXISTS (SELECT 1 FROM clips WHERE clips.id = clip_changes.clip_id "
         "AND clips.rowid = clip_changes.clip_rowid)");
}

Plan plan(db::Connection& db, std::int64_t kept, std::size_t limit) {
  Plan plan;
  plan.revision = db.scalar("SELECT value FROM catalogue_revision WHERE id = 1").integer();
  if (kept < 0 || kept < db.scalar("SELECT revision FROM clip_changes_start WHERE id = 1").integer()) {
    plan.full = true;
    return plan;
  }
  if (plan.revision == kept) return plan;
  auto changed = db.prepare("SELECT clip_id, clip_rowid FROM clip_changes WHERE revision >= ? LIMIT ?");
  changed.bind_all(kept, static_cast<std::int64_t>(limit) + 1);
  std::unordered_set<std::string> ids;
  std::unordered_set<std::int64_t> rowids;
  std::size_t rows = 0;
  while (changed.step()) {
    ++rows;
    std::string id = changed.text(0);
    std::int64_t rowid = changed.integer(1);
    if (ids.insert(id).second) plan.ids.push_back(std::move(id));
    if (rowid != 0 && rowids.insert(rowid).second) plan.rowids.push_back(rowid);
  }
  if (rows > limit) {
    plan.full = true;
    plan.ids.clear();
    plan.rowids.clear();
  }
  return plan;
}

void DistinctValues::add(db::Statement& stmt) {
  std::uint32_t place;
  if (!free_.empty()) {
    place = free_.back();
    free_.pop_back();
  } else {
    place = static_cast<std::uint32_t>(keys_.size() / std::max<std::size_t>(width_, 1));
    keys_.resize(keys_.size() + width_);
  }
  for (std::size_t i = 0; i < width_; ++i) {
    int column = static_cast<int>(i) + 1;
    Key key = stmt.is_null(column) ? Key() : Key(stmt.text(column));
    const Key* kept = &*texts_.insert(std::move(key)).first;
    counts_[i][*kept] += 1;
    keys_[place * width_ + i] = kept;
  }
  clips_.set(stmt.integer(0), place);
}

void DistinctValues::remove(std::int64_t rowid) {
  const std::uint32_t place = clips_.erase(rowid);
  if (place == RowTable::NONE) return;
  for (std::size_t i = 0; i < width_; ++i) {
    auto count = counts_[i].find(*keys_[place * width_ + i]);
    if (--count->second == 0) counts_[i].erase(count);
  }
  free_.push_back(place);
}

std::vector<std::vector<std::string>> DistinctValues::values(db::Connection& db,
                                                            const std::vector<std::string>& expressions) {
  std::lock_guard guard(mutex_);
  std::string columns = "SELECT rowid";
  for (const auto& e : expressions) columns += ", CAST(" + e + " AS TEXT)";
  columns += " FROM clips WHERE archived = 0";
  bool began = !db.in_transaction();
  if (began) db.exec_raw("BEGIN");  // one snapshot for the log and the rows
  std::int64_t since = width_ == expressions.size() ? revision_ : -1;
  revision_ = -1;  // until counted: a failure part way leaves counts only a recount mends
  Plan next = plan(db, since, std::max<std::size_t>(1000, clips_.size() / 4));
  if (next.full) {
    width_ = expressions.size();
    clips_.clear();
    keys_.clear();
    free_.clear();
    texts_.clear();
    counts_.assign(width_, {});
    auto all = db.prepare(columns);
    while (all.step()) add(all);
  } else if (!next.rowids.empty()) {
    auto one = db.prepare(columns + " AND rowid = ?");
    for (std::int64_t rowid : next.rowids) {
      remove(rowid);
      one.reset();
      one.bind(1, rowid);
      if (one.step()) add(one);
    }
  }
  if (began) db.commit();
  revision_ = next.revision;
  std::vector<std::vector<std::string>> out(width_);
  for (std::size_t i = 0; i < width_; ++i)
    for (const auto& [key, n] : counts_[i]) out[i].push_back(key.value_or(std::string()));
  return out;
}

}  // namespace reelwright::clip_changes
