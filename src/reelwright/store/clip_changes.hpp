#pragma once
// The change log of clip rows: every insert, update and delete of a clip, and every write of
// its search vector, stamps the clip's id and row id with the catalogue revision it happened
// at, so that what is kept in memory (the state and filter figures, the search blocks) can be
// brought up to date from the rows changed since it was read instead of reading all again.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "reelwright/store/db.hpp"
#include "reelwright/store/row_table.hpp"

namespace reelwright::clip_changes {

// Creates the log and its triggers (after the catalogue revision's and the vectors' tables),
// replacing an older layout, and trims a log that names many clips no longer there.
void init(db::Connection& db);

// What a holder of figures counted at revision `kept` has to do to be current.
struct Plan {
  std::int64_t revision = 0;     // the catalogue's revision now
  bool full = false;             // count everything again (first time, or most rows changed)
  std::vector<std::string> ids;  // otherwise: the clips to count again (each once)
  // The same changes by clip row id (each once), for holders keyed by row: a clip that was
  // removed and inserted again gives its old row id and its new one.
  std::vector<std::int64_t> rowids;
};

// Reads the revision and the clips changed since `kept` (-1: never counted). Run it in the
// same read transaction as the counting, so both see one snapshot. More than `limit`
// changed clips, or a log trimmed since `kept`, ask for a full count.
Plan plan(db::Connection& db, std::int64_t kept, std::size_t limit);

// Forgets the stamps of clips that are gone. Holders counted before now count everything
// again, as `plan` tells them.
void trim(db::Connection& db);

// An exact sum of doubles, so that adding and taking away values in any order gives the
// same total as adding them once: each value is held in 64.64 fixed point.
class ExactSum {
 public:
  void add(double value) { total_ += fixed(value); }
  void remove(double value) { total_ -= fixed(value); }
  double value() const { return static_cast<double>(static_cast<long double>(total_) / SCALE); }

 private:
  static constexpr long double SCALE = 18446744073709551616.0L;  // 2^64
  static __int128 fixed(double value) { return static_cast<__int128>(static_cast<long double>(value) * SCALE); }
  __int128 total_ = 0;
};

// The distinct values of a few SQL expressions over the visible clips, counted per value and
// kept per clip, so that a change costs the changed clips only.
class DistinctValues {
 public:
  // The distinct values of each of `expressions` (SQL over `clips`, read as text) on the
  // visible clips, in byte order as SQLite's default collation orders them; a null value
  // reads as empty text. The expressions must be the same on every call.
  std::vector<std::vector<std::string>> values(db::Connection& db, const std::vector<std::string>& expressions);

 private:
  using Key = std::optional<std::string>;  // null sorts first, as in SQLite
  void add(db::Statement& stmt);
  void remove(std::int64_t rowid);

  std::mutex mutex_;
  std::int64_t revision_ = -1;  // guarded by mutex_, as all below
  std::size_t width_ = 0;
  std::set<Key> texts_;
  // Per clip row id the place of its `width_` keys in `keys_`; places of removed clips are
  // in `free_` for the next added ones.
  RowTable clips_;
  std::vector<const Key*> keys_;
  std::vector<std::uint32_t> free_;
  std::vector<std::map<Key, std::int64_t>> counts_;
};

}  // namespace reelwright::clip_changes
