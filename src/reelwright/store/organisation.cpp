/*
 * Journals changes to the catalogue's rows and undoes the newest one. Rows in the scopes of an
 * action are read before and after it, `diff` pairs them by key, and `journal` stores the
 * differences with a readable summary in `history`. `undo` parses that record, checks that the
 * rows are still as the action left them, then writes the old values back in reverse order.
 * Removing a folder or source uses the same journal and archives clips instead of deleting their
 * rows. Undo and both removals hold `lock` and first check for running work. The saved browsing
 * view is also kept here, outside the journal.
 */
#include "reelwright/base/clock.hpp"
#include "reelwright/store/organisation.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>

#include "reelwright/base/errors.hpp"
#include "reelwright/store/filters.hpp"
#include "reelwright/store/lists.hpp"
#include "reelwright/store/path_rules.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright {

namespace organisation {

namespace {

// Ties a table to its SQL name and to the columns that identify one row. The keys must be unique
// per row, because `diff` indexes rows by them and `revert` uses them as its WHERE clause.
struct TableInfo {
  Table table;
  std::string_view name;
  std::span<const std::string_view> keys;
};

constexpr std::string_view ID_KEY[] = {"id"};
constexpr std::string_view LIST_CLIP_KEYS[] = {"list_id", "clip_id"};
constexpr std::string_view FOLDER_KEYS[] = {"root", "location"};
constexpr std::string_view ROOT_KEYS[] = {"root", "source_id"};
constexpr std::string_view FILE_KEYS[] = {"clip_id"};
constexpr std::string_view FOLDER_LUT_KEYS[] = {"source_id", "folder"};

// The names are also written into history records, so renaming one makes earlier records
// unreadable to `Change::from_json`. A table has to be listed here before it can be tracked or
// undone.
constexpr TableInfo TABLES[] = {
    {Table::clips, "clips", ID_KEY},
    {Table::lists, "lists", ID_KEY},
    {Table::list_clips, "list_clips", LIST_CLIP_KEYS},
    {Table::folder_labels, "folder_labels", FOLDER_KEYS},
    {Table::notes, "notes", ID_KEY},
    {Table::shoots, "shoots", ID_KEY},
    {Table::shoot_folders, "shoot_folders", FOLDER_KEYS},
    {Table::storage_sources, "storage_sources", ID_KEY},
    {Table::storage_roots, "storage_roots", ROOT_KEYS},
    {Table::storage_files, "storage_files", FILE_KEYS},
    {Table::folder_luts, "folder_luts", FOLDER_LUT_KEYS},
};

// A missing entry is a programming error, hence `logic_error` and not a message for the user.
const TableInfo& info(Table table) {
  for (const auto& t : TABLES)
    if (t.table == table) return t;
  throw std::logic_error("unknown journalled table");
}

// Identifiers are checked against the schema before they reach SQL; the quotes keep column
// names such as `text` or `seconds` from reading as keywords.
std::string identifier(std::string_view name) {
  std::string quoted(1, '"');
  quoted.append(name).push_back('"');
  return quoted;
}

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The table's real column names; only names from this list are ever put into SQL text.
std::vector<std::string> real_columns(db::Connection& db, Table table) {
  auto names = db.column_names(table_name(table));
  if (names.empty()) throw std::logic_error("journalled table is missing: " +
                                            std::string(table_name(table)));
  return names;
}

// An empty `wanted` means all real columns. A narrower choice must include the key columns, which
// `key_of` needs. It suits actions that only update rows: undoing a deletion inserts just the
// recorded columns.
std::vector<std::string> resolve_columns(db::Connection& db, Table table, const Columns& wanted) {
  auto real = real_columns(db, table);
  if (wanted.empty()) return real;
  std::vector<std::string> chosen;
  for (auto c : wanted) {
    if (std::find(real.begin(), real.end(), c) == real.end())
      throw std::logic_error("unknown column " + std::string(c) + " of " +
                             std::string(table_name(table)));
    chosen.emplace_back(c);
  }
  for (auto k : key_columns(table))
    if (std::find(chosen.begin(), chosen.end(), k) == chosen.end())
      throw std::logic_error("tracked columns must include the key " + std::string(k));
  return chosen;
}

// Turns a stored JSON value back into something that can be bound. Arrays and objects have no SQL
// counterpart and go in as compact JSON text.
db::Value to_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return nullptr;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_unsigned:
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return v.get<double>();
    case Json::value_t::string:
      return v.get<std::string>();
    default:
      return dump_compact(v);
  }
}

