#pragma once
// UTF-8 text helpers where lengths count characters (code points), not bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace reelwright::utf8 {

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string replace_invalid(std::string_view text);

// The first `count` characters of the text (all of it when shorter). Invalid bytes are
// replaced first, so the cut never splits a character.
std::string prefix(std::string_view text, std::size_t count);

// Unicode case folding, for comparisons that ignore case.
std::string casefold(std::string_view text);

// The text without leading and trailing white space (ASCII and Unicode spaces).
std::string trim(std::string_view text);

}  // namespace reelwright::utf8
