/*
 * Turns a JSON value into compact text by walking it recursively and appending every piece to one
 * output string. Numbers, literals and punctuation are written directly, and texts are copied
 * whole when a scan finds nothing to escape or repair. Other texts and the rarer value types go
 * through the library's own dump, which sets the format that the fast path has to match byte for
 * byte. The recursion goes as deep as the value nests.
 */
#include "reelwright/base/json.hpp"

#include <charconv>

namespace reelwright {

namespace {

// True when the text is well-formed UTF-8 with no byte the serializer escapes (controls,
// quote, backslash): it is then written as it is.
bool verbatim(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\') return false;
      ++p;
      continue;
    }
    // The well-formed sequences: no overlong forms, no surrogates, nothing past U+10FFFF.
    std::size_t length;
    // These bounds apply to the second byte alone, where the special lead bytes narrow them. E0 80
    // 80, an overlong form, fails because 0x80 is below the 0xA0 set for E0.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      // A continuation byte without a lead, or one of C0, C1 and F5 to FF, which start no valid
      // sequence.
      return false;
    }
    // A sequence cut off by the end of the text must be refused before its later bytes are read.
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += length;
  }
  return true;
}

void write_text(std::string& out, const std::string& text) {
  if (verbatim(text)) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

template <class Number>
void write_number(std::string& out, Number number) {
  // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20 characters,
  // so to_chars cannot run out of room and its error code needs no check.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

void write(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        write_text(out, key);
        out += ':';
        write(out, member);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        write(out, element);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      write_text(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::number_integer:
      write_number(out, value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      write_number(out, value.get<std::uint64_t>());
      break;
    default:  // reals (their shortest form), binary and discarded values: as the library writes them
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
      break;
  }
}

}  // namespace

std::string dump_compact(const Json& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace reelwright