// Adds the key columns in the fixed order of the table's entry, so the same row gives the same
// text when `diff` dumps its key.
Json key_of(Table table, const RowData& row) {
  Json key = Json::object();
  for (auto k : key_columns(table)) {
    if (!row.contains(k)) throw std::logic_error("row without its key column " + std::string(k));
    key[std::string(k)] = row[std::string(k)];
  }
  return key;
}

// "k1"=? AND "k2"=? over the table's key columns, with the values in the same order.
std::string key_condition(Table table) {
  std::string sql;
  for (auto k : key_columns(table)) {
    if (!sql.empty()) sql += " AND ";
    sql += identifier(k) + "=?";
  }
  return sql;
}


}  // namespace

std::string_view table_name(Table table) { return info(table).name; }

std::optional<Table> table_named(std::string_view name) {
  for (const auto& t : TABLES)
    if (t.name == name) return t.table;
  return std::nullopt;
}

std::span<const std::string_view> key_columns(Table table) { return info(table).keys; }

// A created row has a null `before` and a deleted row a null `after`; `revert` chooses its
// statement by this.
Json Change::to_json() const {
  return Json{{"table", table_name(table)}, {"key", key}, {"before", before}, {"after", after}};
}

// Reads back what `to_json` wrote, returning nothing when the shape is wrong. Column names inside
// the rows are not compared with the schema here; `check` does that before they reach SQL.
std::optional<Change> Change::from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json& name = validation::member(value, "table");
  if (!name.is_string()) return std::nullopt;
  auto table = table_named(name.get<std::string>());
  if (!table) return std::nullopt;
  const Json& key = validation::member(value, "key");
  auto keys = key_columns(*table);
  // Equal size plus the presence of each key column means exactly the key columns. A `list_clips`
  // key must hold `list_id` and `clip_id` and nothing else.
  if (!key.is_object() || key.size() != keys.size()) return std::nullopt;
  for (auto k : keys)
    if (!key.contains(k)) return std::nullopt;
  const Json& before = validation::member(value, "before");
  const Json& after = validation::member(value, "after");
  for (const Json* row : {&before, &after})
    if (!row->is_null() && !row->is_object()) return std::nullopt;
  // With neither state there is nothing to restore or delete.
  if (before.is_null() && after.is_null()) return std::nullopt;
  return Change{*table, key, before, after};
}

// Reads the matching rows as JSON objects, with the chosen columns or all of them. Ordering by the
// key makes the order of the recorded changes repeatable.
std::vector<RowData> rows(db::Connection& db, Table table, const Where& where,
                          const Columns& columns) {
  auto names = resolve_columns(db, table, columns);
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) sql += ',';
    sql += identifier(names[i]);
  }
  sql += " FROM " + identifier(table_name(table));
  if (!where.sql().empty()) sql += " WHERE " + where.sql();
  sql += " ORDER BY ";
  bool first = true;
  for (auto k : key_columns(table)) {
    if (!first) sql += ',';
    sql += identifier(k);
    first = false;
  }
  auto statement = db.prepare(sql);
  int index = 1;
  for (const auto& p : where.params()) statement.bind(index++, p);
  std::vector<RowData> result;
  while (statement.step()) {
    RowData row = Json::object();
    for (std::size_t i = 0; i < names.size(); ++i)
      row[names[i]] = statement.value(static_cast<int>(i)).json();
    result.push_back(std::move(row));
  }
  return result;
}

std::vector<RowData> rows(db::Connection& db, std::string_view table, const Where& where,
                          const Columns& columns) {
  auto t = table_named(table);
  if (!t) throw InvalidValue("Unsupported organisation table");
  return rows(db, *t, where, columns);
}

// Compares two snapshots of one scope. A key found only in `before` is a deletion, one found only
// in `after` a creation, and one in both with different values an update; equal rows give nothing.
// With rows a and b before, and b altered and c after, the result is a deleted, b updated, c
// created.
std::vector<Change> diff(Table table, const std::vector<RowData>& before,
                         const std::vector<RowData>& after) {
  // Holds pointers into `after`, which outlives the map.
  std::map<std::string, const RowData*> after_by_key;
  for (const auto& row : after) after_by_key[dump_compact(key_of(table, row))] = &row;
  std::vector<Change> changes;
  std::map<std::string, bool> seen;
  for (const auto& row : before) {
    Json key = key_of(table, row);
    std::string k = dump_compact(key);
    seen[k] = true;
    auto it = after_by_key.find(k);
    if (it == after_by_key.end()) {
      changes.push_back({table, key, row, nullptr});
    } else if (*it->second != row) {
      changes.push_back({table, key, row, *it->second});
    }
  }
  for (const auto& row : after) {
    Json key = key_of(table, row);
    if (!seen.count(dump_compact(key))) changes.push_back({table, key, nullptr, row});
  }
  return changes;
}

