#pragma once
// Photo extension sets and the photo features of the catalogue.

#include <string_view>

#include "reelwright/store/catalogue_core.hpp"

namespace reelwright {

inline constexpr std::string_view IMAGE_EXTENSIONS[] = {".bmp",  ".jpg",  ".png",  ".tif", ".heic",
                                                        ".heif", ".jpeg", ".tiff", ".webp"};
inline constexpr std::string_view RAW_EXTENSIONS[] = {".arw", ".cr2", ".cr3", ".dng", ".nef", ".nrw",
                                                      ".orf", ".pef", ".raf", ".rw2", ".srw"};

// True when the path's extension, case-folded, is an image or RAW extension.
bool is_photo(std::string_view path);

class PhotoFeatures : public virtual CatalogueCore {};

}  // namespace reelwright
