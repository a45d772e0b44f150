/*
 * Turns JSON values and raw text into typed results, returning an empty optional or false on a
 * mismatch instead of throwing. The readers keep no state and don't depend on each other's order,
 * so a caller can look up a member and pass it straight to a reader: an absent key arrives as
 * null, which the typed readers refuse like a wrong type. Generating an id is the exception, as it
 * throws when randomness fails.
 */
#include "reelwright/base/validation.hpp"

#include <openssl/rand.h>
#include <utf8proc.h>

#include <limits>
#include <stdexcept>

#include "reelwright/base/text.hpp"

namespace reelwright::validation {

std::size_t length(std::string_view text) {
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  std::size_t count = 0;
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // An invalid sequence gives a negative result; stepping one byte keeps the loop moving, so
    // "a", 0xFF, "b" counts as 3.
    if (n <= 0) n = 1;
    p += n;
    left -= n;
    ++count;
  }
  return count;
}

std::string new_id() {
  unsigned char bytes[ID_LENGTH / 2];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No secure random source");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // High half first, so byte 0x3f becomes "3f" and 16 bytes fill the 32 characters.
    id += HEX[b >> 4];
    id += HEX[b & 15];
  }
  return id;
}

const Json& member(const Json& object, std::string_view key) {
  // Static, so the returned reference stays valid after the call; a found member's reference lives
  // only as long as `object` keeps it.
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::optional<bool> boolean(const Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

std::optional<std::int64_t> whole(const Json& value, std::int64_t min, std::int64_t max) {
  std::int64_t n = 0;
  // Tested first because is_number_integer() also holds for unsigned values, and a huge one must
  // be refused before the cast could turn it negative.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    n = static_cast<std::int64_t>(u);
  } else if (value.is_number_integer()) {
    n = value.get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  if (n < min || n > max) return std::nullopt;
  return n;
}

std::optional<std::string> text(const Json& value, std::size_t max_length) {
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  // A byte count within the limit needs no character count.
  if (s.size() > max_length && length(s) > max_length) return std::nullopt;
  return s;
}

bool hex_id(std::string_view value, std::size_t length) {
  if (value.size() != length) return false;
  for (char c : value)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool hex_id(const Json& value, std::size_t length) {
  // The type test must come first, since get_ref throws on a non-string.
  return value.is_string() && hex_id(std::string_view(value.get_ref<const std::string&>()), length);
}

bool only_keys(const Json& value, std::initializer_list<std::string_view> known) {
  if (!value.is_object()) return false;
  for (const auto& [key, _] : value.items()) {
    bool found = false;
    for (auto k : known) found = found || k == key;
    if (!found) return false;
  }
  // An empty object passes.
  return true;
}

std::optional<std::int64_t> whole_text(std::string_view value) {
  std::string_view digits = text::trim(value);
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Nineteen digits reach at most 9999999999999999999, below the unsigned 64-bit limit, so the sum
  // below cannot wrap.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return negative ? -static_cast<std::int64_t>(n) : static_cast<std::int64_t>(n);
}

}  // namespace reelwright::validation
