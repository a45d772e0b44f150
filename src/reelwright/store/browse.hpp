#pragma once
// The one query behind the clip grid: paging in folder order, filters, list and smart-list
// membership, and search by words ("precise") or by meaning ("broad").

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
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

class BrowseFeatures : public virtual SearchIndexFeatures {
 public:
  // {clips, total, mode, warning, offset}; in search modes each clip carries `match_reason`
  // and, when a timed sample matched, `matched_moment`.
  Json browse(const BrowseQuery& request);

  // Rows between two marks of a plain browsing walk.
  static constexpr std::int64_t PAGE_MARK_STEP = 1000;

 private:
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
