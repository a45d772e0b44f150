/*
 * Processes UTF-8 text by code point, tolerating broken bytes, and offers two matchers: wildcards
 * over code points and PCRE2 expressions over bytes. The text functions share one splitter that
 * reports valid sequences and stray bytes separately, and each decides whether a stray byte is
 * kept, replaced by U+FFFD or counted as one character. Conversion to UTF-32 and back carries
 * stray bytes through unchanged. Wildcard patterns are compiled to tokens on every call, while a
 * Regex is compiled once and reused.
 */
#include "reelwright/base/text.hpp"

// This must come before the include: it makes the unsuffixed PCRE2 names mean the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <utf8proc.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace reelwright::text {
namespace {

// A stray byte b travels in UTF-32 as 0xDC00 + b, so 0xFF becomes 0xDCFF. Valid UTF-8 never
// decodes to a surrogate, so this cannot collide with a real character.
constexpr char32_t ESCAPE_BASE = 0xDC00;

// Calls on_point(code point, bytes) for each valid sequence and on_byte(byte) for each
// byte that does not start one.
template <class Point, class Byte>
void each(std::string_view text, Point&& on_point, Byte&& on_byte) {
  auto* s = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(s + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n > 0) {
      on_point(static_cast<char32_t>(cp), text.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      // Only one byte is skipped after a failure, so a sequence cut short, such as E2 82, is
      // reported as two stray bytes.
      on_byte(static_cast<unsigned char>(text[i]));
      ++i;
    }
  }
}

void append(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// The control characters and U+0085 are listed by hand because their Unicode category is control,
// not separator. The categories add the rest, including the no-break space U+00A0.
bool is_space(char32_t cp) {
  if ((cp >= 9 && cp <= 13) || (cp >= 0x1c && cp <= 0x1f) || cp == 0x85) return true;
  auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP;
}

// Lets map append any number of code points for each one read, and copies stray bytes through
// unchanged.
template <class Map>
std::string map_points(std::string_view text, Map&& map) {
  std::string out;
  out.reserve(text.size());
  each(text, [&](char32_t cp, std::string_view) { map(cp, out); },
       [&](unsigned char b) { out.push_back(static_cast<char>(b)); });
  return out;
}

}  // namespace

// Gives a form for comparing without regard to case, not for display. One character can become
// several: "ß" turns into "ss", so lengths and offsets of the input do not carry over.
std::string casefold(std::string_view text) {
  return map_points(text, [](char32_t cp, std::string& out) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
      return;
    }
    utf8proc_int32_t folded[8];
    int boundclass = 0;
    auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), folded, 8, UTF8PROC_CASEFOLD,
                                     &boundclass);
    // A negative n signals an error and adds nothing; the second test keeps the loop inside the
    // buffer should more room have been needed.
    for (utf8proc_ssize_t k = 0; k < n && k < 8; ++k) append(out, static_cast<char32_t>(folded[k]));
  });
}

// Maps each code point to exactly one other, so unlike in casefold "ß" stays "ß".
std::string to_lower(std::string_view text) {
  return map_points(text, [](char32_t cp, std::string& out) {
    append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  });
}

std::string nfc(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(text);  // already composed; the common case of file names
  std::string out;
  std::string run;
  // utf8proc_map refuses input with invalid bytes, so only the valid stretches between stray bytes
  // are composed, each on its own. An "e" followed by U+0301 becomes the single character U+00E9.
  auto flush = [&] {
    if (run.empty()) return;
    utf8proc_uint8_t* composed = nullptr;
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(run.data()),
                          static_cast<utf8proc_ssize_t>(run.size()), &composed,
                          static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (n >= 0)
      out.append(reinterpret_cast<const char*>(composed), static_cast<size_t>(n));
    else
      out += run;
    // The library allocates the result with malloc. After a failure the pointer is still null,
    // which free accepts.
    std::free(composed);
    run.clear();
  };
  each(text, [&](char32_t, std::string_view bytes) { run += bytes; },
       [&](unsigned char b) {
         // The pending stretch has to be written before the byte, or the two would change places.
         flush();
         out.push_back(static_cast<char>(b));
       });
  flush();
  return out;
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each(text, [&](char32_t, std::string_view bytes) { out += bytes; }, [&](unsigned char) { out += "\xEF\xBF\xBD"; });
  return out;
}