namespace {

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string member_text(const Json& row, const char* key) {
  const Json& v = validation::member(row, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Flags come back from SQLite as numbers; a missing, null or non-numeric value counts as not set.
bool flag_set(const Json& row, const char* key) {
  const Json& v = validation::member(row, key);
  return v.is_number() && v.get<double>() != 0;
}

// "clip.mp4" for one clip, "3 clips" for more.
std::string clips_named(db::Connection& db, const std::vector<const Change*>& changes) {
  if (changes.size() == 1) {
    // The file name is looked up in the table because the change may have been recorded without
    // that column.
    auto row = db.one("SELECT filename FROM clips WHERE id = ?", member_text(changes[0]->key, "id"));
    if (row) return (*row)[0].text();
  }
  return counted(changes.size(), "clip", "clips");
}

}  // namespace

// Builds the history line from the label and the changed rows. The labels compared here must match
// the text passed to `track` exactly; an unknown label, or one whose expected rows are absent,
// falls through to the label itself. Names looked up in the database are read after the action has
// run, so a row that has gone gets a general wording.
std::string describe(db::Connection& db, std::string_view label, const std::vector<Change>& changes) {
  std::vector<const Change*> clips, memberships, lists, notes, labels, sources;
  for (const auto& c : changes) {
    // Rows that ended as they began must not count: the numbers in the summary should agree with
    // what `journal` stores.
    if (c.before == c.after) continue;
    if (c.table == Table::clips) clips.push_back(&c);
    if (c.table == Table::list_clips) memberships.push_back(&c);
    if (c.table == Table::lists) lists.push_back(&c);
    if (c.table == Table::notes) notes.push_back(&c);
    if (c.table == Table::folder_labels) labels.push_back(&c);
    if (c.table == Table::storage_sources) sources.push_back(&c);
  }
  // Stands in when no list changed, so the `is_object` tests below fail without a separate check
  // for an empty vector.
  const Json none;
  const Json& list_before = lists.empty() ? none : lists[0]->before;
  const Json& list_after = lists.empty() ? none : lists[0]->after;
  if (label == "Change list membership" && !memberships.empty()) {
    std::size_t added = 0, removed = 0;
    for (const auto* c : memberships) {
      if (c->before.is_null()) ++added;
      else if (c->after.is_null()) ++removed;
    }
    std::string list_id = member_text(memberships[0]->key, "list_id");
    auto row = db.one("SELECT name FROM lists WHERE id = ?", list_id);
    std::string name = row ? (*row)[0].text() : std::string("a list");
    // Three added clips give "Added 3 clips to Dailies" for a list named Dailies. Two added and
    // one removed give "Added 2 and removed 1 clip in Dailies".
    if (added && !removed) return "Added " + counted(added, "clip", "clips") + " to " + name;
    if (removed && !added) return "Removed " + counted(removed, "clip", "clips") + " from " + name;
    return "Added " + std::to_string(added) + " and removed " + counted(removed, "clip", "clips") + " in " + name;
  }
  if (label == "Change stock select" && !clips.empty()) {
    bool marked = flag_set(clips[0]->after, "favourite");
    return (marked ? "Marked " : "Unmarked ") + clips_named(db, clips) + " as stock select";
  }
  if (label == "Edit clip description" && !clips.empty()) return "Edited the description of " + clips_named(db, clips);
  if (label == "Change video category" && !clips.empty()) {
    std::string category = member_text(clips[0]->after, "media_category");
    // An empty stored category means that the suggested one applies again.
    return "Set the category of " + clips_named(db, clips) + (category.empty() ? std::string(" back to the suggestion") : " to " + category);
  }
  if (label == "Remove folder from catalogue" && !clips.empty())
    return "Removed " + clips_named(db, clips) + " from the catalogue";
  if ((label == "Create list" || label == "Create smart list") && list_after.is_object())
    return "Created " + std::string(label == "Create list" ? "list " : "smart list ") + member_text(list_after, "name");
  if (label == "Rename list" && list_before.is_object() && list_after.is_object())
    return "Renamed " + member_text(list_before, "name") + " to " + member_text(list_after, "name");
  if (label == "Edit smart list" && list_after.is_object()) return "Edited smart list " + member_text(list_after, "name");
  if ((label == "Add clip note" || label == "Delete clip note") && !notes.empty()) {
    const Json& note = label == "Add clip note" ? notes[0]->after : notes[0]->before;
    auto row = db.one("SELECT filename FROM clips WHERE id = ?", member_text(note, "clip_id"));
    std::string clip = row ? (*row)[0].text() : std::string("a clip");
    return label == "Add clip note" ? "Added a note to " + clip : "Deleted a note from " + clip;
  }
  if (label == "Edit folder description" && !labels.empty() && labels[0]->after.is_object())
    return "Labelled folder " + member_text(labels[0]->after, "location") + " as " + member_text(labels[0]->after, "name");
  if (label == "Rename source" && !sources.empty() && sources[0]->before.is_object() && sources[0]->after.is_object())
    return "Renamed " + member_text(sources[0]->before, "name") + " to " + member_text(sources[0]->after, "name");
  if (label == "Delete list" && list_before.is_object())
    return "Deleted list " + member_text(list_before, "name") +
           (memberships.empty() ? std::string() : " (" + counted(memberships.size(), "clip", "clips") + ")");
  return std::string(label);
}

// Can run at each start, since the column is added only when absent. The `history` table must
// already exist. Rows from before the column get an empty summary, which `history()` replaces with
// the label.
void init_history(db::Connection& db) {
  auto names = db.column_names("history");
  if (std::find(names.begin(), names.end(), "summary") == names.end())
    db.run("ALTER TABLE history ADD COLUMN summary TEXT NOT NULL DEFAULT ''");
}

// Stores one action as a single row and returns its id, or nothing when no row really changed, so
// an action without effect leaves no undo step.
std::optional<std::int64_t> journal(db::Connection& db, std::string_view label,
                                    const std::vector<Change>& changes) {
  Json stored = Json::array();
  for (const auto& c : changes)
    if (c.before != c.after) stored.push_back(c.to_json());
  if (stored.empty()) return std::nullopt;
  db.run("INSERT INTO history(label, created, changes, summary) VALUES(?, ?, ?, ?)", label, now_seconds(),
         dump_compact(stored), describe(db, label, changes));
  std::int64_t id = db.last_insert_rowid();
  // Trimming follows the insert, so the new entry counts towards the limit and the oldest ones
  // drop out.
  db.run("DELETE FROM history WHERE id NOT IN (SELECT id FROM history ORDER BY id DESC LIMIT ?)",
         HISTORY_LIMIT);
  return id;
}

// Tells `undo` which idle check applies. Creating or deleting a clip row, or recording a column
// outside `METADATA_COLUMNS`, makes the answer false; changes to other tables do not affect it.
// The recorded columns decide, including those whose value stayed the same.
bool metadata_only(const std::vector<Change>& changes) {
  for (const auto& c : changes) {
    if (c.table != Table::clips) continue;
    if (!c.before.is_object() || !c.after.is_object()) return false;
    for (const Json* row : {&c.before, &c.after})
      for (const auto& [column, _] : row->items())
        if (!contains(METADATA_COLUMNS, column)) return false;
  }
  return true;
}

namespace detail {

// An immediate transaction takes SQLite's write lock at once, so no other connection can write
// between the two snapshots and have its change journalled as part of this action.
void begin_tracking(db::Connection& db) { db.begin_immediate(); }

std::vector<std::vector<RowData>> snapshot(db::Connection& db, const std::vector<Scope>& scopes) {
  std::vector<std::vector<RowData>> result;
  for (const auto& s : scopes) result.push_back(rows(db, s.table, s.where, s.columns));
  return result;
}

// Reads the scopes again and journals the differences. `before` must come from `snapshot` with the
// same scopes in the same order, because the two are paired by index. A scope's condition must
// still match its rows after the action; a row that stops matching would be recorded as deleted.
std::optional<std::int64_t> finish_tracking(db::Connection& db, std::string_view label,
                                            const std::vector<Scope>& scopes,
                                            const std::vector<std::vector<RowData>>& before) {
  auto after = snapshot(db, scopes);
  std::vector<Change> changes;
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    auto d = diff(scopes[i].table, before[i], after[i]);
    changes.insert(changes.end(), d.begin(), d.end());
  }
  return journal(db, label, changes);
}

}  // namespace detail

namespace {

// Reverts one checked change. Column names come from the stored record, so each is first
// matched against the table's real columns (done by the caller through `check`).
void revert(db::Connection& db, const Change& c) {
  std::string table = identifier(table_name(c.table));
  auto keys = key_columns(c.table);
  auto bind_key = [&](db::Statement& s, int index) {
    for (auto k : keys) s.bind(index++, to_value(c.key[std::string(k)]));
  };
  // The action created the row, so undoing deletes it.
  if (c.before.is_null()) {
    auto s = db.prepare("DELETE FROM " + table + " WHERE " + key_condition(c.table));
    bind_key(s, 1);
    while (s.step()) {
    }
  } else if (c.after.is_null()) {
    std::string names, marks;
    // The names and the values below come from two passes over the same object, which keeps
    // columns and placeholders in step.
    for (const auto& [column, _] : c.before.items()) {
      if (!names.empty()) names += ',';
      names += identifier(column);
      marks += marks.empty() ? "?" : ",?";
    }
    auto s = db.prepare("INSERT INTO " + table + "(" + names + ") VALUES(" + marks + ")");
    int index = 1;
    for (const auto& [_, value] : c.before.items()) s.bind(index++, to_value(value));
    while (s.step()) {
    }
  } else {
    std::string sets;
    std::vector<db::Value> values;
    for (const auto& [column, value] : c.before.items()) {
      // Key columns identify the row in the WHERE clause and are not rewritten.
      if (contains(keys, column)) continue;
      if (!sets.empty()) sets += ',';
      sets.append(identifier(column)).append("=?");
      values.push_back(to_value(value));
    }
    // A record holding nothing but key columns has no value to restore, and an UPDATE without
    // assignments is not valid SQL.
    if (sets.empty()) return;
    auto s = db.prepare("UPDATE " + table + " SET " + sets + " WHERE " + key_condition(c.table));
    int index = 1;
    for (const auto& v : values) s.bind(index++, v);
    // The key follows the assignments: with two restored columns, `index` is 3 here.
    bind_key(s, index);
    while (s.step()) {
    }
  }
}

constexpr const char* INVALID_RECORD = "Invalid undo record";
constexpr const char* CHANGED_SINCE = "This item changed since the action; it cannot be undone safely";

// Checks that the change names only real columns and that the row is still as the action
// left it.
void check(db::Connection& db, const Change& c) {
  auto real = real_columns(db, c.table);
  // Both states are checked, since `before` supplies column names to `revert` and `after` supplies
  // them to the SELECT below.
  for (const Json* row : {&c.before, &c.after}) {
    if (row->is_null()) continue;
    for (const auto& [column, _] : row->items())
      if (std::find(real.begin(), real.end(), column) == real.end())
        throw InvalidValue(INVALID_RECORD);
  }
  std::string names;
  for (auto k : key_columns(c.table)) {
    if (!names.empty()) names += ',';
    names += identifier(k);
  }
  // The recorded columns follow the key columns in the SELECT. Columns that were not recorded are
  // not compared, so a later edit to one of them does not block the undo.
  if (c.after.is_object())
    for (const auto& [column, _] : c.after.items()) names.append(",").append(identifier(column));
  auto s = db.prepare("SELECT " + names + " FROM " + identifier(table_name(c.table)) + " WHERE " +
                      key_condition(c.table));
  int index = 1;
  for (auto k : key_columns(c.table)) s.bind(index++, to_value(c.key[std::string(k)]));
  bool exists = s.step();
  // The action deleted this row. If the key exists again, inserting the old row would collide with
  // it.
  if (c.after.is_null()) {
    if (exists) throw InvalidValue(CHANGED_SINCE);
    return;
  }
  if (!exists) throw InvalidValue(CHANGED_SINCE);
  // Skips the key columns at the front: for `list_clips`, with two keys, the comparison starts at
  // column 2.
  int column = static_cast<int>(key_columns(c.table).size());
  for (const auto& [_, expected] : c.after.items())
    if (s.value(column++).json() != expected) throw InvalidValue(CHANGED_SINCE);
}

// A list name given back by undoing (a deleted or renamed list) may have been taken by
// another list since; the unique name key would otherwise fail the write.
void check_list_name(db::Connection& db, const Change& c) {
  if (c.table != Table::lists || !c.before.is_object() || !c.before.contains("name_key")) return;
  // The action left the name key alone, so the list still holds it and undoing cannot cause a
  // clash.
  if (c.after.is_object() && c.after.value("name_key", Json()) == c.before["name_key"]) return;
  if (db.one("SELECT 1 FROM lists WHERE name_key=? AND id<>?", to_value(c.before["name_key"]),
             to_value(c.key["id"])))
    throw InvalidValue(LIST_NAME_TAKEN);
}

}  // namespace

}  // namespace organisation

