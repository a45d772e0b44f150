#pragma once
// Helpers shared by the source files of the media unit; not part of its interface.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace reelwright::media {

// Seconds as tool arguments and messages show them: the shortest exact decimal, "5.0" for
// whole numbers, never an exponent.
std::string format_seconds(double seconds);

// The value rounded to `decimals` places, ties decided by the exact binary value.
double round_to(double value, int decimals);

std::string sha256_hex(std::string_view data);

// A path as a tool argument: absolute, so that a name beginning with "-" can never be read
// as an option.
inline std::string tool_path_argument(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).string();
}

// Input options for a still image whose path holds "%": without them ffmpeg and ffprobe read
// the name as an image-sequence pattern. Empty for every other path, which is then probed
// by its content as usual.
std::vector<std::string> still_image_input(const std::filesystem::path& image);

}  // namespace reelwright::media
