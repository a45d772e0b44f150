/*
 * Runs tables of sample paths, rule sets and clips through classify, validate and decision, and
 * compares the results and message texts exactly. The three fit together: validate turns a loose
 * rule object into a complete one, and decision takes such an object with a clip, whose category
 * can come from its path or from a stored media_category. The last test asks a catalogue
 * connection for suggest_category in SQL and expects the categories classify gives. That test
 * alone opens a catalogue, in a temporary folder; the tables need no files on disk.
 */
#include "reelwright/library/scan_review.hpp"

#include <gtest/gtest.h>

#include "reelwright/catalog.hpp"
#include "reelwright/base/errors.hpp"
#include "support/footage.hpp"

namespace reelwright {
namespace {

// Several rows fit more than one rule, and the reason shows which one won. IMG_0001.JPG under
// Exports is a camera photo, not a finished video, and teaser.mp4 under "Exports 2024" is judged
// by its name. Moving a rule in classify can change the reason while the category stays the same,
// so both are checked.
TEST(Classify, NamingRulesInOrder) {
  struct Case {
    std::string path, category, reason;
  };
  // The reasons are compared word for word, so a new wording in classify has to be repeated here.
  const std::string photo = "Photo selected for the photo library";
  const std::string graphic = "Filename suggests a standalone graphic, logo or animation";
  const std::string final_name = "Filename suggests a final, master or export";
  const std::string camera_naming = "Recognised camera clip naming pattern";
  const std::string maker = "Recognised manufacturer clip naming pattern";
  // Needs the extension as well as the digits: 00012.MTS is camera, while 00012.mp4 falls through
  // to unknown.
  const std::string avchd = "Numbered AVCHD recording";
  const std::string mxf = "Recognised numbered MXF clip pattern";
  const std::string edited = "Filename suggests an edited version, teaser or highlights";
  // The folder name may go on after a space or a dot, as in "Exports (old)" and exports.old, but
  // exportsold is another word and does not count.
  const std::string export_folder = "In an exports, deliverables or finished-video folder";
  const std::string gfx_folder = "Folder suggests graphics; the video still needs visual verification";
  // Catches dji0001.mp4, which has no underscore and so misses the stricter pattern that takes
  // DJI_0001.
  const std::string numbered = "Camera-style numbered filename";
  const std::string footage_folder = "In a footage, drone or stock folder";
  // The model has to stand as a word of its own: "Mini 3 Pro" counts, minis does not.
  const std::string camera_folder = "Folder suggests a camera or drone";
  // Also the answer for an empty path and for a bare dot name such as .hidden; neither is an
  // error.
  const std::string unknown = "Auto included; visual AI will assess the category during analysis";
  const Case cases[] = {
      {"D:\\Exports\\IMG_0001.JPG", "camera", photo},
      {"/shoot/final/raw.CR3", "camera", photo},
      {"D:\\a\\Lower-Thirds.mov", "other", graphic},
      {"D:\\a\\Lower_Thirds_v2.mov", "unknown", unknown},  // "_" between the words does not match
      {"/x/Company logo animation.mp4", "other", graphic},
      {"/x/intro_stinger.mov", "other", graphic},
      {"D:\\Shoots\\Wedding FINAL v2.mp4", "finished", final_name},
      {"D:\\Shoots\\finalcut.mp4", "unknown", unknown},  // the keyword must stand alone
      {"/x/promo_export2.mp4", "finished", final_name},
      {"D:\\Shoots\\C0001.MP4", "camera", camera_naming},
      {"D:\\a\\DJI_0001 copy 2.MP4", "camera", camera_naming},
      {"D:\\a\\DJI_0001 (1).MP4", "camera", camera_naming},
      {"/a/MVI_1234.MOV", "camera", camera_naming},
      {"/a/A001C002_220101_R1AB.mxf", "camera", camera_naming},
      {"D:\\x\\GH010123.MP4", "camera", maker},
      {"/x/DSC_0042.MOV", "camera", maker},
      {"/x/GOPR1234.MP4", "camera", maker},
      {"/x/P1000123.MOV", "camera", maker},
      {"/x/Camera_2023-05-01_1200_C0001.mp4", "camera", maker},
      {"D:\\a\\00012.MTS", "camera", avchd},
      {"D:\\a\\00012.mp4", "unknown", unknown},
      {"D:\\x\\clip001.MXF", "camera", mxf},
      {"D:\\x\\0001_0002.mxf", "camera", mxf},
      {"/x/teaser.mp4", "finished", edited},
      {"/x/Summer Highlights.mp4", "finished", edited},
      {"D:\\Exports 2024\\teaser.mp4", "finished", edited},  // a file-name rule wins over a folder rule
      {"D:\\Exports (old)\\x.mp4", "finished", export_folder},
      {"/work/Finished Videos/x.mp4", "finished", export_folder},
      {"/work/exports.old/x.mp4", "finished", export_folder},
      {"/work/exportsold/x.mp4", "unknown", unknown},
      {"D:\\GFX\\intro.mov", "other", gfx_folder},
      {"D:\\x\\dji0001.mp4", "camera", numbered},
      {"D:\\Drone Footage\\x.mp4", "camera", footage_folder},
      {"/media/card/DCIM/x.mp4", "camera", footage_folder},
      {"/media/B-Roll/x.mp4", "camera", footage_folder},
      {"D:\\Sony A7S\\x.mp4", "camera", camera_folder},
      {"/media/Mini 3 Pro/x.mp4", "camera", camera_folder},
      {"/media/minis/x.mp4", "unknown", unknown},
      {"/home/user/holiday.mp4", "unknown", unknown},
      {"", "unknown", unknown},
      {"/x/.hidden", "unknown", unknown},
      {"/ÜBER/FINAL.mp4", "finished", final_name},  // case folding beyond ASCII
      {"/x/ＤＲＡＦＴ.mp4", "unknown", unknown},     // full-width letters are not the keyword
      {std::string("/x/\xff\xfe final.mp4"), "finished", final_name},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports each wrong row, with its path
  // as the label.
  for (const auto& c : cases) {
    auto [category, reason] = classify(c.path);
    EXPECT_EQ(category, c.category) << c.path;
    EXPECT_EQ(reason, c.reason) << c.path;
  }
}

TEST(ValidateRules, DefaultsAndRefusals) {
  Json rules = validate(Json::object());
  // Comparing the dumped text also fixes the key order and shows that missing keys are filled in.
  // "other" is not among the default categories.
  EXPECT_EQ(rules.dump(), R"({"categories":["camera","finished","unknown"],"patterns":[],"folders":[],"max_duration":null})");

  // The keys arrive in reverse and leave in the fixed order. An empty categories list is a choice
  // in its own right and is not replaced by the defaults.
  Json full = validate(Json::parse(R"({"max_duration":0.5,"folders":["D:\\x"],"patterns":["*.tmp"],"categories":[]})"));
  EXPECT_EQ(full.dump(), R"({"categories":[],"patterns":["*.tmp"],"folders":["D:\\x"],"max_duration":0.5})");
  // The upper limit is inclusive: 864000 passes here and 864001 is refused below.
  EXPECT_EQ(validate(Json{{"max_duration", 864000}})["max_duration"], 864000);

  // One entry more than the 200 allowed.
  std::vector<std::string> too_many(201, "x");
  struct Case {
    Json value;
    std::string message;
  };
  // Each row breaks one rule. Wrong types are refused, not converted: true is no duration and "60"
  // is no number. A folder of blanks counts as empty, and an unknown key spoils the whole object.
  const Case cases[] = {
      {Json(), "Invalid scan rules"},
      {Json::array(), "Invalid scan rules"},
      {Json{{"extra", 1}}, "Invalid scan rules"},
      {Json{{"categories", "camera"}}, "Choose valid video categories"},
      {Json{{"categories", {"camera", "photos"}}}, "Choose valid video categories"},
      {Json{{"categories", {1}}}, "Choose valid video categories"},
      {Json{{"patterns", too_many}}, "Use up to 200 exclusion rules"},
      {Json{{"folders", {"  "}}}, "Use up to 200 exclusion rules"},
      {Json{{"patterns", {std::string(501, 'x')}}}, "Use up to 200 exclusion rules"},
      {Json{{"patterns", {7}}}, "Use up to 200 exclusion rules"},
      {Json{{"folders", "D:\\x"}}, "Use up to 200 exclusion rules"},
      {Json{{"max_duration", true}}, "Enter a positive duration limit"},
      {Json{{"max_duration", 0}}, "Enter a positive duration limit"},
      {Json{{"max_duration", -3}}, "Enter a positive duration limit"},
      {Json{{"max_duration", 864001}}, "Enter a positive duration limit"},
      {Json{{"max_duration", "60"}}, "Enter a positive duration limit"},
  };
  for (const auto& c : cases) {
    try {
      validate(c.value);
      // Reached only when validate accepts the value. An exception of another type is not caught
      // below and fails the test as well.
      ADD_FAILURE() << c.value.dump();
    } catch (const InvalidValue& e) {
      EXPECT_EQ(e.what(), c.message) << c.value.dump();
    }
  }
  // Lengths count characters, not bytes.
  EXPECT_NO_THROW(validate(Json{{"patterns", {std::string(500 / 1, 'x')}}}));
  // Each of these characters takes three bytes in UTF-8, so 500 of them make 1500 bytes. A limit
  // counted in bytes would refuse the string.
  std::string japanese;
  for (int i = 0; i < 500; ++i) japanese += "日";
  EXPECT_NO_THROW(validate(Json{{"patterns", {japanese}}}));
}

TEST(Decision, RulesInOrder) {
  Json defaults = validate(Json::object());
  struct Case {
    Json clip;
    Json rules;
    bool included;
    std::string reason;
  };
  // Goes through validate so that decision receives all four keys, even where a row names just
  // one.
  auto rules = [&](const char* text) { return validate(Json::parse(text)); };
  // Patterns and folders ignore case, with full folding, so "straße.*" matches STRASSE.mp4.
  // Folders treat both slashes alike, drop trailing ones and match whole components: Old does not
  // cover Older. A clip of exactly 120 seconds passes a limit of 120, while 120.5 does not.
  // Metadata may be an object or JSON text, and a clip without a duration is not held back by the
  // limit.
  const Case cases[] = {
      {{{"path", "/x/holiday.mp4"}}, defaults, true, "Included"},
      {{{"path", "/x/Lower-Thirds.mov"}}, defaults, true, "Included pending visual verification"},
      {{{"path", "/x/holiday.mp4"}, {"media_category", "other"}}, defaults, false, "Category excluded"},
      {{{"path", "/x/Lower-Thirds.mov"}}, rules(R"({"categories":["camera","finished"]})"), false, "Category excluded"},
      {{{"path", "/x/Lower-Thirds.mov"}}, rules(R"({"categories":["other"]})"), true, "Included"},
      {{{"path", "/x/C0001.MP4"}, {"filename", "C0001.MP4"}}, rules(R"({"patterns":["c*.mp4"]})"), false,
       "Filename exclusion"},
      {{{"path", "/x/C0001.MP4"}}, rules(R"({"patterns":["c*.mp4"]})"), false, "Filename exclusion"},
      {{{"path", "/x/C0001.MP4"}}, rules(R"({"patterns":["[!c]*.mp4"]})"), true, "Included"},
      {{{"path", "/x/STRASSE.mp4"}}, rules(R"({"patterns":["straße.*"]})"), false, "Filename exclusion"},
      {{{"path", "d:/footage/old/x.mp4"}}, rules(R"({"folders":["D:\\Footage\\Old\\"]})"), false, "Folder excluded"},
      {{{"path", "D:\\Footage\\Older\\x.mp4"}}, rules(R"({"folders":["D:\\Footage\\Old\\"]})"), true, "Included"},
      {{{"path", "/mnt/nas/Old/x.mp4"}}, rules(R"({"folders":["/mnt/NAS/old//"]})"), false, "Folder excluded"},
      {{{"path", "/x/a.mp4"}, {"metadata", {{"duration", 120.5}}}}, rules(R"({"max_duration":120})"), false,
       "Longer than duration limit"},
      {{{"path", "/x/a.mp4"}, {"metadata", R"({"duration":120})"}}, rules(R"({"max_duration":120})"), true, "Included"},
      {{{"path", "/x/a.mp4"}, {"metadata", R"({"duration":121})"}}, rules(R"({"max_duration":120})"), false,
       "Longer than duration limit"},
      {{{"path", "/x/a.mp4"}}, rules(R"({"max_duration":1})"), true, "Included"},  // no metadata yet
  };
  for (const auto& c : cases) {
    auto [included, reason] = decision(c.clip, c.rules);
    EXPECT_EQ(included, c.included) << c.clip.dump() << " " << c.rules.dump();
    EXPECT_EQ(reason, c.reason) << c.clip.dump() << " " << c.rules.dump();
  }
}

TEST(Classify, IsTheCataloguesSuggestCategory) {
  // Declared before the catalogue and the connection, so it is destroyed after them and the folder
  // outlives the open database.
  testing::TempFolder dir;
  Catalogue catalogue(dir.path() / "data");
  auto db = catalogue.connect();
  // The SQL function yields the category alone, without the reason.
  EXPECT_EQ(db.scalar("SELECT suggest_category(?)", "D:\\x\\GH010123.MP4").text(), "camera");
  EXPECT_EQ(db.scalar("SELECT suggest_category(?)", "/x/Lower-Thirds.mov").text(), "other");
  EXPECT_EQ(db.scalar("SELECT suggest_category(?)", "/home/user/holiday.mp4").text(), "unknown");
}

}  // namespace
}  // namespace reelwright