using organisation::Change;

Json OrganisationFeatures::history() {
  auto db = connect();
  Json entries = Json::array();
  for (const auto& row : db.query("SELECT id, label, created, summary FROM history ORDER BY id DESC LIMIT ?",
                                  organisation::HISTORY_LIMIT)) {
    std::string summary = row["summary"].text();
    entries.push_back(Json{{"id", row["id"].integer()},
                           {"label", row["label"].text()},
                           {"created", row["created"].real()},
                           {"summary", summary.empty() ? row["label"].text() : summary}});
  }
  return entries;
}

// Takes `lock` although callers such as `undo` already hold it on the same thread, so `lock` has
// to be a recursive mutex. A worker counts until it is joined or detached, even if its function
// has returned.
bool OrganisationFeatures::workers_alive() {
  std::lock_guard guard(lock);
  return worker.joinable() || maintenance_worker_alive();
}

// The stricter of the two checks: a paused scan or one waiting for review also blocks, although no
// thread may be running for it. It throws and does not wait.
void OrganisationFeatures::idle_for_organisation() {
  std::string state;
  {
    std::lock_guard guard(lock);
    state = job.value("state", "");
  }
  if (workers_alive() || state == "paused" || state == "review")
    throw RuntimeFailure(
        "Finish or end the current scan and library check before changing folder links or "
        "undoing changes");
}

