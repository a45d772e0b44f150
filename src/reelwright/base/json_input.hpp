#pragma once
// JSON that comes from outside the program (request bodies, query parameters): parsed with a
// nesting limit, every parser failure turned into one user-facing InvalidValue, and a
// bounded excerpt for anything that goes into a log.

#include <cstddef>
#include <string>
#include <string_view>

#include "reelwright/base/json.hpp"

namespace reelwright {

// Deeper input is refused before it is parsed: the value would later be walked, copied and
// printed by recursive code whose stack it could exhaust.
inline constexpr std::size_t MAX_INPUT_DEPTH = 64;
// The most characters of outside input that an error message or a log line repeats.
inline constexpr std::size_t EXCERPT_LIMIT = 200;

// Parses `text` as one JSON value. Throws InvalidValue with the parser's message (at most
// EXCERPT_LIMIT characters) for invalid JSON, a number that does not fit (1e400), or
// nesting deeper than MAX_INPUT_DEPTH.
Json parse_input(std::string_view text);

// The first `limit` characters of `text` (whole UTF-8 sequences), with "…" when cut.
std::string excerpt(std::string_view text, std::size_t limit = EXCERPT_LIMIT);

// The deepest nesting of arrays and objects in JSON text, counted outside strings; stops
// counting once it passes `stop_after`.
std::size_t nesting_depth(std::string_view text, std::size_t stop_after = SIZE_MAX);

}  // namespace reelwright
