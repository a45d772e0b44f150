#pragma once
// Word handling shared by text search and the word index.

#include <string>
#include <string_view>
#include <vector>

namespace reelwright {

// The maximal runs of letters and digits (any script; the underscore is not part of a word)
// of the case-folded text. Invalid UTF-8 bytes separate words.
std::vector<std::string> tokens(std::string_view text);

}  // namespace reelwright
