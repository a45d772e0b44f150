#pragma once
// Archives and exports made from the catalogue: library backups (backups.cpp) and review
// packages of a list (review.cpp).

#include <filesystem>

#include "reelwright/archives/backups.hpp"
#include "reelwright/archives/review.hpp"
#include "reelwright/base/json.hpp"
#include "reelwright/library/library.hpp"
#include "reelwright/storage/clip_preview.hpp"

namespace reelwright {

class ArchiveFeatures : public virtual ClipPreviewFeatures, public virtual LibraryFeatures {
 public:
  // Writes a verified backup into data/backups, or into `destination` (an existing absolute
  // folder, for a backup kept off the library's disk), and returns its path. `previews` (a
  // boolean or null) adds every playback preview; pinned offline previews are always included.
  std::filesystem::path create_backup(const Json& previews, const backups::Progress& progress,
                                      const std::string& destination = "");

  // The list's clips (public records) in list order; refuses an empty list and one of more
  // than `limit` clips.
  Json review_members(const std::string& list_id, int limit);
  // The contact sheet of `clips`: one self-contained, printable HTML page.
  std::string contact_sheet(const Json& clips);
  // Writes the review package of a list into data/exports and returns its path; `proxy`
  // adds the joined review reel.
  std::filesystem::path create_review(const std::string& list_id, bool proxy, const backups::Progress& progress);
};

}  // namespace reelwright
