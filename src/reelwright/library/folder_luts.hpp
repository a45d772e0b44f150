#pragma once
// Folder LUT rules: a default preview LUT for the video clips of a folder of a storage source
// (optionally with its subfolders), keyed by source and folder so that the rules follow a
// drive mounted elsewhere or a source merged into another. Every clip read gets its
// effective LUT resolved: its own manual choice, else the deepest rule covering its folder.
// Also the before/after comparison image of a LUT on a clip's saved frame, and grading an
// already cached ungraded preview without reading the source.

#include <filesystem>
#include <optional>
#include <string>

#include "reelwright/library/luts.hpp"
#include "reelwright/storage/storage.hpp"

namespace reelwright {

inline constexpr const char* FOLDER_LUT_SOURCE_GONE = "This source is no longer in your library";

namespace folder_luts {

// The key of a source-relative folder on a source mounted at `mount`: "/" separators, no
// leading, trailing or doubled "/", case-folded when the mount is a drive-letter path or a
// network share (two leading backslashes). Throws InvalidValue "Choose a folder from this
// source" for anything but a string of at most 4000 characters without "\", a leading "/"
// or a "." or ".." component.
std::string folder_key(const Json& folder, const std::string& mount);

// Whether a rule on `parent` covers the folder key `folder`: the folder itself, or, for a
// recursive rule, anything below it (everything for the empty folder).
bool contains(const std::string& folder, const std::string& parent, bool recursive = true);

// Moves the rules of `old_id` to `target_id` inside the caller's transaction, their folders
// rebased from `old_mount` to `new_mount` when both are given and differ; a rule the target
// already has wins. Journal entries of the moved rules follow, so undo acts on the target.
// Nothing happens without the rules table.
void merge_folder_luts(db::Connection& db, const std::string& old_id, const std::string& target_id,
                       const std::optional<storage::Mount>& old_mount = std::nullopt,
                       const std::optional<storage::Mount>& new_mount = std::nullopt);

}  // namespace folder_luts

class FolderLutFeatures : public virtual LutFeatures, public virtual StorageFeatures {
 public:
  // Creates the rules table with its revision triggers and the clips' manual-choice column.
  void init_folder_luts(db::Connection& db);

  // Adds the effective LUT fields (`preview_lut`, `preview_lut_override`,
  // `preview_lut_manual`, `preview_lut_source`, `preview_lut_folder`) to each clip record.
  // `links` maps clip ids to their storage records (`source_id`, `relative_path`) when the
  // caller has read them already; otherwise they are read, with the rules, in two queries.
  Json apply_folder_luts(Json clips, const Json& links = nullptr) override;
  Json resolve_preview_lut(Json clip);

  // The folder LUT view of a folder of a source (its scope, rule, counts and sample clip).
  Json folder_lut_info(const Json& source_id, const Json& folder = "", const Json& recursive = true);
  // Sets (a LUT id) or removes ("") the folder's rule, journalled; the view plus
  // `history_id` (null when nothing changed).
  Json set_folder_lut(const Json& source_id, const Json& folder, const Json& lut, const Json& recursive = true);
  // {`before`, `after`}: the clip's saved middle frame and the same frame through the LUT as
  // a JPEG data address. Changes nothing.
  Json folder_lut_sample(const std::string& clip_id, const Json& lut);
  // Grades the ungraded cached preview `base_name` of a clip with its effective LUT into
  // `target` without reading the source; nothing when the clip has no effective LUT, the
  // target exists or the ungraded preview is not cached.
  void render_cached_lut_preview(const Json& clip, const std::filesystem::path& target,
                                 const std::string& base_name = "preview.mp4") override;

  void merge_folder_luts(db::Connection& db, const std::string& old_id, const std::string& target_id,
                         const Json& old_mount = nullptr, const Json& new_mount = nullptr) override;

  static bool _is_photo_clip(const Json& clip);
  // The visible video clips a folder rule reaches (`id`, `filename`, `path`, `fingerprint`,
  // `preview_lut`, `preview_lut_manual`, `frame_times`, `parent`), by id, with the source's
  // row and the folder key.
  struct FolderScope {
    std::string source_id, folder, source_name, mount;
    bool recursive = true;
    Json clips = Json::array();
  };
  FolderScope _folder_lut_scope(db::Connection& db, const Json& source_id, const Json& folder,
                                const Json& recursive);

 private:
  Json folder_view(db::Connection& db, const FolderScope& scope);
};

}  // namespace reelwright
