#pragma once
// Photos: the extension sets, true dimensions and the photo metadata record from ExifTool
// tags, the one frame of a photo (RAW files only through their embedded JPEG), and the facts
// that recognise a RAW+JPEG pair as one capture. The analysis of a photo task (PhotoFeatures)
// is in scan/photo_analysis.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "reelwright/base/json.hpp"
#include "reelwright/store/path_rules.hpp"

namespace reelwright {


namespace photos {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

inline constexpr const char* READER_UNAVAILABLE = "The photo metadata reader is unavailable. Run setup again.";
inline constexpr const char* NO_RAW_PREVIEW =
    "This RAW file has no readable JPEG preview. Export a JPEG or TIFF to catalogue it.";
inline constexpr const char* NOT_DECODED = "The photo preview could not be decoded.";
inline constexpr const char* HEIF_NOT_DECODED =
    "HEIC and HEIF photos cannot be decoded on this machine, and this one has no readable JPEG preview. "
    "Export a JPEG to catalogue it.";
inline constexpr const char* CHANGED_AFTER_DISCOVERY = "Photo changed after discovery. Add the folder again.";
inline constexpr const char* CHANGED_DURING_ANALYSIS = "Photo changed during analysis. Add the folder again.";
inline constexpr int PAIR_LOCKS = 64;
inline constexpr long MAX_DIMENSION = 200000;

// The original (width, height) from the tags: EXIF sizes, RAW sizes, crop and full sizes,
// then image sizes outside thumbnails and previews; each value 1 to 200,000.
std::optional<std::pair<long, long>> original_dimensions(const Json& tags);

// The metadata record of a photo from its frame's probe record and its tags.
Json photo_metadata(const fs::path& path, const Json& preview, const Json& tags, const std::string& warning = "",
                    const std::string& reader_state = "read");

// True when two photo records name the same capture: camera, date and size present and equal,
// exposure, aperture, ISO and lens equal (absent in both counts as equal).
bool matching_capture(const Json& first, const Json& second);

// True when two pictures are near-identical at 128x128.
bool equivalent_previews(const fs::path& first, const fs::path& second);

// "frame-2.jpg" of the cache folder, decoded once: from the file itself, or for a RAW file
// (and a HEIC file that this machine's ffmpeg cannot decode) from its embedded JPEG.
fs::path photo_frame(const fs::path& path, const fs::path& cache, Seconds timeout = Seconds(30));

}  // namespace photos

}  // namespace reelwright