// Counts a stray byte as one character and writes it as U+FFFD, so the result is valid UTF-8 even
// when nothing is cut.
std::string prefix(std::string_view text, size_t count) {
  std::string out;
  size_t taken = 0;
  each(
      text,
      [&](char32_t, std::string_view bytes) {
        if (taken++ < count) out += bytes;
      },
      [&](unsigned char) {
        if (taken++ < count) out += "\xEF\xBF\xBD";
      });
  return out;
}

size_t length(std::string_view text) {
  size_t count = 0;
  each(text, [&](char32_t, std::string_view) { ++count; }, [&](unsigned char) { ++count; });
  return count;
}

std::string_view trim(std::string_view text) {
  // These start values describe an empty span, so a text of nothing but white space leaves begin
  // >= end and yields an empty view. For " a b " they end as 1 and 4, which selects "a b".
  size_t begin = text.size(), end = 0;
  size_t offset = 0;
  each(text,
       [&](char32_t cp, std::string_view bytes) {
         if (!is_space(cp)) {
           begin = std::min(begin, offset);
           end = offset + bytes.size();
         }
         offset += bytes.size();
       },
       [&](unsigned char) {
         // A stray byte is never white space, so it extends the kept span.
         begin = std::min(begin, offset);
         end = ++offset;
       });
  return begin >= end ? std::string_view() : text.substr(begin, end - begin);
}

std::string_view last_code_points(std::string_view text, size_t count) {
  // Holds the byte offset at which each character starts. For "aéb" it is 0, 1, 3; the last two
  // characters then begin at entry 3 - 2 = 1, which is offset 1, giving "éb".
  std::vector<size_t> starts;
  size_t offset = 0;
  each(text,
       [&](char32_t, std::string_view bytes) {
         starts.push_back(offset);
         offset += bytes.size();
       },
       [&](unsigned char) { starts.push_back(offset++); });
  if (starts.size() <= count) return text;
  return text.substr(starts[starts.size() - count]);
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  each(text, [&](char32_t cp, std::string_view) { out.push_back(cp); },
       [&](unsigned char b) { out.push_back(ESCAPE_BASE + b); });
  return out;
}

std::string from_code_points(std::u32string_view points) {
  std::string out;
  out.reserve(points.size());
  for (char32_t cp : points) {
    // Undoes the escape of code_points. A stray byte is at least 0x80, as ASCII is always valid,
    // so only 0xDC80 to 0xDCFF turn back into bytes. Other surrogates and values beyond Unicode
    // become U+FFFD.
    if (cp >= ESCAPE_BASE + 0x80 && cp <= ESCAPE_BASE + 0xFF)
      out.push_back(static_cast<char>(cp - ESCAPE_BASE));
    else if (utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(cp)))
      append(out, cp);
    else
      out += "\xEF\xBF\xBD";
  }
  return out;
}

namespace {

// One element of a compiled wildcard pattern. Literal, One and Set each take exactly one code
// point; Any stands for "*" and is handled by wildcard_match itself, which is why matches returns
// false for it.
struct Token {
  enum Kind { Literal, One, Any, Set } kind;
  explicit Token(Kind k, char32_t c = 0) : kind(k), literal(c) {}
  char32_t literal = 0;
  bool negated = false;
  // Inclusive pairs, with a single member stored as a pair of equal ends. A set whose ranges are
  // empty matches nothing or, when negated, everything.
  std::vector<std::pair<char32_t, char32_t>> ranges;

