#pragma once
// The analysis of one photo, run by the scheduler's workers for every photo task: its tags,
// its one frame and record, its description (reused from the other half of a RAW+JPEG pair
// when that is the same capture), its search vector and its sampled hash.

#include <filesystem>

#include "reelwright/base/json.hpp"
#include "reelwright/scan/pipeline.hpp"

namespace reelwright {

class PhotoFeatures : public virtual PipelineFeatures {
 public:
  // The stored description of the other half of a RAW+JPEG pair when it is the same capture
  // and its frame is equivalent, cleaned again and marked `paired_description_from`; else null.
  Json paired_photo_description(const Json& clip, const Json& metadata, const std::filesystem::path& frame);

  // Analyses one queued photo (a full row): true when stored as "ready", false when left out
  // as a verified duplicate. Throws with the step's message otherwise.
  bool process_photo(const Json& clip);
};

}  // namespace reelwright