// Edits confined to clip metadata may go ahead while a scan is paused or in review; only live
// workers block them.
void OrganisationFeatures::idle_for_metadata() {
  if (workers_alive())
    throw RuntimeFailure("Pause the current build or library check before making this change");
}

// Undoes the newest action and returns its label. The caller names the entry it means, so a
// request made from an outdated list is refused instead of undoing something else. The entry is
// removed afterwards, which makes the one before it the next to undo.
std::string OrganisationFeatures::undo(const Json& history_id) {
  auto id = validation::required<InvalidValue>(validation::whole(history_id),
                                               "Choose an undo action");
  std::lock_guard guard(lock);
  auto db = connect();
  // The transaction starts before the newest entry is read, so another connection cannot add an
  // action between this check and the writes.
  db.begin_immediate();
  auto newest = db.one("SELECT id, label, changes FROM history ORDER BY id DESC LIMIT 1");
  if (!newest || newest->operator[]("id").integer() != id)
    throw InvalidValue("Undo the most recent action first");

  Json stored = (*newest)["changes"].parse_json();
  if (!stored.is_array()) throw InvalidValue(organisation::INVALID_RECORD);
  std::vector<Change> changes;
  for (const auto& value : stored) {
    auto change = Change::from_json(value);
    if (!change) throw InvalidValue(organisation::INVALID_RECORD);
    changes.push_back(std::move(*change));
  }
  if (organisation::metadata_only(changes))
    idle_for_metadata();
  else
    idle_for_organisation();

  // All changes are checked before the first is reverted, so a conflict in the last one is found
  // while nothing has been written.
  for (const auto& c : changes) {
    organisation::check(db, c);
    organisation::check_list_name(db, c);
  }
  // Reverse order matters across tables: deleting a list records its memberships first and the
  // list last, so the list is back before the memberships that refer to it.
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) organisation::revert(db, *it);
  db.run("DELETE FROM history WHERE id=?", id);
  return (*newest)["label"].text();
}

