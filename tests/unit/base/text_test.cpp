/*
 * Fixes the behaviour of the text helpers on several scripts and on bytes that are not valid
 * UTF-8. Such bytes must not raise an error: most helpers keep them, and valid_utf8 replaces them.
 * code_points links the tests, since wildcard_match works on its result and from_code_points turns
 * it back into the original bytes.
 */
#include "reelwright/base/text.hpp"

#include <gtest/gtest.h>

namespace reelwright::text {
namespace {

TEST(Text, CaseFoldingAndLowerCase) {
  struct Case {
    std::string in, folded, lowered;
  };
  // A sigma at the end of a word becomes the ordinary "σ", not the final form "ς", because letters
  // are mapped without regard to their place. The literal holding \xff is split because the hex
  // escape would otherwise take the following "B" as another digit.
  const Case cases[] = {
      {"Avid MediaFiles", "avid mediafiles", "avid mediafiles"},
      {"Straße", "strasse", "straße"},  // full folding expands, simple lower-casing does not
      {"STRASSE", "strasse", "strasse"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ", "σίσυφοσ"},
      {"ÀÉÎ", "àéî", "àéî"},
      {"ＡＢＣ", "ａｂｃ", "ａｂｃ"},
      {"日本語", "日本語", "日本語"},
      {std::string("A\xff" "B\xc3"), std::string("a\xff" "b\xc3"), std::string("a\xff" "b\xc3")},  // bad bytes kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(casefold(c.in), c.folded) << c.in;
    EXPECT_EQ(to_lower(c.in), c.lowered) << c.in;
  }
}

TEST(Text, NormalisationLengthsAndTrimming) {
  EXPECT_EQ(nfc("e\u0301"), "\u00e9");
  EXPECT_EQ(nfc(std::string("e\u0301\xff")), std::string("\u00e9\xff"));
  EXPECT_EQ(length("日本語"), 3u);
  // Each bad byte counts as one character, so "a" and two of them make 3.
  EXPECT_EQ(length(std::string("a\xff\xfe")), 3u);
  EXPECT_EQ(valid_utf8(std::string("a\xff" "b")), "a\uFFFDb");
  // The no-break space and the ideographic space are trimmed like ASCII ones, while the space
  // inside the text stays.
  EXPECT_EQ(trim("\u00a0\t x y \u3000\n"), "x y");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(last_code_points("abc日本", 2), "日本");
  EXPECT_EQ(last_code_points("ab", 5), "ab");
}

TEST(Text, CodePointsKeepInvalidBytes) {
  std::string name = std::string("clip-\xff\xfe-日本.mp4");
  auto points = code_points(name);
  // A bad byte is stored as 0xDC00 plus its value, here 0xDC00 + 0xFF. Valid UTF-8 cannot produce
  // such a lone surrogate, so the way back is unambiguous. "clip-" fills places 0 to 4, which puts
  // the first bad byte at 5.
  EXPECT_EQ(points[5], U'\xDCFF');
  EXPECT_EQ(from_code_points(points), name);
}

TEST(Text, WildcardMatch) {
  struct Case {
    std::string text, pattern;
    bool matches;
  };
  // The pattern has to cover the whole text. A "]" directly after "[" or "[!" belongs to the set,
  // so "[]]" matches "]", while "[!]" is never closed and is taken literally. The long run of "a"
  // would make a simple backtracking matcher try a huge number of splits before failing.
  const Case cases[] = {
      {"a001.mp4", "*.mp4", true},
      {"a001.mp4", "a?1.mp4", false},
      {"a001.mp4", "a??1.mp4", true},
      {"a001.mp4", "*", true},
      {"", "*", true},
      {"", "?", false},
      {"b.mp4", "[abc].mp4", true},
      {"d.mp4", "[abc].mp4", false},
      {"d.mp4", "[!abc].mp4", true},
      {"a.mp4", "[!abc].mp4", false},
      {"m.mp4", "[a-z].mp4", true},
      {"M.mp4", "[a-z].mp4", false},
      {"-.mp4", "[a-].mp4", true},
      {"m.mp4", "[z-a].mp4", false},  // a reversed range matches nothing
      {"].mp4", "[]].mp4", true},
      {"x.mp4", "[!]].mp4", true},
      {"[ab.mp4", "[ab.mp4", true},  // unclosed "[" is literal
      {"[!].mp4", "[!].mp4", true},
      {"a[b", "a[b", true},
      {"日本.mov", "??.mov", true},  // "?" is one code point, not one byte
      {"日本.mov", "[日月]*", true},
      {"abcabcabd", "*abc*abd", true},
      {"aaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*c", false},
      {"draft.mp4.bak", "*.mp4", false},
      {"a\\b", "a\\b", true},  // backslash is an ordinary character
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildcard_match(code_points(c.text), code_points(c.pattern)), c.matches)
        << c.text << " ~ " << c.pattern;
}

TEST(Text, RegexIsUnicodeAwareAndToleratesBadBytes) {
  // The underscore is listed beside \W because regular expressions count it as a word character.
  // With \W alone, "x_final_y" would not match.
  Regex word(R"((?:^|[\W_])final\d*(?:$|[\W_]))");
  EXPECT_TRUE(word.search("wedding final v2"));
  EXPECT_TRUE(word.search("final٣"));         // Arabic-Indic digit is a digit
  EXPECT_FALSE(word.search("finalé"));        // a letter of any script continues the word
  EXPECT_FALSE(word.search("finalcut"));
  EXPECT_TRUE(word.search(std::string("\xff final")));

  Regex clip(R"([ca]\d{4,})");
  EXPECT_TRUE(clip.full_match("c0001"));
  // The same pattern is held to different anchors: full_match needs the whole text, starts_with
  // only its beginning, and search accepts a hit at any place.
  EXPECT_FALSE(clip.full_match("c0001x"));
  EXPECT_TRUE(clip.starts_with("c0001x"));
  EXPECT_FALSE(clip.starts_with("xc0001"));
  EXPECT_TRUE(clip.search("xc0001"));

  Regex caseless("s-?log3", true);
  EXPECT_TRUE(caseless.search("S-LOG3"));
}

}  // namespace
}  // namespace reelwright::text
