#pragma once
// Organising the catalogue without touching a source file: summaries of every catalogued
// folder (with where each fact came from), folder labels, smart lists, timed notes on clips,
// and list exports. Every user change runs in a journalled transaction.

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "reelwright/library/folder_luts.hpp"
#include "reelwright/store/organisation.hpp"
#include "reelwright/library/shoots.hpp"
#include "reelwright/store/browse.hpp"

namespace reelwright {

inline constexpr const char* FOLDER_NOT_FOUND = "Folder not found";
inline constexpr const char* FOLDER_DESCRIPTION_TOO_LONG = "Keep the folder description under 500 characters";
inline constexpr const char* INVALID_FOLDER_DETAILS = "Invalid folder details";
inline constexpr const char* INVALID_SMART_RULES = "Invalid smart list filters";
inline constexpr const char* INVALID_FAVOURITE_RULE = "Invalid stock selects filter";
inline constexpr const char* MANUAL_LIST_NOT_SMART = "A manual list cannot become a smart list";
inline constexpr const char* INVALID_NOTE_TEXT = "Enter a note of 1–2000 characters";
inline constexpr const char* INVALID_NOTE_TIME = "Time must be within the clip, in seconds from its start";
inline constexpr const char* NOTE_NOT_FOUND = "Note not found";
inline constexpr const char* INVALID_EXPORT_FORMAT = "Choose CSV, paths or editor XML";
inline constexpr const char* PREPARING_DESCRIPTIONS = "Preparing descriptions";

class LibraryFeatures : public virtual FolderLutFeatures,
                        public virtual OrganisationFeatures,
                        public virtual ShootFeatures,
                        public virtual BrowseFeatures {
 public:
  // Creates the folder revision table and its triggers (idempotent) and gives every
  // catalogued folder a revision; runs after the core schema.
  void init_library();

  // One summary per folder with a visible clip, in (root, location) order. Only folders whose
  // revision, label or shoot changed since the last call are computed again.
  Json folder_summaries() override;
  // Forgets the summary list (not the per-folder details, whose keys carry the revisions).
  void drop_folder_summaries();
  void save_folder(const Json& root, const Json& location, const Json& name, const Json& description,
                   const Json& details = nullptr);

  // The seven stored fields of a smart list, with their defaults.
  static Json validate_rules(const Json& rules);
  // Creates (empty `list_id`) or edits a smart list; answers `id` and `name`.
  Json save_smart(const Json& name, const Json& rules, const std::string& list_id = "");

  // Notes of a visible clip: untimed first, then by time, then by id.
  Json notes(const std::string& clip_id);
  Json add_note(const std::string& clip_id, const Json& text, const Json& seconds = nullptr);
  void delete_note(const std::string& clip_id, const std::string& note_id);

  // A list (plain or smart) as CSV, a path list or an editor bin; `fmt` is "csv", "paths" or
  // "xml".
  std::string export_list(const std::string& list_id, const std::string& fmt);

 private:
  std::recursive_mutex _folder_summary_lock;
  std::string _summary_key;                 // guarded by _folder_summary_lock
  Json _summaries = Json::array();          // guarded by _folder_summary_lock
  // (root, location) -> (folder revision, summary), all computed with the labels and shoots
  // of `_details_inputs`; guarded by _folder_summary_lock.
  std::map<std::pair<std::string, std::string>, std::pair<std::int64_t, Json>> _folder_details;
  std::string _details_inputs;
};

}  // namespace reelwright
