#pragma once
// Strict reading of JSON input: a boolean is never a number, a whole number is a JSON
// integer (1.0 is not whole), text lengths count characters (code points), and ids have their
// exact shape. Each reader returns the value when it meets the rule and nothing otherwise;
// the caller raises its own message, since every operation words its refusals itself.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "reelwright/base/json.hpp"

namespace reelwright::validation {

inline constexpr std::size_t CLIP_ID_LENGTH = 20;
// Lists, notes, shoots, LUTs, storage sources and plans.
inline constexpr std::size_t ID_LENGTH = 32;

// A new random id of ID_LENGTH lower-case hexadecimal characters, from the system's
// cryptographic random source.
std::string new_id();

// The number of characters in UTF-8 text; a byte that is not part of a valid sequence counts
// as one character.
std::size_t length(std::string_view text);

// The member `key` of `object`, or null when it is absent or `object` is not an object.
const Json& member(const Json& object, std::string_view key);

// true or false; numbers and texts are not booleans.
std::optional<bool> boolean(const Json& value);

// A JSON integer (never a boolean, never a number with a fraction or exponent part) within
// [min, max].
std::optional<std::int64_t> whole(const Json& value, std::int64_t min = INT64_MIN,
                                  std::int64_t max = INT64_MAX);

// A whole number written as text: an optional sign and decimal digits, surrounding white
// space allowed; nothing for anything else or a value outside the 64-bit range.
std::optional<std::int64_t> whole_text(std::string_view value);

// Text of at most `max_length` characters.
std::optional<std::string> text(const Json& value, std::size_t max_length = SIZE_MAX);

// True for text of exactly `length` lower-case hexadecimal characters.
bool hex_id(std::string_view value, std::size_t length);
bool hex_id(const Json& value, std::size_t length);

// True when `value` is an object and each of its keys is one of `known`.
bool only_keys(const Json& value, std::initializer_list<std::string_view> known);

// `value` when present, else throws `Error(message)`:
//   auto on = required<InvalidValue>(validation::boolean(body["value"]), "...");
template <class Error, class T>
T required(std::optional<T> value, const char* message) {
  if (!value) throw Error(message);
  return std::move(*value);
}

}  // namespace reelwright::validation
