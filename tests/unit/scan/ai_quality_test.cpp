/*
 * Pins down how generated clip texts are cleaned: car model names are cut back to the make and
 * claims about sound are taken out. clean_text is checked first on single strings, then
 * clean_generated on whole records, where the same rules reach titles, descriptions, keyword lists
 * and nested moments. Expected texts are compared exactly, so spacing, end marks and letter case
 * are part of the contract. The last test guards the line layout of the guidance text that goes
 * into prompts.
 */
#include "reelwright/scan/ai_quality.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace reelwright::ai_quality {
namespace {

// Views are enough because the tables hold string literals, which outlive the loops, and they let
// the tables be constexpr.
struct Case {
  std::string_view input;
  std::string_view expected;
};

// The make keeps its letter case while the model goes together with the space before it, so "BMW
// 320d estate" becomes "BMW estate". The match has to end at a word boundary, which is why "X5s"
// stays whole.
TEST(CleanText, VehicleModelsAreCutBackToTheMakeAsWritten) {
  constexpr Case kCases[] = {
      {"A silver Audi A4 Quattro drives along a coastal road.", "A silver Audi drives along a coastal road."},
      {"A black bmw X5 and a Tesla Model 3 are parked. A Mercedes-Benz C-Class passes.",
       "A black bmw and a Tesla are parked. A Mercedes-Benz passes."},
      {"BMW 3 Series touring", "BMW touring"},
      {"BMW 320d estate", "BMW estate"},
      {"An AUDI rs 6 and an Audi RS6 and an audi e-tron", "An AUDI and an Audi and an audi"},
      {"A Mercedes GLE and a mercedes C 200 and a Mercedes V-Class", "A Mercedes and a mercedes and a Mercedes"},
      // Not a model of the rule: wrong digit, no word boundary, unknown make.
      {"An Audi A9 and a BMW X9 and a Tesla Model Z", "An Audi A9 and a BMW X9 and a Tesla Model Z"},
      {"A BMW X5s badge", "A BMW X5s badge"},
      {"A Ford Focus", "A Ford Focus"},
      // Word boundaries and spaces of every script.
      {"éAudi A4 drives.", "éAudi A4 drives."},
      {"An Audi\u00a0A4 parks.", "An Audi parks."},
  };
  for (const auto& c : kCases) EXPECT_EQ(clean_text(c.input), c.expected) << c.input;
}

// Taking a clause out also repairs what is left. In "A red car drives past; trees line the road.
// No audio is present." the last sentence goes and the remaining semicolon becomes a comma, while
// text without a claim keeps its semicolon.
TEST(CleanText, AudioClaimsAreRemovedClauseByClause) {
  constexpr Case kCases[] = {
      {"A tractor crosses a field. There is no audio.", "A tractor crosses a field."},
      {"Cattle graze on a hillside while the video is silent.", "Cattle graze on a hillside."},
      {"Waves crash on rocks; no background music is present.", "Waves crash on rocks."},
      {"A drone shot of a lake, and the audio track is not available.", "A drone shot of a lake."},
      {"A red car drives past; trees line the road. No audio is present.",
       "A red car drives past, trees line the road."},
      {"A man speaks to the camera without any audio. Trees sway in the wind.", "Trees sway in the wind."},
      {"A technician adjusts a mixer without audio equipment visible.",
       "A technician adjusts a mixer without audio equipment visible."},
      {"No sound.", ""},
      // A no-break space separates sentences and clauses like any other space.
      {"A car drives.\u00a0There is no audio.", "A car drives."},
      {"Gulls circle; there is no\u00a0music", "Gulls circle"},
      {"A dog waits… There is no sound.", "A dog waits…"},
      {"A dog waits…\u2003No audio. Rain.", "A dog waits… Rain."},
      // Split before "and"/"with" only where an audio clause starts.
      // A sentence that loses its end mark gets a full stop, whatever the mark was.
      {"Boats float in a harbour with no sound audible!", "Boats float in a harbour."},
      {"Boats and gulls in a harbour and the clip is silent", "Boats and gulls in a harbour"},
      // "without" stays with its own clause.
      {"Children play football without sound on a muddy pitch.", "Children play football."},
      // Text without a claim keeps its own separators and spacing.
      {"  Rain falls; people walk while lights glow.  ", "  Rain falls; people walk while lights glow.  "},
  };
  for (const auto& c : kCases) EXPECT_EQ(clean_text(c.input), c.expected) << c.input;
}

// Strings held in JSON are cleaned and may end up empty; a number or null has to keep both type
// and value.
TEST(CleanText, NonTextValuesComeBackUnchanged) {
  EXPECT_EQ(clean_text(Json(42)), Json(42));
  EXPECT_EQ(clean_text(Json(nullptr)), Json(nullptr));
  EXPECT_EQ(clean_text(Json("No audio.")), Json(""));
}

TEST(CleanGenerated, CleansFieldsKeywordsScopeAndMomentsWithoutChangingTheInput) {
  const Json record = {
      {"title", "A BMW M3 on a track"},
      {"description", "A car races. The video is silent."},
      {"keywords", {"Cows", "cows", "no audio", "Audi Q5", 7, "  ", "SILENCE", "Field "}},
      {"shot_type", "ground"},
      {"category_reason", "Continuous shot with no audio."},
      {"summary_scope", "Five visual samples; no audio"},
      {"moments", {{{"title", "Tesla Model Y"}, {"keywords", {"sound", "road"}}}, "not a map"}},
  };
  // A deep copy, so that a change made through the argument, even inside the nested moments, would
  // show up in the comparison.
  const Json before = record;
  Json cleaned = clean_generated(record);
  EXPECT_EQ(record, before);
  EXPECT_EQ(cleaned["title"], "A BMW on a track");
  EXPECT_EQ(cleaned["description"], "A car races.");
  // Of eight entries three remain: "cows" repeats "Cows", "no audio" and "SILENCE" are sound
  // claims, 7 is not text and the blank entry has nothing left after trimming. "Audi Q5" is cut to
  // the make and "Field " loses its space.
  EXPECT_EQ(cleaned["keywords"], Json({"Cows", "Audi", "Field"}));
  EXPECT_EQ(cleaned["category_reason"], "Continuous shot.");
  EXPECT_EQ(cleaned["summary_scope"], "Five visual samples");
  EXPECT_EQ(cleaned["shot_type"], "ground");
  EXPECT_EQ(cleaned["moments"][0]["title"], "Tesla");
  EXPECT_EQ(cleaned["moments"][0]["keywords"], Json({"road"}));
  EXPECT_EQ(cleaned["moments"][1], "not a map");
  // Key order is kept.
  EXPECT_EQ(cleaned.begin().key(), "title");
}

// A description consisting of nothing but a sound claim is kept, at the top level and inside
// moments, because a record without a description is worse than one with a needless sentence.
TEST(CleanGenerated, ADescriptionThatWouldBeEmptiedKeepsItsText) {
  const Json record = {{"title", "No sound."},
                       {"description", "There is no audio."},
                       {"moments", {{{"description", "No music is heard."}}}}};
  Json cleaned = clean_generated(record);
  EXPECT_EQ(cleaned["description"], "There is no audio.");
  EXPECT_EQ(cleaned["moments"][0]["description"], "No music is heard.");
  EXPECT_EQ(cleaned["title"], "");  // only descriptions are kept whole
  // The exception applies only when nothing would remain; here "A boat." survives, so the claim is
  // removed as usual.
  EXPECT_EQ(clean_generated(Json{{"description", "A boat. No sound."}})["description"], "A boat.");
}

TEST(CleanGenerated, KeywordDuplicatesAreFoundByUnicodeCaseFolding) {
  // Folding turns ß into ss, so "Straße" and "STRASSE" compare equal, which plain lower-casing
  // would miss. The first spelling met is the one kept.
  Json cleaned = clean_generated(Json{{"keywords", {"Straße", "STRASSE", "Ärger", "ärger"}}});
  EXPECT_EQ(cleaned["keywords"], Json({"Straße", "Ärger"}));
}

TEST(FactualGuidance, IsSixLinesWithoutTrailingLineFeed) {
  // Five line feeds separate six lines. A trailing one would put an empty line between the
  // guidance and whatever a prompt appends to it.
  EXPECT_EQ(std::count(FACTUAL_GUIDANCE.begin(), FACTUAL_GUIDANCE.end(), '\n'), 5);
  EXPECT_NE(FACTUAL_GUIDANCE.back(), '\n');
}

}  // namespace
}  // namespace reelwright::ai_quality
