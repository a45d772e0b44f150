#pragma once
// Unicode helpers shared by the catalogue, on utf8proc. Texts are UTF-8 byte strings. File
// names on Linux need not be valid UTF-8, so every function here accepts invalid bytes:
// they pass through unchanged (or, for code_points, as U+DC80..U+DCFF, the way Python's
// "surrogateescape" keeps them), never merging two different names into one.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace reelwright::text {

// Full Unicode case folding ("Straße" and "STRASSE" both become "strasse"), for comparing
// names without regard to case. Stable for a given Unicode version.
std::string casefold(std::string_view text);

// Simple lower-case mapping, one code point to one ("Straße" stays "straße"), like an
// invariant-culture ToLower.
std::string to_lower(std::string_view text);

// Canonical composition (NFC). Invalid bytes are kept.
std::string nfc(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD, for showing and storing.
std::string valid_utf8(std::string_view text);

// The first `count` code points of the text, with invalid sequences replaced by U+FFFD
// first, so a cut never splits a character and the result is always valid UTF-8.
std::string prefix(std::string_view text, size_t count);

// Number of code points; each invalid byte counts as one.
size_t length(std::string_view text);

// The text with every occurrence of `from` (not empty) replaced by `to`, left to right;
// replaced text is not searched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// The text without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

// The last `count` code points of the text (all of it when shorter).
std::string_view last_code_points(std::string_view text, size_t count);

// Decodes to code points; an invalid byte b becomes U+DC00 + b.
std::u32string code_points(std::string_view text);

// Encodes code points as UTF-8; U+DC80..U+DCFF become the bytes they stand for.
std::string from_code_points(std::u32string_view points);

// Shell-style wildcard match of a whole text: "*" any run, "?" one code point, "[set]" one
// code point of the set (with ranges "a-z"), "[!set]" one outside it, and a "[" without its
// "]" literal. Case-sensitive: fold both sides first for a case-free match.
bool wildcard_match(std::u32string_view text, std::u32string_view pattern);

// A fixed regular expression (PCRE2) over UTF-8 with Unicode classes: \w, \d and \b know
// letters and digits of every script. Invalid bytes in a subject never match anything but
// do not make matching fail. Compiled once; matching is thread-safe.
class Regex {
 public:
  // Throws std::logic_error on a bad pattern, which is a programming error.
  explicit Regex(std::string_view pattern, bool ignore_case = false);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool search(std::string_view subject) const;       // a match anywhere
  bool full_match(std::string_view subject) const;   // a match covering the whole subject
  bool starts_with(std::string_view subject) const;  // a match anchored at the start
  // Byte offsets [begin, end) of the leftmost match, or nothing.
  std::optional<std::pair<size_t, size_t>> find(std::string_view subject) const;

 private:
  bool match(std::string_view subject, unsigned options) const;
  struct Code;
  std::unique_ptr<Code> code_;
};

}  // namespace reelwright::text
