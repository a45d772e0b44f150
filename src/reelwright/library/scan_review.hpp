#pragma once
// Path classification and scan rules: a video category suggested from the path alone, and
// the user's rules that decide per file whether it goes on to analysis. The free functions
// read only strings and stored values (never a file, the database or the model), so any
// view may call them over a whole review set.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reelwright/store/clips.hpp"
#include "reelwright/store/path_rules.hpp"
#include "reelwright/store/search_index.hpp"
#include "reelwright/base/json.hpp"

namespace reelwright {

struct Category {
  std::string_view key;
  std::string_view label;
};

inline constexpr Category CATEGORIES[] = {
    {"camera", "Camera footage"},
    {"finished", "Finished videos"},
    {"other", "Animation / motion graphics"},
    {"unknown", "Other video (included)"},
};

// A complete scan rules object {categories, patterns, folders, max_duration} with defaults
// filled in. Throws InvalidValue "Invalid scan rules", "Choose valid video categories",
// "Use up to 200 exclusion rules" or "Enter a positive duration limit".
Json validate(const Json& value);

// Whether one file goes on to analysis under validated rules, and why. The clip needs
// `path`, and may carry `filename`, a stored `media_category` and `metadata` (an object or
// its JSON text). Never fails.
std::pair<bool, std::string> decision(const Json& clip, const Json& rules);

// Validated rules prepared once for deciding over a whole review set: patterns case-folded,
// folder rules normalised.
struct CompiledRules {
  std::vector<std::string> categories;
  std::vector<std::u32string> patterns;
  std::vector<std::string> folders;  // "/"-separated, case-folded, ending in "/"
  std::optional<double> max_duration;
};
CompiledRules compile_rules(const Json& rules);

// What a decision reads of one file.
struct DecisionFacts {
  std::string_view path;
  std::string_view filename;         // empty: the last component of the path
  std::string_view media_category;   // the stored category, empty when none
  std::string_view suggested;        // classify(path).first
  double duration = 0;               // stored duration, 0 when none
};
std::pair<bool, std::string> decision(const DecisionFacts& facts, const CompiledRules& rules);

// The suggestion of classify for a path, remembered: it depends on the path alone, and
// review views classify every file of a scan on every request.
const std::pair<std::string, std::string>& suggestion(const std::string& path);

// The label of a category key ("" for none).
std::string_view category_label(std::string_view key);
bool is_category_key(const Json& value);

// The parent folder of a path: POSIX rules for paths that begin with "/", Windows rules
// (the path up to its last separator, drive and share roots kept whole) for the others.
std::string parent_folder(std::string_view path);

// One file of the scan's review set, as stored.
struct ReviewRow {
  std::string id, path, filename, source_key, media_category, status, error;
  std::string ai_reason, title, duplicate_of, metadata, camera;
  std::int64_t size = 0, seq = 0;
  int category_manual = 0, scan_excluded = 0, archived = 0;
  std::optional<int> scan_choice;
  double duration = 0;
  bool has_duration = false;   // the stored metadata has a duration
  bool metadata_object = false;  // the stored metadata is a JSON object
  bool has_duplicate = false;  // duplicate_of is set
};

// The review set of `job`'s scan: every queued file of a full scan in queue order, or the
// clips a sample scan chose in path order; archived clips belong to it. Throws
// RuntimeFailure "Finish inventory discovery before reviewing candidates" while the scan
// has no root or is still finding files.
std::vector<ReviewRow> read_review_set(db::Connection& db, const Json& job);
// Clip id -> path of every clip that some clip names in `duplicate_of`.
std::map<std::string, std::string> duplicate_paths(db::Connection& db);
// The saved rules of a root, validated; the defaults when none are saved or they no longer
// validate.
Json saved_rules(db::Connection& db, const std::string& root);
void save_rules(db::Connection& db, const std::string& root, const Json& rules);
// Writes the job record inside the caller's unit of work.
void store_job(db::Connection& db, const Json& job);

// The settings key of the first queue row that a full inventory has not listed again yet.
inline constexpr const char* QUEUE_KEPT_FROM = "inventory_queue_from";
// The first row of the last inventory's queue that the walk has not listed again, while the
// walk keeps its rows; nothing once every row is the walk's own. A stored value that does not
// read as a number keeps every row on trial, which is safe.
std::optional<std::int64_t> kept_from(db::Connection& db);
// Whether a clip is in the queue of the full inventory under way or done: rows of the last
// inventory that a rescan keeps until it lists them again are not its own yet.
bool in_inventory_queue(db::Connection& db, const std::string& clip_id);

// Whether a review row is still ahead of `job`'s scan: queued after the cursor (full scan) or
// among the ids not yet settled (sample scan).
struct Remaining {
  bool full = false;
  std::int64_t cursor = 0;
  std::set<std::string> ids;

  explicit Remaining(const Json& job);
  bool operator()(const ReviewRow& row) const { return full ? row.seq > cursor : ids.count(row.id) > 0; }
};

class ScanReviewFeatures : public virtual ClipFeatures, public virtual SearchIndexFeatures {
 public:
  // The local AI, set by the composed catalogue: whether it is ready to analyse, and a
  // finished video's description from the twelve overview frames of its cache folder.
  std::function<bool()> local_ai_ready;
  std::function<Json(const std::filesystem::path& cache)> describe_finished;

  // The review set on an open connection.
  std::vector<ReviewRow> review_rows(db::Connection& db);
  // One page of the review; `value` null means the saved rules.
  Json review_scan(const Json& value = nullptr, const Json& query = "", const Json& offset = 0,
                   const Json& scope = "all");
  // Validates, applies and saves rules; answers the first page under them.
  Json apply_scan_rules(const Json& value, bool _discovery = false);
  void choose_scan_file(const std::string& clip_id, const Json& include = nullptr,
                        const Json& category = nullptr);
  // The manual category of any visible clip, journalled ("Change video category").
  void set_media_category(const std::string& clip_id, const Json& category);
  // On the discovery worker once a full inventory is complete and started with automatic
  // start: true when the rules were applied and analysis is to start now on this thread (the
  // job is then "running"); false when the scan waits in review.
  bool continue_after_discovery();
  // Refuses while a scan worker lives or no scan is paused or in review. Call with lock held.
  void require_review_idle();
  // Rebuilds a finished video's description from twelve samples; answers the completion text.
  std::string summarise_finished(const std::string& clip_id,
                                 const std::function<void(const std::string&)>& progress);
};

}  // namespace reelwright