namespace {

// A new text member must be added here and to the accepted keys in `save_view_state`. Missing
// there, it is refused; missing here, it would be stored without the text check.
constexpr std::string_view VIEW_TEXT_MEMBERS[] = {"query", "folder", "root",  "list",
                                                  "clip",  "hover",  "kind",  "status",
                                                  "search_mode", "sort"};
constexpr std::int64_t VIEW_POSITION_MAX = 100000000;

}  // namespace

// A stored value that is not an object reads as an empty view.
Json OrganisationFeatures::view_state() {
  auto db = connect();
  Json saved = db.scalar("SELECT value FROM settings WHERE key='view_state'").parse_json();
  return saved.is_object() ? saved : Json::object();
}

// Replaces the whole saved view and does not merge: a member left out of `value` is gone
// afterwards. Every member is optional, but unknown ones are refused.
void OrganisationFeatures::save_view_state(const Json& value) {
  constexpr const char* INVALID_VIEW = "Invalid saved view";
  if (!validation::only_keys(value, {"query", "folder", "root", "list", "clip", "hover", "kind",
                                     "status", "search_mode", "sort", "offset", "scroll",
                                     "favourite", "filters"}))
    throw InvalidValue(INVALID_VIEW);
  for (auto name : VIEW_TEXT_MEMBERS)
    if (value.contains(name) && !validation::text(value[std::string(name)], 1000))
      throw InvalidValue(INVALID_VIEW);
  for (const char* name : {"offset", "scroll"})
    if (value.contains(name) && !validation::whole(value[name], 0, VIEW_POSITION_MAX))
      throw InvalidValue("Invalid saved position");
  if (value.contains("favourite") && !validation::boolean(value["favourite"]))
    throw InvalidValue("Invalid saved selection");
  Json saved = value;
  // Technical filters are stored in the cleaned form that browsing validates.
  saved["filters"] = filters::validate(value.contains("filters") ? value["filters"] : Json::object());
  auto db = connect();
  db.run("INSERT INTO settings(key, value) VALUES('view_state', ?) "
         "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
         dump_compact(saved));
}

}  // namespace reelwright

