/*
 * Keeps the one Volumes object the process shares and folds UTF-8 text to lower case, code point
 * by code point, with ASCII handled directly and the rest by utf8proc.
 */
#include "platform/volumes.hpp"

#include <utf8proc.h>

namespace reelwright::platform {

const Volumes& system_volumes() {
  // Never destroyed: a probe thread held by a hung mount may still use it while the process
  // exits.
  static const Volumes* volumes = new Volumes;
  return *volumes;
}

std::string windows_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // Malformed input gives a negative result. Copying a single byte and stepping by one keeps the
    // loop moving, and decoding starts again at the very next byte.
    if (n <= 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    utf8proc_uint8_t buffer[4];
    auto written = utf8proc_encode_char(utf8proc_tolower(cp), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(written));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace reelwright::platform
