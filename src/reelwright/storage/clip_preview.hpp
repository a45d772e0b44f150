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
  // Why a clip's original cannot be read: its drive is disconnected, or the file is gone.
  std::string missing_original(const std::string& clip_id);
  // The name of the clip's drive or share when it is recorded as offline, else "".
  std::string disconnected_drive(const std::string& clip_id);
};

}  // namespace reelwright
