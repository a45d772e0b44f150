#pragma once
// The organisation journal: every organising change records the exact rows it changed,
// before and after, inside the same transaction, so that the newest action can be undone
// while nothing it touched has changed since.
//
// Only the tables of `Table` can be journalled. Table and column names always come from the
// fixed lists of this unit or are checked against the table's real columns, and conditions
// are string literals of the calling code with bound values, so nothing that reaches the SQL
// text can come from input or from a stored journal entry.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reelwright/store/catalogue_core.hpp"

namespace reelwright {

namespace organisation {

enum class Table {
  clips,
  lists,
  list_clips,
  folder_labels,
  notes,
  shoots,
  shoot_folders,
  storage_sources,
  storage_roots,
  storage_files,
  folder_luts,
};

std::string_view table_name(Table table);
// The journalled table of that name, or nothing for any other name.
std::optional<Table> table_named(std::string_view name);
// The columns that identify a row of the table, in their fixed order.
std::span<const std::string_view> key_columns(Table table);

// A row condition: SQL text that must be a literal of the calling code (the constructor only
// takes character arrays), with its `?` values bound. The empty condition selects all rows.
class Where {
 public:
  Where() = default;
  template <std::size_t N, class... A>
  Where(const char (&sql)[N], const A&... params) : sql_(sql, N - 1), params_{db::Value(params)...} {}
  const std::string& sql() const { return sql_; }
  const std::vector<db::Value>& params() const { return params_; }

 private:
  std::string sql_;
  std::vector<db::Value> params_;
};

// Tracked columns; empty means every column of the table. The key columns must be among them.
using Columns = std::vector<std::string_view>;

// A row as a JSON object of its tracked columns, in the order of the column list.
using RowData = Json;

// One changed row: `before` is null when the action created the row, `after` is null when
// it deleted it.
struct Change {
  Table table;
  Json key;  // every key column of `table` to its value
  Json before;
  Json after;

  Json to_json() const;
  // Reads a stored change; nothing when it is not a well-formed change of a journalled table
  // whose key holds exactly that table's key columns.
  static std::optional<Change> from_json(const Json& value);
};

// The rows of a journalled table that meet `where`, with the `columns` (default: all).
// A column list that names an unknown column or leaves out a key column is a programming
// error (std::logic_error).
std::vector<RowData> rows(db::Connection& db, Table table, const Where& where = {},
                          const Columns& columns = {});

// Same as above for a table named at run time; any table that is not journalled fails with
// "Unsupported organisation table".
std::vector<RowData> rows(db::Connection& db, std::string_view table, const Where& where = {},
                          const Columns& columns = {});

// One change per key whose rows differ between the two lists of the same table, matched by
// key. Order: changed and deleted rows in the order of `before`, then created rows in the
// order of `after`.
std::vector<Change> diff(Table table, const std::vector<RowData>& before,
                         const std::vector<RowData>& after);

// Stores one entry with the changes whose `before` and `after` differ, in the given order, and
// keeps only the newest HISTORY_LIMIT entries. Writes nothing when no change is effective.
// Returns the new entry's id, or nothing when none was written.
inline constexpr int HISTORY_LIMIT = 100;
// What an entry changed, in words for the history ("Added 3 clips to Hero shots"); the label
// itself for actions without a more telling form. Stored beside the label when journalled.
std::string describe(db::Connection& db, std::string_view label, const std::vector<Change>& changes);
// Adds the `summary` column to a history table made before entries carried one.
void init_history(db::Connection& db);
std::optional<std::int64_t> journal(db::Connection& db, std::string_view label,
                                    const std::vector<Change>& changes);

// What one tracked action may change: rows of one table selected by a condition. The
// condition must select the same rows before and after the action, apart from the rows the
// action itself creates or deletes (track by key, not by a column the action changes).
struct Scope {
  Table table;
  Where where;
  Columns columns;
};

namespace detail {
void begin_tracking(db::Connection& db);
std::vector<std::vector<RowData>> snapshot(db::Connection& db, const std::vector<Scope>& scopes);
std::optional<std::int64_t> finish_tracking(db::Connection& db, std::string_view label,
                                            const std::vector<Scope>& scopes,
                                            const std::vector<std::vector<RowData>>& before);
}  // namespace detail

// Runs `action(db)` as one journalled action: opens the write transaction at once (so no other
// writer can change the rows between the first read and the change), reads the scopes' rows,
// runs the action, reads them again and journals the differences under `label`, the changes
// of each scope in the order of `scopes`. When the action fails, the transaction is rolled
// back (nothing is written and nothing journalled) and the error passes on. Returns the
// journal entry's id, or nothing when the action changed nothing.
template <class Action>
std::optional<std::int64_t> track(db::Connection& db, std::string_view label,
                                  const std::vector<Scope>& scopes, Action&& action) {
  detail::begin_tracking(db);
  try {
    auto before = detail::snapshot(db, scopes);
    action(db);
    return detail::finish_tracking(db, label, scopes, before);
  } catch (...) {
    db.rollback();
    throw;
  }
}

template <class Action>
std::optional<std::int64_t> track(db::Connection& db, std::string_view label, Scope scope,
                                  Action&& action) {
  return track(db, label, std::vector<Scope>{std::move(scope)}, std::forward<Action>(action));
}

// Clip columns whose changes an undo may revert while a scan is only paused or in review.
inline constexpr std::string_view METADATA_COLUMNS[] = {
    "id",              "favourite",       "overrides",       "preview_lut",
    "media_category",  "camera_override", "category_manual", "preview_lut_manual"};

// True when every change on `clips` has both rows and they hold only metadata columns.
bool metadata_only(const std::vector<Change>& changes);

}  // namespace organisation

class OrganisationFeatures : public virtual CatalogueCore {
 public:
  // The newest journal entries, newest first: `id`, `label`, `created`.
  Json history();
  // Undoes the newest entry, which must be `history_id`; returns its label.
  std::string undo(const Json& history_id);

  // Refuse while a scan or library check runs, or a scan is paused or in review.
  void idle_for_organisation();
  // Refuse while a scan or library check runs.
  void idle_for_metadata();

  // Folders with visible clips, one per source, root and location: `root`, `location`,
  // `source_id`, `source_name`, `count`, `bytes`; ordered by source name, root, location.
  Json linked_folders();
  // Archives the visible clips of a linked folder (the whole root when `location` is null);
  // returns how many. Removing the folder of the scan under review also ends that scan.
  std::int64_t remove_folder(const Json& root, const Json& location, const Json& source_id);
  // Archives the clips of a storage source and removes its registry rows; returns `removed`
  // and `source` (its name).
  Json remove_source(const Json& source_id);

  // The saved browse view, or an empty object.
  Json view_state();
  void save_view_state(const Json& value);

 protected:
  // Whether the scan worker or the library check worker is running; read under `lock`.
  bool workers_alive();
};

}  // namespace reelwright
