/*
 * Cuts UTF-8 text into case-folded words in one pass. Each decoded code point either extends the
 * current word or ends it, and malformed bytes are skipped one at a time, so any input reaches the
 * end.
 */
#include "reelwright/search.hpp"

#include <utf8proc.h>

namespace reelwright {

namespace {

// Letters and numbers of every script count, but combining marks do not: an "e" followed by a
// separate U+0301 accent ends the word there.
bool is_word_char(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  // Empty words are dropped, so a run of separators yields nothing.
  auto flush = [&] {
    if (!current.empty()) words.push_back(std::move(current));
    current.clear();
  };
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // an invalid byte ends the word
      flush();
      ++p;
      --left;
      continue;
    }
    p += n;
    left -= n;
    if (!is_word_char(cp)) {
      flush();
      continue;
    }
    // Full case folding may turn one code point into several (ß -> ss).
    utf8proc_int32_t folded[8];
    int last = 0;
    utf8proc_ssize_t count =
        utf8proc_decompose_char(cp, folded, 8, UTF8PROC_CASEFOLD, &last);
    // An error or an oversized folding keeps the code point unfolded, so the loop below reads only
    // filled entries.
    if (count < 0 || count > 8) {
      folded[0] = cp;
      count = 1;
    }
    for (utf8proc_ssize_t i = 0; i < count; ++i) {
      utf8proc_uint8_t buf[4];
      utf8proc_ssize_t len = utf8proc_encode_char(folded[i], buf);
      current.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
    }
  }
  // Text that ends inside a word has no separator to push it.
  flush();
  return words;
}

}  // namespace reelwright
