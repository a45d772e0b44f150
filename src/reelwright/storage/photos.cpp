#include "reelwright/storage/photos.hpp"

#include <algorithm>

#include "reelwright/storage/media.hpp"
#include "reelwright/base/text.hpp"

namespace reelwright {

bool is_photo(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string ext = text::casefold(media::split_extension(name).second);
  auto matches = [&](std::string_view e) { return e == ext; };
  return std::any_of(std::begin(IMAGE_EXTENSIONS), std::end(IMAGE_EXTENSIONS), matches) ||
         std::any_of(std::begin(RAW_EXTENSIONS), std::end(RAW_EXTENSIONS), matches);
}

}  // namespace reelwright
