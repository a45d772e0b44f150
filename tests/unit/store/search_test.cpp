/*
 * Exercises the search code from text to result: text is split into folded tokens, each token
 * widens into variants, and those variants are either scored against weighted fields or joined
 * into an index expression. Clip matching adds timed samples to the field scoring. Most tests walk
 * a table of cases and stream the input into the assertion, so a failure names its row.
 */
#include <gtest/gtest.h>

#include "reelwright/store/search.hpp"

namespace reelwright::search {
namespace {

using Words = std::vector<std::string>;

TEST(Search, TokensAreFoldedLetterAndDigitRunsOfAnyScript) {
  struct Case {
    const char* text;
    Words words;
  };
  // The invalid byte row is written as two adjacent literals because a hex escape would otherwise
  // swallow the following b as another digit. That byte separates tokens just as punctuation does.
  const Case cases[] = {
      {"Boat_Trip-02.MOV", {"boat", "trip", "02", "mov"}},
      {"Café ÉTÉ", {"café", "été"}},
      {"STRASSE Straße", {"strasse", "strasse"}},
      {"Москва, 東京タワー", {"москва", "東京タワー"}},
      {"  ", {}},
      {"a\xff" "b", {"a", "b"}},
      // Decomposed names (as macOS and some cameras write them) give the composed word.
      {"Re\u0301union.mp4", {"r\u00e9union", "mp4"}},
      // Vowel signs and viramas (Mn, Mc) are part of the word, not breaks inside it.
      {"नमस्ते दुनिया", {"नमस्ते", "दुनिया"}},
      {"x\u20DD", {"x\u20DD"}},  // an enclosing mark (Me)
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.text), c.words) << c.text;
}

TEST(Search, VariantsFollowSynonymGroupsElsePluralRules) {
  struct Case {
    const char* word;
    Words variants;
  };
  // Vector equality makes order part of the contract: a synonym group keeps its own order
  // whichever member is asked for, while the plural rule puts the queried word first. In UTF-8
  // "ñus" is four bytes but three characters, so it keeps its s.
  const Case cases[] = {
      {"cars", {"car", "cars", "automobile", "automobiles"}},
      {"aerial", {"drone", "aerial"}},
      {"dogs", {"dogs", "dog"}},
      {"bus", {"bus", "buss"}},  // three characters: never singularised
      {"dog", {"dog", "dogs"}},
      {"ñus", {"ñus", "ñuss"}},  // length counts characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(variants(c.word), c.variants) << c.word;
}

TEST(Search, MatchScoresTheMeanFieldWeightAndExplainsIt) {
  const std::vector<Field> fields = {{"title", "Automobile on the coastal road"},
                                     {"keywords", "road trip"},
                                     {"description", "A red car drives past buses."},
                                     {"filename", "harbour_0001.mov"}};
  struct Case {
    const char* query;
    double score;
    const char* reason;
  };
  // Each query word counts its best field, and the score is the mean: road in title (4) and
  // harbour in filename (1) give 2.5. One unmatched word zeroes the whole query, and a repeated
  // word is reported once.
  const Case cases[] = {
      {"cars", 4, "automobile in title"},
      {"coastline", 4, "coastal in title"},
      {"road harbour", 2.5, "road in title; harbour in filename"},
      {"road road", 4, "road in title"},
      {"trip", 3, "trip in keywords"},
      {"bus", 0, ""},  // "buses" is not a variant of "bus"
      {"road zebra", 0, ""},
      {"!!!", 0, ""},
  };
  for (const auto& c : cases) {
    auto m = match(c.query, fields);
    EXPECT_DOUBLE_EQ(m.score, c.score) << c.query;
    EXPECT_EQ(m.reason, c.reason) << c.query;
  }
}

TEST(Search, MatchClipTakesTimedSamplesWithTheirMoment) {
  Json clip = {{"title", "Harbour"},
               {"keywords", {"boat"}},
               {"description", ""},
               {"filename", "a.mov"},
               {"ai",
                {{"moments",
                  {{{"seconds", 12}, {"title", "Gull"}, {"description", "a gull"}},
                   {{"seconds", 3725.4}, {"title", "Dog"}, {"keywords", {"dog"}}},
                   {{"seconds", 4000}, {"description", "dog"}}}}}}};
  auto dog = match_clip("dogs", clip);
  EXPECT_DOUBLE_EQ(dog.score, 4);
  // Minutes are not rolled into hours: 3725.4 seconds is 62 full minutes (3720) plus 5, with the
  // fraction dropped only in the text.
  EXPECT_EQ(dog.reason, "Matching sample at 62:05");
  EXPECT_EQ(dog.moment, 3725.4);

  // The first sample with any score is taken even below the clip's own score.
  auto gull = match_clip("harbour", clip);
  EXPECT_DOUBLE_EQ(gull.score, 4);
  EXPECT_EQ(gull.reason, "harbour in title");
  // A match on the clip's own fields leaves the moment unset.
  EXPECT_FALSE(gull.moment);
  auto boat_gull = match_clip("gull", clip);
  EXPECT_EQ(boat_gull.reason, "Matching sample at 0:12");

  EXPECT_EQ(match_clip("zebra", clip).score, 0);
}

TEST(Search, ExpressionQuotesEveryVariantSoIndexSyntaxIsNeverInterpreted) {
  // Variants are ORed within a word and words are ANDed. They appear alphabetically here, unlike
  // the order variants() returns for "dogs".
  EXPECT_EQ(expression("Dogs sea"),
            "(\"dog\" OR \"dogs\") AND (\"ocean\" OR \"oceanside\" OR \"sea\" OR \"seaside\")");
  EXPECT_EQ(expression("NEAR(a b) OR \"x\" * -c:"),
            "(\"near\" OR \"nears\") AND (\"a\" OR \"as\") AND (\"b\" OR \"bs\") AND "
            "(\"or\" OR \"ors\") AND (\"x\" OR \"xs\") AND (\"c\" OR \"cs\")");
  // Input without tokens yields an empty expression, not empty parentheses.
  EXPECT_EQ(expression("*** ---"), "");
}

}  // namespace
}  // namespace reelwright::search
