/*
 * Classifies a path by its extension alone, without opening the file. The last path component is
 * cut out, its extension is case-folded, and the result is looked up in a small fixed table. An
 * extension that is missing or unlisted gives an empty string.
 */
#include "reelwright/scan/triage.hpp"

#include <algorithm>
#include <iterator>

#include "reelwright/storage/media.hpp"
#include "reelwright/base/text.hpp"

namespace reelwright {

namespace {

// The lookup compares bytes exactly, so each extension is written in lower case with its leading
// dot.
struct AssetKind {
  std::string_view kind;
  std::initializer_list<std::string_view> extensions;
};

// Tried in this order; the first kind whose set holds the extension wins.
const AssetKind ASSET_TYPES[] = {
    {"audio", {".aac", ".aif", ".m4a", ".mp3", ".ogg", ".wav", ".aiff", ".flac"}},
    {"photo", {".arw", ".cr2", ".cr3", ".dng", ".jpg", ".nef", ".raf", ".heic", ".heif", ".jpeg"}},
    {"graphic",
     {".ai", ".eps", ".exr", ".gif", ".png", ".psb", ".psd", ".svg", ".tif", ".tiff", ".webp"}},
    {"unsupported", {".ari", ".crm", ".r3d", ".braw", ".cine"}},
};

}  // namespace

std::string asset_type(std::string_view path) {
  // Both separators count, so a dot in a folder name is not taken for an extension: "day.1/clip"
  // leaves "clip".
  auto slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto extension = media::split_extension(name).second;
  if (extension.empty()) return {};
  std::string folded = text::casefold(extension);
  for (const auto& type : ASSET_TYPES)
    if (std::find(type.extensions.begin(), type.extensions.end(), folded) != type.extensions.end())
      return std::string(type.kind);
  return {};
}

}  // namespace reelwright
