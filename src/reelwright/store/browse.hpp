#pragma once
// The one query behind the clip grid: paging in folder order, filters, list and smart-list
// membership, and search by words ("precise") or by meaning ("broad").

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>
#include <string>

#include "reelwright/base/json.hpp"
#include "reelwright/store/search_index.hpp"

namespace reelwright {

// The arguments of `BrowseFeatures::browse`, with their defaults.
struct BrowseQuery {
  std::string query;
  std::string location;
  bool favourite = false;
  std::string kind;  // shot type of the generated description
  std::string status;
  std::int64_t offset = 0;
  std::int64_t page_size = 500;
  std::string list_id;
  std::string search_mode = "precise";
  std::string root;
  Json footage_filters;  // null: none
  // Order of plain browsing: empty for folder order, else "<field>_asc" or "<field>_desc"
  // with the field recorded (date), filename, duration, size or added (catalogue order).
  // Searches keep their ranking.
  std::string sort;
};

inline constexpr int MAX_PAGE_SIZE = 500;
// A meaning-only match needs at least this similarity to the query.
inline constexpr double SEMANTIC_THRESHOLD = 0.45;
// The same for the lite runtime's sentence encoder, whose similarities run lower: against
// its catalogue documents, related words score about 0.3 to 0.5, unrelated ones below 0.28.
inline constexpr double LITE_SEMANTIC_THRESHOLD = 0.29;
inline constexpr const char* AI_FALLBACK_WARNING =
    "Local AI is unavailable; showing keyword matches only.";
inline constexpr const char* MEANING_ONLY_REASON = "Related meaning only · subject not confirmed";

// The clips that browsing shows when nothing narrows it (not archived, neither finished nor
// other), each with its place in folder order, as of one revision: a search under those
// conditions orders its hits from here without reading their rows. Chunks of row ids are
// shared with older revisions unless a changed clip falls in them.
struct ClipOrder {
  static constexpr std::size_t CHUNK_ROWS = 1024;
  // Row ids past this are not held: the search reads the rows instead.
  static constexpr std::int64_t MAX_ROWID = std::int64_t(1) << 26;
  // The keys of the chunk's row ids one after another: per clip its location, relative path
  // and id, each followed by a NUL byte, so that comparing two keys compares the three in
  // turn as SQLite does; empty for a row id that browsing does not show.
  struct Chunk {
    std::string keys;
    std::array<std::uint32_t, CHUNK_ROWS + 1> offsets{};  // key i is keys[offsets[i], offsets[i + 1])
    std::string_view key(std::size_t i) const {
      return std::string_view(keys).substr(offsets[i], offsets[i + 1] - offsets[i]);
    }
  };

  std::int64_t revision = -1;
  bool usable = true;  // false when a key could not be held (a NUL byte, a row id too large)
  std::size_t shown = 0;
  std::vector<std::shared_ptr<const Chunk>> chunks;  // by rowid / CHUNK_ROWS; null: none shown

  // The clip's key, or empty when browsing does not show it.
  std::string_view find(std::int64_t rowid) const {
    if (rowid <= 0) return {};
    auto chunk = static_cast<std::size_t>(rowid / static_cast<std::int64_t>(CHUNK_ROWS));
    if (chunk >= chunks.size() || !chunks[chunk]) return {};
    return chunks[chunk]->key(static_cast<std::size_t>(rowid) % CHUNK_ROWS);
  }
};

class BrowseFeatures : public virtual SearchIndexFeatures {
 public:
  // {clips, total, mode, warning, offset}; in search modes each clip carries `match_reason`
  // and, when a timed sample matched, `matched_moment`.
  Json browse(const BrowseQuery& request);

  // Rows between two marks of a plain browsing walk.
  static constexpr std::int64_t PAGE_MARK_STEP = 1000;

  // The clip order of the current revision (read in the caller's transaction when it has
  // one): read whole the first time, then from the clip change log.
  std::shared_ptr<const ClipOrder> clip_order(db::Connection& db);

 private:
  // Sets the row's key in `order` from a statement giving location, relative path and id
  // (no row: not shown), copying a shared chunk first.
  static void place_clip(ClipOrder& order, std::int64_t rowid, db::Statement* row);
  std::mutex order_lock_;                   // one reader reads or updates the order; others wait
  std::shared_ptr<const ClipOrder> order_;  // guarded by order_lock_

  // What one plain browsing query found at one revision: its count and, once a deep page was
  // asked for, the folder-order key of every PAGE_MARK_STEP-th clip, so a deep page starts
  // from the mark before it instead of stepping over every clip in front of it.
  struct PageIndex {
    std::int64_t revision;
    std::string query;  // the conditions, their values and the order
    std::int64_t total;
    std::vector<std::array<std::string, 3>> marks;  // location, relative_path, id
  };
  std::mutex page_indexes_lock_;
  std::vector<std::shared_ptr<const PageIndex>> page_indexes_;  // newest first; guarded by the lock
};

}  // namespace reelwright
