/*
 * Walks UTF-8 text one code point at a time and builds cleaned, cut or trimmed copies from that
 * walk. The public functions pass for_each a callback that returns false to stop early, and
 * invalid bytes reach it already replaced, so results are valid UTF-8. Case folding cleans its
 * input this way before handing it to utf8proc.
 */
#include "reelwright/utf8.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace reelwright::utf8 {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool is_space(utf8proc_int32_t cp) {
  // U+0085 and the line and paragraph separators are outside category Zs, so they are named one by
  // one.
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0) return true;
  return utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS || cp == 0x2028 || cp == 0x2029;
}

// Calls `f(code_point, bytes)` for each character; invalid bytes come as U+FFFD one at a time.
template <typename F>
void for_each(std::string_view text, F&& f) {
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      if (!f(0xFFFD, REPLACEMENT)) return;
      // Steps over a single bad byte, so decoding resumes at the next one and the loop always
      // advances.
      n = 1;
    } else if (!f(cp, std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)))) {
      return;
    }
    p += n;
    left -= n;
  }
}

}  // namespace

std::string replace_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each(text, [&](utf8proc_int32_t, std::string_view bytes) {
    out.append(bytes);
    return true;
  });
  return out;
}

std::string prefix(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t n = 0;
  for_each(text, [&](utf8proc_int32_t, std::string_view bytes) {
    if (n++ >= count) return false;
    out.append(bytes);
    return true;
  });
  return out;
}

std::string casefold(std::string_view text) {
  std::string valid = replace_invalid(text);
  utf8proc_uint8_t* folded = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                    static_cast<utf8proc_ssize_t>(valid.size()), &folded,
                                    static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_STABLE));
  // On failure the caller gets the cleaned but unfolded text. On success utf8proc has allocated
  // the buffer with malloc, hence std::free.
  if (n < 0) return valid;
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(folded, &std::free);
  return std::string(reinterpret_cast<const char*>(folded), static_cast<size_t>(n));
}

std::string trim(std::string_view text) {
  std::size_t start = std::string_view::npos, end = 0, offset = 0;
  for_each(text, [&](utf8proc_int32_t cp, std::string_view bytes) {
    if (!is_space(cp)) {
      if (start == std::string_view::npos) start = offset;
      end = offset + bytes.size();
    }
    offset += bytes.size();
    return true;
  });
  if (start == std::string_view::npos) return {};
  // Offsets count replacement bytes for invalid input; fall back to the cleaned text then.
  std::string valid = replace_invalid(text);
  // Each invalid byte grows from one byte to three, so equal sizes mean the offsets fit the input.
  // The second call gets valid text and goes no deeper.
  if (valid.size() != text.size()) return trim(valid);
  return std::string(text.substr(start, end - start));
}

}  // namespace reelwright::utf8
