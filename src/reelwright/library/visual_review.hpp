#pragma once
// The visual review: the group-based view of a stopped scan. Every file of the review set
// with its category, inclusion and reasons; like-named files of one folder and category
// gathered into groups with up to four sample thumbnails; a draft of choices, categories and
// rules saved in one step under a revision stamp, with one undo; failed clips queued again;
// review thumbnails extracted on demand, one at a time.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reelwright/base/json.hpp"
#include "reelwright/library/scan_review.hpp"
#include "reelwright/store/clips.hpp"

namespace reelwright {

inline constexpr std::size_t MAX_REVIEW_CHOICES = 100000;
inline constexpr const char* REVIEW_UNDO_KEY = "visual_review_undo";
inline constexpr double REVIEW_FRAME_SECONDS = 15;

// The name pattern of a file name: one copy marker dropped from the end of the stem, the stem
// case-folded, every run of digits one "#", the case-folded extension appended
// (C0001.MP4 -> c#.mp4).
std::string pattern_for(std::string_view name);

// The revision stamp of a job, its review set and rules: any change to a row's choice,
// category, exclusion, visibility, status or duplicate link, to the scan's progress or to the
// rules changes it.
std::string revision(const Json& job, const std::vector<ReviewRow>& entries, const Json& rules);

// One file of the inventory as the grouping sees it.
struct InventoryItem {
  const ReviewRow* row = nullptr;
  std::string folder, category, reason, selection_reason, pattern, title;
  bool included = false, retry_eligible = false, retry_pending = false;
};

// Groups of like-named files, sorted by case-folded folder, category and label. May replace
// the reason of some items (numbered files of unknown category in one folder).
Json group_items(std::vector<InventoryItem>& items);

// The run key of a job (settings "pipeline_run"): the task table belongs to the run it names.
std::string pipeline_run_key(const Json& job);

class VisualReviewFeatures : public virtual ClipFeatures {
 public:
  // {revision, rules, items, groups, assets, asset_counts, assets_inventoried, root,
  //  job_state, media_type, excluded_folders, editable, resumable}.
  Json visual_inventory();
  // The same answer as compact JSON text, for the route.
  std::string visual_inventory_text();
  // {saved, requeued}; a draft against an outdated revision changes nothing.
  Json save_visual_review(const Json& body);
  // {undone: true}.
  Json undo_visual_review();
  // {queued, already_queued, not_eligible}.
  Json queue_review_retries(const Json& body);
  // The raw row of a clip of the current scan (archived clips count); NotFound "File is not
  // in this scan" for any other.
  Json review_clip(const std::string& clip_id);
  // The review thumbnail "frame-<index>.jpg" of a clip of the scan; with `generate`, made
  // first when missing (one extraction at a time in the whole process).
  std::filesystem::path review_frame(const std::string& clip_id, const Json& index = 2, bool generate = false);

  // Clip id -> task state when the task table belongs to the job's scan (the run key
  // matches); nothing otherwise.
  std::optional<std::map<std::string, std::string>> _review_retry_tasks(db::Connection& db, const Json& job);
  // A failed, visible, included clip may be queued again.
  static bool _review_retry_eligible(const ReviewRow& row, bool included);
  // Puts the skipped tasks of rows the save made eligible back in the queue; returns the
  // requeue record (empty object when nothing was requeued) and updates `job`.
  Json _requeue_review_choices(db::Connection& db, const std::vector<ReviewRow>& entries, Json& job);
};

}  // namespace reelwright