  bool matches(char32_t c) const {
    switch (kind) {
      case Literal: return c == literal;
      case One: return true;
      case Set: {
        bool in = false;
        for (auto [lo, hi] : ranges) in = in || (lo <= c && c <= hi);
        return in != negated;
      }
      case Any: return false;
    }
    return false;
  }
};

std::vector<Token> compile(std::u32string_view p) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < p.size()) {
    char32_t c = p[i++];
    if (c == U'*') {
      // Neighbouring stars merge into one, since "**" matches the same texts as "*".
      if (tokens.empty() || tokens.back().kind != Token::Any) tokens.emplace_back(Token::Any);
    } else if (c == U'?') {
      tokens.emplace_back(Token::One);
    } else if (c == U'[') {
      size_t j = i;
      if (j < p.size() && p[j] == U'!') ++j;
      if (j < p.size() && p[j] == U']') ++j;  // a "]" first in the set is a member
      while (j < p.size() && p[j] != U']') ++j;
      // Without a closing bracket the "[" stands for itself. Scanning resumes right after it, so
      // "[ab" matches the text "[ab".
      if (j >= p.size()) {
        tokens.emplace_back(Token::Literal, U'[');
        continue;
      }
      Token set(Token::Set);
      size_t k = i;
      if (p[k] == U'!') {
        set.negated = true;
        ++k;
      }
      while (k < j) {
        char32_t lo = p[k];
        // A range needs its end before the closing bracket: "[a-c]" gives one range, while "[a-]"
        // has the two members "a" and "-".
        if (k + 2 < j && p[k + 1] == U'-') {
          if (lo <= p[k + 2]) set.ranges.emplace_back(lo, p[k + 2]);  // "z-a" matches nothing
          k += 3;
        } else {
          set.ranges.emplace_back(lo, lo);
          ++k;
        }
      }
      tokens.push_back(std::move(set));
      i = j + 1;
    } else {
      tokens.emplace_back(Token::Literal, c);
    }
  }
  return tokens;
}

}  // namespace

// The pattern must cover the whole text, and case counts.
bool wildcard_match(std::u32string_view text, std::u32string_view pattern) {
  auto tokens = compile(pattern);
  // Every token but "*" takes exactly one code point, so the classic single-backtrack scan
  // (resume after the last "*" one code point further on) is complete and linear per star.
  size_t t = 0, k = 0;
  size_t star = std::string::npos, star_text = 0;
  while (t < text.size()) {
    if (k < tokens.size() && tokens[k].kind == Token::Any) {
      star = k++;
      star_text = t;
    } else if (k < tokens.size() && tokens[k].matches(text[t])) {
      ++k;
      ++t;
    } else if (star != std::string::npos) {
      // The last star takes one more code point and the tokens after it are tried again. With
      // "*ab" on "aab", "b" fails at position 1, so matching restarts there and succeeds.
      k = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (k < tokens.size() && tokens[k].kind == Token::Any) ++k;
  // Only stars may be left over, so "ab?" does not match "ab".
  return k == tokens.size();
}

struct Regex::Code {
  pcre2_code* code = nullptr;
};

Regex::Regex(std::string_view pattern, bool ignore_case) : code_(std::make_unique<Code>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // UCP makes classes such as \w follow Unicode. Invalid bytes are tolerated in the subject only;
  // the pattern itself must be valid UTF-8.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | (ignore_case ? PCRE2_CASELESS : 0);
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                              &offset, nullptr);
  if (!code_->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    // A bad pattern counts as a programming error, so this is not one of the failures shown to the
    // user. The destructor does not run after this throw, but there is no compiled code to free.
    throw std::logic_error("bad pattern " + std::string(pattern) + ": " + reinterpret_cast<char*>(message));
  }
  pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);  // only faster when available
}

Regex::~Regex() {
  if (code_) pcre2_code_free(code_->code);
}

// The match data is created for each call and the compiled code is only read, so several threads
// can share one Regex. Every negative result, an error such as an exceeded match limit included,
// counts as no match.
bool Regex::match(std::string_view subject, unsigned options) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options, data,
                       nullptr);
  pcre2_match_data_free(data);
  return rc >= 0;
}

bool Regex::search(std::string_view subject) const { return match(subject, 0); }

// Returns the start and the end past the last byte as byte offsets, not characters: "a" in "éa" is
// found at (2, 3). They are copied out before the match data that holds them is freed.
std::optional<std::pair<size_t, size_t>> Regex::find(std::string_view subject) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data, nullptr);
  std::optional<std::pair<size_t, size_t>> span;
  if (rc >= 0) {
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    span.emplace(ovector[0], ovector[1]);
  }
  pcre2_match_data_free(data);
  return span;
}
// Both anchors tie the match to the exact ends of the subject, whereas a "$" in the pattern would
// also accept a position before a final newline.
bool Regex::full_match(std::string_view subject) const { return match(subject, PCRE2_ANCHORED | PCRE2_ENDANCHORED); }
bool Regex::starts_with(std::string_view subject) const { return match(subject, PCRE2_ANCHORED); }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again: "a" to "aa" turns "aba" into "aabaa".
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace reelwright::text
