// Making a clip's playback preview on request: where it goes, the checks that its source is
// the file that was analysed, the encode, and the budget that follows.
#include "reelwright/storage/clip_preview.hpp"

#include <sys/stat.h>

#include "reelwright/base/errors.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright {

namespace fs = std::filesystem;

namespace {

std::string text_of(const Json& record, std::string_view key) {
  const Json& v = validation::member(record, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Marks the file as just used: the budget evicts the least recently used previews first.
void touch(const fs::path& file) {
  std::error_code ec;
  fs::last_write_time(file, fs::file_time_type::clock::now(), ec);
}

}  // namespace

fs::path PreviewStorageFeatures::preview_path(const Json& clip, bool create) {
  std::string lut = text_of(clip, "preview_lut");
  return preview_file(clip, lut.empty() ? "preview.mp4" : "preview-" + lut + ".mp4", create);
}

fs::path ClipPreviewFeatures::preview(const std::string& clip_id) {
  Json clip = this->clip(clip_id);
  fs::path file = preview_path(clip, true);
  std::string metadata_text = text_of(clip, "metadata");
  Json metadata = metadata_text.empty() ? Json() : Json::parse(metadata_text, nullptr, false);
  if (metadata.is_discarded() || !metadata.is_object() || metadata.empty())
    throw RuntimeFailure("This clip has not been sampled yet.");

  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    // Grading a cached ungraded preview and the LUT files themselves arrive with the LUT
    // library; until then a clip with a LUT cannot get a graded preview.
    if (!text_of(clip, "preview_lut").empty())
      throw RuntimeFailure("Preview LUTs are not available in this version.");
    std::string path = text_of(clip, "path");
    // Bounded: a frozen share would otherwise hold this preview, and with it every other.
    FileLook look = look_at_file(clip_id, path);
    if (!look.off_source.empty()) throw OsError(look.off_source);
    if (!look.regular || look.source_key != text_of(clip, "source_key"))
      throw RuntimeFailure("Source changed. Rescan before creating a preview.");
    fs::create_directories(file.parent_path());
    file = media::make_preview(path, file.parent_path(), metadata);
  }
  touch(file);
  trim_previews(file);
  return file;
}

}  // namespace reelwright
