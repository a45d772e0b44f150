/*
 * Guards the entry of outside JSON: a plain scan measures the nesting first, and only text within
 * the limit reaches the parser. Both refusals leave as InvalidValue, with the parser's message
 * stripped of its library prefix and cut to a bounded length.
 */
#include "reelwright/base/json_input.hpp"

#include "reelwright/base/errors.hpp"

namespace reelwright {

namespace {

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] "; the user reads the rest.
std::string without_exception_id(std::string message) {
  if (message.rfind("[json.exception.", 0) == 0) {
    auto close = message.find("] ");
    if (close != std::string::npos) message.erase(0, close + 2);
  }
  return message;
}

}  // namespace

// The text need not be valid JSON: an unmatched closing bracket leaves the depth at zero. Brackets
// inside strings are skipped, so {"a":"[["} has depth 1. The scan stops at the first level past
// the limit, so a limit of 64 returns at most 65.
std::size_t nesting_depth(std::string_view text, std::size_t stop_after) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > stop_after) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Json parse_input(std::string_view text) {
  if (nesting_depth(text, MAX_INPUT_DEPTH) > MAX_INPUT_DEPTH)
    throw InvalidValue("The JSON input nests deeper than " + std::to_string(MAX_INPUT_DEPTH) + " levels.");
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // parse_error for bad syntax, out_of_range for numbers that do not fit.
    throw InvalidValue(excerpt(without_exception_id(e.what())));
  }
}

// The lead byte gives the width of each character, and a stray byte counts as one. With a limit of
// 3, "naïve" is cut after four bytes, giving "naï…". A sequence broken off at the end can push the
// position past the size, hence the >= test below.
std::string excerpt(std::string_view text, std::size_t limit) {
  std::size_t at = 0, characters = 0;
  while (at < text.size() && characters < limit) {
    auto lead = static_cast<unsigned char>(text[at]);
    std::size_t width = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    at += width;
    ++characters;
  }
  if (at >= text.size()) return std::string(text);
  return std::string(text.substr(0, at)) + "…";
}

}  // namespace reelwright