namespace reelwright {

namespace {

using organisation::Scope;
using organisation::Table;
using organisation::Where;

// The root key of a root text: its recorded alias on the source when there is one.
std::string root_key(const Json& aliases, const std::string& root) {
  const Json& alias = validation::member(aliases, root);
  return alias.is_string() ? alias.get<std::string>() : storage::path_key(root);
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace

// Groups by source as well as by path, so the same root and location on two drives gives two
// entries. Clips without a `storage_files` row are left out by the join.
Json OrganisationFeatures::linked_folders() {
  auto db = connect();
  Json folders = Json::array();
  for (const auto& row : db.query(
           "SELECT c.root, c.location, f.source_id, s.name, count(*) AS count, sum(c.size) AS bytes "
           "FROM clips c JOIN storage_files f ON f.clip_id=c.id "
           "JOIN storage_sources s ON s.id=f.source_id WHERE c.archived=0 "
           "GROUP BY f.source_id, c.root, c.location ORDER BY s.name, c.root, c.location"))
    folders.push_back(Json{{"root", row["root"].text()},
                           {"location", row["location"].text()},
                           {"source_id", row["source_id"].text()},
                           {"source_name", row["name"].text()},
                           {"count", row["count"].integer()},
                           {"bytes", row["bytes"].integer()}});
  return folders;
}

// Archives the visible clips of a folder and returns how many. A null `location` takes the whole
// root, while an empty string is a location of its own. An empty or null `source_id` means that
// any source matches, provided the path belongs to no more than one.
std::int64_t OrganisationFeatures::remove_folder(const Json& root, const Json& location,
                                                 const Json& source_id) {
  constexpr const char* CHOOSE = "Choose a linked folder";
  if (!root.is_string() || root.get_ref<const std::string&>().empty()) throw InvalidValue(CHOOSE);
  if (!location.is_null() && !location.is_string()) throw InvalidValue(CHOOSE);
  if (!source_id.is_null() && !source_id.is_string()) throw InvalidValue(CHOOSE);
  const std::string root_text = root.get<std::string>();
  const std::string source = text_of(source_id);
  const bool whole_root = location.is_null();

  std::lock_guard guard(lock);
  Json aliases = Json::object();
  if (!source.empty()) {
    auto row = connect().one("SELECT root_aliases FROM storage_sources WHERE id=?", source);
    if (!row) throw NotFound("Source not found");
    aliases = (*row)["root_aliases"].parse_json(Json::object());
  }
  const std::string key = root_key(aliases, root_text);
  // Removing the whole root whose scan is waiting for review ends that review, so the idle check,
  // which would refuse in this state, is skipped. If a source is given, it must be the job's
  // source as well.
  const bool current_review = whole_root && job.value("state", "") == "review" &&
                              root_key(aliases, text_of(validation::member(job, "root"))) == key &&
                              (source.empty() || text_of(validation::member(job, "source_id")) == source);
  if (!current_review) idle_for_organisation();

  std::int64_t removed = 0;
  {
    auto db = connect();
    db.begin_immediate();
    // Root keys follow path rules that SQL cannot express; match the distinct root texts here.
    Json roots = Json::array();
    for (const auto& row : db.query("SELECT DISTINCT root FROM clips WHERE archived=0"))
      if (root_key(aliases, row[0].text()) == key) roots.push_back(row[0].text());
    // Passed as one JSON parameter and unpacked by `json_each`, so the SQL stays the same however
    // many roots match.
    const std::string roots_json = dump_compact(roots);
    // Without a source the path alone must be unambiguous, or clips of another drive would be
    // archived too.
    if (source.empty() &&
        db.scalar("SELECT count(DISTINCT f.source_id) FROM clips c JOIN storage_files f ON f.clip_id=c.id "
                  "WHERE c.archived=0 AND c.root IN (SELECT value FROM json_each(?))",
                  roots_json)
                .integer() > 1)
      throw InvalidValue("This path belongs to several drives. Choose the source in Linked folders.");
    Json ids = Json::array();
    // `whole_root` bound as true switches off the location test, and an empty source switches off
    // the source test.
    for (const auto& row : db.query(
             "SELECT c.id FROM clips c WHERE c.archived=0 AND c.root IN (SELECT value FROM json_each(?)) "
             "AND (? OR c.location=?) AND (?='' OR EXISTS (SELECT 1 FROM storage_files f "
             "WHERE f.clip_id=c.id AND f.source_id=?))",
             roots_json, whole_root, text_of(location), source, source))
      ids.push_back(row[0].text());
    if (ids.empty()) throw InvalidValue("This folder is no longer linked");
    // The scan's working rows are cleared outside `track`, so undoing the removal brings the clips
    // back but not the review.
    if (current_review) {
      for (const char* sql : {"DELETE FROM scan_tasks", "DELETE FROM scan_queue", "DELETE FROM scan_folders",
                              "DELETE FROM scan_assets",
                              "DELETE FROM settings WHERE key IN ('pipeline_run', 'last_performance_report')"})
        db.run(sql);
      db.run("INSERT INTO settings(key, value) VALUES('job', ?) "
             "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
             dump_compact(Json{{"state", "idle"}}));
    }
    // The scope names the clips by id, because a condition on `archived=0` would stop matching
    // after the update and the diff would show deletions. Recording only `id` and `archived` means
    // that undo neither checks nor overwrites other columns.
    organisation::track(db, "Remove folder from catalogue",
                        Scope{Table::clips, Where("id IN (SELECT value FROM json_each(?))", dump_compact(ids)),
                              {"id", "archived"}},
                        [&](db::Connection& c) {
                          c.run("UPDATE clips SET archived=1 WHERE id IN (SELECT value FROM json_each(?))",
                                dump_compact(ids));
                        });
    removed = static_cast<std::int64_t>(ids.size());
  }
  // The job in memory is reset after the database block has ended, so an exception in that block
  // leaves it unchanged.
  if (current_review) {
    job = Json{{"state", "idle"}};
    if (worker.joinable()) worker.detach();
    pause_event.clear();
    init_pipeline();
  }
  return removed;
}

// Archives the source's visible clips and deletes its file, root and source rows. The count
// returned covers clips that were visible, not those archived earlier.
Json OrganisationFeatures::remove_source(const Json& source_id) {
  auto id = validation::text(source_id, 40);
  if (!id || id->empty()) throw InvalidValue("Choose a drive or folder source");

  std::lock_guard guard(lock);
  auto db = connect();
  db.begin_immediate();
  auto source = db.one("SELECT name FROM storage_sources WHERE id=?", *id);
  if (!source) throw NotFound("Source not found");
  bool registered = db.one("SELECT 1 FROM storage_files WHERE source_id=? LIMIT 1", *id).has_value();
  // A source with no registered files that is not the current job's source can be removed while
  // other work is running.
  if (registered || text_of(validation::member(job, "source_id")) == *id) idle_for_organisation();
  // The ids are fixed before anything changes: once the `storage_files` rows are gone, the join
  // could no longer find these clips.
  Json visible = Json::array();
  for (const auto& row : db.query("SELECT c.id FROM clips c JOIN storage_files f ON f.clip_id=c.id "
                                  "WHERE f.source_id=? AND c.archived=0",
                                  *id))
    visible.push_back(row[0].text());
  const std::string visible_json = dump_compact(visible);

  // Children before parents, so that undoing re-creates the source before what hangs on it.
  std::vector<Scope> scopes = {
      {Table::clips, Where("id IN (SELECT value FROM json_each(?))", visible_json), {"id", "archived"}},
      {Table::storage_files, Where("source_id=?", *id)},
      {Table::storage_roots, Where("source_id=?", *id)},
  };
  // The table may be absent, and reading its columns would then throw. No statement below deletes
  // from it, so this scope records whatever disappears along with the source row.
  if (db.table_exists("folder_luts")) scopes.push_back({Table::folder_luts, Where("source_id=?", *id)});
  scopes.push_back({Table::storage_sources, Where("id=?", *id)});
  organisation::track(db, "Remove source from catalogue", scopes, [&](db::Connection& c) {
    c.run("UPDATE clips SET archived=1 WHERE id IN (SELECT value FROM json_each(?))", visible_json);
    c.run("DELETE FROM storage_files WHERE source_id=?", *id);
    c.run("DELETE FROM storage_roots WHERE source_id=?", *id);
    c.run("DELETE FROM storage_sources WHERE id=?", *id);
  });
  // A storage view left on the removed source would open on nothing: back to the home view.
  Json view = db.scalar("SELECT value FROM storage_preferences WHERE key='view'").parse_json();
  // This reset is not tracked: undoing brings the source back, but the view stays on home.
  if (view.is_object() && view.contains("source") && view["source"] == *id)
    db.run("UPDATE storage_preferences SET value=? WHERE key='view'",
           dump_compact(Json{{"mode", "home"}, {"source", ""}, {"folder", ""}, {"scope", "all"}}));
  return Json{{"removed", visible.size()}, {"source", (*source)["name"].text()}};
}

}  // namespace reelwright
