#pragma once
// Rules that read a path's text alone: whether a file is a photo, the category a path
// suggests, the comparison key of a path and the check of a folder sent by the interface.
// They never touch the file system, so the clip records and filters of the store apply them
// as freely as the scan and storage units above it.

#include <string>
#include <string_view>
#include <utility>

#include "reelwright/base/json.hpp"

namespace reelwright {

inline constexpr std::string_view IMAGE_EXTENSIONS[] = {".bmp",  ".jpg",  ".png",  ".tif", ".heic",
                                                        ".heif", ".jpeg", ".tiff", ".webp"};
inline constexpr std::string_view RAW_EXTENSIONS[] = {".arw", ".cr2", ".cr3", ".dng", ".nef", ".nrw",
                                                      ".orf", ".pef", ".raf", ".rw2", ".srw"};

// The extension of the path's file name, case-folded (".mov"), or "" when it has none.
std::string extension_of(std::string_view path);

// True when the path's extension, case-folded, is an image or RAW extension.
bool is_photo(std::string_view path);
bool is_raw(std::string_view path);

// The suggested category key of a path (either separator) and the reason shown for it.
// Never fails.
// PATH_RULES_VERSION names the rules: it changes whenever a path's suggestion could, so that
// suggestions kept in the catalogue are worked out again.
inline constexpr const char* PATH_RULES_VERSION = "1";
std::pair<std::string, std::string> classify(std::string_view path);

namespace media {

// Splits a file name into stem and extension (from the last "."); a name whose only dots
// lead it has no extension (".snapshot" is all stem).
std::pair<std::string_view, std::string_view> split_extension(std::string_view name);

}  // namespace media

namespace storage {

// The comparison key of a path: two paths name the same place when their keys are equal.
std::string path_key(std::string_view value);

// Validates a source-relative folder sent by the interface; returns it without trailing
// "/". Throws InvalidValue "Choose a folder from this source".
std::string clean_folder(const Json& value);

}  // namespace storage

}  // namespace reelwright
