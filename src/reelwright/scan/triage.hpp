#pragma once

#include <string>
#include <string_view>

namespace reelwright {

// The kind of a non-footage file by its case-folded extension: "audio", "photo",
// "graphic", "unsupported", or "" when it is no asset at all.
std::string asset_type(std::string_view path);

}  // namespace reelwright
