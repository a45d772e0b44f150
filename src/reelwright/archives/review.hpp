#pragma once
// Review packages: one list of clips as a ZIP a client can open without the catalogue, with
// a printable contact sheet, the shot list as JSON and CSV with the user's notes, and
// optionally one joined review reel made from the clips' previews.

#include <string>

#include "reelwright/base/json.hpp"

namespace reelwright::review {

inline constexpr int PROXY_LIMIT = 200;  // clips of a package with a review reel
inline constexpr int PLAIN_LIMIT = 500;
// A middle still of this size or more is left out of the contact sheet.
inline constexpr std::uintmax_t MAX_THUMBNAIL_BYTES = 2000000;

// Text made safe inside HTML text and attribute values.
std::string escape_html(const std::string& text);

// The shot list as CSV (byte-order mark, formula guard, null values as empty cells).
std::string shots_csv(const Json& shots);

}  // namespace reelwright::review
