/*
 * Tells photographs by file name alone, without opening the file. The extension is lower-cased
 * first and keeps its dot, so "IMG.JPG" is looked up as ".jpg" in both lists.
 */
#include "reelwright/photos.hpp"

#include <algorithm>
#include <filesystem>
#include <string>

namespace reelwright {

bool is_photo(std::string_view path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto matches = [&](std::string_view e) { return e == ext; };
  return std::any_of(std::begin(IMAGE_EXTENSIONS), std::end(IMAGE_EXTENSIONS), matches) ||
         std::any_of(std::begin(RAW_EXTENSIONS), std::end(RAW_EXTENSIONS), matches);
}

}  // namespace reelwright
