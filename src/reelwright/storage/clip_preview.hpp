#pragma once
// Making a clip's playback preview on request.

#include <filesystem>
#include <string>

#include "reelwright/storage/storage.hpp"

namespace reelwright {

class ClipPreviewFeatures : public virtual StorageFeatures {
 public:
  // The clip's preview, made when missing after checking that its source is the file that
  // was analysed; the preview budget is applied afterwards. Returns its path.
  std::filesystem::path preview(const std::string& clip_id);
};

}  // namespace reelwright
