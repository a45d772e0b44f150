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

std::string ClipPreviewFeatures::disconnected_drive(const std::string& clip_id) {
  auto db = connect();
  auto row = db.one("SELECT s.name, s.status FROM storage_files f JOIN storage_sources s ON s.id = f.source_id "
                    "WHERE f.clip_id = ?", clip_id);
  return row && (*row)["status"].text() == "offline" ? (*row)["name"].text() : std::string();
}

std::string ClipPreviewFeatures::missing_original(const std::string& clip_id) {
  std::string drive = disconnected_drive(clip_id);
  if (!drive.empty()) return drive + " is disconnected: reconnect it to preview or open originals.";
  return "The original file is no longer where it was scanned. Reconnect its drive, or rescan the folder "
         "if it was moved.";
}

fs::path ClipPreviewFeatures::preview(const std::string& clip_id) {
  Json clip = this->clip(clip_id);
  fs::path file = preview_path(clip, true);
  std::string metadata_text = text_of(clip, "metadata");
  Json metadata = metadata_text.empty() ? Json() : Json::parse(metadata_text, nullptr, false);
  if (metadata.is_discarded() || !metadata.is_object() || metadata.empty())
    throw RuntimeFailure("This clip has not been sampled yet.");

  std::error_code ec;
  // A cached ungraded preview is graded without reading the source, which may be offline.
  if (!fs::is_regular_file(file, ec)) render_cached_lut_preview(clip, file);
  if (!fs::is_regular_file(file, ec)) {
    std::optional<fs::path> lut;
    if (std::string id = text_of(clip, "preview_lut"); !id.empty()) lut = lut_path(id);
    std::string path = text_of(clip, "path");
    // Bounded: a frozen share would otherwise hold this preview, and with it every other.
    FileLook look = look_at_file(clip_id, path);
    if (!look.off_source.empty()) {
      std::string drive = disconnected_drive(clip_id);
      if (!drive.empty()) throw RuntimeFailure(missing_original(clip_id));
      throw OsError(look.off_source);
    }
    if (!look.regular) throw RuntimeFailure(missing_original(clip_id));
    if (look.source_key != text_of(clip, "source_key"))
      throw RuntimeFailure("Source changed. Rescan before creating a preview.");
    fs::create_directories(file.parent_path());
    file = media::make_preview(path, file.parent_path(), metadata, lut);
  }
  touch(file);
  trim_previews(file);
  return file;
}

}  // namespace reelwright
