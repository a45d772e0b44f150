// Shoot records on a real catalogue: validation, folder links, one spelling per client,
// colour presets per camera, the journal, and what folder summaries and filters see.

#include "reelwright/library/shoots.hpp"

#include <gtest/gtest.h>

#include "clip_rows.hpp"
#include "error_of.hpp"
#include "harness.hpp"
#include "reelwright/catalog.hpp"

namespace reelwright {
namespace {

using rwtest::clip_id;
using rwtest::error_of;
using rwtest::insert_clip;
using rwtest::TempDir;

// The shipped LUTs, named by the id an upload of them would get.
const std::string TEAL_ORANGE = "650f8f26c0b7a114beee306151133227";
const std::string CINEMATIC = "80b50ffdbb3ef8660e8b8b2c34b10ab1";

// Each test gets its own temporary folder and catalogue, so counts and history positions do not
// depend on other tests. Clips are written straight into the database; shoots go through the
// catalogue's own methods.
class Shoots : public ::testing::Test {
 protected:
  void SetUp() override {
    // TEAL_ORANGE and CINEMATIC are looked up among the LUTs of this folder. An id that is not
    // found is refused with "LUT not found".
    catalogue.set_builtin_lut_folder(std::filesystem::path(REELWRIGHT_TEST_SOURCE_DIR) / "packaging" / "preview-luts");
    // day1: a Sony clip, a clip of unknown camera, one overridden to "Drone", a photo;
    // day2: one clip; day3: only an archived clip.
    add(1, "day1/a.mp4", R"({"camera":"Sony FX3"})");
    // With neither metadata nor an override, this clip answers to the camera name "Unknown".
    add(2, "day1/b.mp4", "{}");
    add(3, "day1/c.mp4", R"({"camera":"Sony FX3"})", "Drone");
    add(4, "day1/d.jpg", "{}");
    add(5, "day2/e.mp4", "{}");
    // The last argument archives the clip, which leaves day3 without a live one; linking that
    // folder is refused.
    add(6, "day3/f.mp4", "{}", "", 1);
  }
  // Inserts the row first and then sets metadata and the override by id, so n must not repeat
  // within a test.
  void add(int n, const std::string& path, const std::string& metadata, const std::string& camera = "",
           int archived = 0) {
    auto db = catalogue.connect();
    insert_clip(db, {.id = clip_id(n), .relative_path = path, .archived = archived});
    db.run("UPDATE clips SET metadata=?, camera_override=? WHERE id=?", metadata, camera, clip_id(n));
  }
  // add() names no root, so this one has to agree with the root insert_clip gives its rows, or the
  // links would find no clips.
  static Json folder(const std::string& location) { return Json{{"root", "/footage"}, {"location", location}}; }
  // The keys in extra replace the defaults whole: a "folders" entry takes the place of day1 and is
  // not added to it.
  Json shoot(const Json& extra = Json::object()) {
    Json value = {{"name", "Harbour"}, {"folders", Json::array({folder("day1")})}};
    value.update(extra);
    return value;
  }
  // Gives the LUT id and the manual flag together, because an empty id has two meanings: with 0 no
  // choice was made, with 1 "no LUT" was chosen. The clip must exist, as the row is read
  // unchecked.
  Json lut_of(int n) {
    auto row = catalogue.connect().one("SELECT preview_lut, preview_lut_manual FROM clips WHERE id=?", clip_id(n));
    return Json{(*row)[0].text(), (*row)[1].integer()};
  }
  // Finds a summary by location alone, which is enough with a single root, and gives null if there
  // is none.
  Json summary(const std::string& location) {
    for (const Json& s : catalogue.folder_summaries())
      if (s["location"] == location) return s;
    return nullptr;
  }

  // Must stay above the catalogue, which is built inside this folder and has to be destroyed
  // before it.
  TempDir dir;
  Catalogue catalogue{dir / "data"};
};

TEST_F(Shoots, SaveListsAndFeedsSummariesAndFilters) {
  summary("day1");  // a cached summary must give way to the shoot's facts
  // The client's outer blanks are trimmed and the folder given twice becomes one link. Latitude 0
  // must come back as a number, not as a missing value, and longitude -180 is the edge of the
  // range.
  std::string id = catalogue.save_shoot(shoot({{"client", "  Acme Ltd "},
                                               {"place", "Old harbour"},
                                               {"shoot_date", "2024-05-01"},
                                               {"latitude", 0},
                                               {"longitude", -180},
                                               {"folders", Json::array({folder("day1"), folder("day1")})}}))["id"];
  EXPECT_EQ(id.size(), 32u);
  Json list = catalogue.shoots();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["client"], "Acme Ltd");
  EXPECT_EQ(list[0]["latitude"], 0);
  EXPECT_EQ(list[0]["presets"], Json::object());
  EXPECT_EQ(list[0]["folders"], Json::array({{{"root", "/footage"}, {"location", "day1"}, {"shoot_id", id}}}));
  // Counts the photo along with the three videos of day1.
  EXPECT_EQ(list[0]["count"], 4);
  EXPECT_EQ(catalogue.history()[0]["label"], "Save shoot record");
  EXPECT_EQ(catalogue.state()["shoots"], list);
  EXPECT_EQ(summary("day1")["client"], "Acme Ltd");

  // A second shoot spelled differently takes the stored spelling of client and place.
  std::string other = catalogue.save_shoot(Json{{"name", "Later"},
                                                {"client", "ACME LTD"},
                                                {"place", "old HARBOUR"},
                                                {"folders", Json::array({folder("day2")})}})["id"];
  list = catalogue.shoots();
  EXPECT_EQ(list[1]["client"], "Acme Ltd");
  EXPECT_EQ(list[1]["place"], "Old harbour");

  // Editing keeps the presets and replaces the links; the filter follows the links.
  catalogue.shoot_lut(other, "", CINEMATIC);
  // Passing the id makes this an edit. Null coordinates count as not given, so no place is asked
  // for. Presets are not part of the value and must survive.
  catalogue.save_shoot(Json{{"id", other}, {"name", "Later"}, {"latitude", nullptr}, {"longitude", nullptr},
                            {"folders", Json::array({folder("day2")})}});
  // The empty camera name given to shoot_lut is stored as "*", meaning all cameras.
  EXPECT_EQ(catalogue.shoots()[1]["presets"], (Json{{"*", CINEMATIC}}));
  BrowseQuery query;
  query.footage_filters = Json{{"shoot", id}};
  // The four clips of day1; the day2 clip belongs to the other shoot.
  EXPECT_EQ(catalogue.browse(query)["total"], 4);

  catalogue.delete_shoot(id);
  EXPECT_EQ(catalogue.history()[0]["label"], "Delete shoot record");
  EXPECT_EQ(catalogue.connect().scalar("SELECT COUNT(*) FROM shoot_folders WHERE shoot_id=?", id).integer(), 0);
  EXPECT_NE(summary("day1")["client"], "Acme Ltd");
  // Entry 0 is the newest, here the deletion. Undoing it has to bring back the folder link as well
  // as the shoot.
  catalogue.undo(catalogue.history()[0]["id"]);
  EXPECT_EQ(catalogue.shoots().size(), 2u);
  EXPECT_EQ(catalogue.shoots()[0]["folders"].size(), 1u);
}

TEST_F(Shoots, RefusalsChangeNothing) {
  // Takes day1, which shoot() also claims by default. Rows that keep that folder still expect
  // their own message, so details, coordinates and the id are checked before the folder's owner.
  std::string held = catalogue.save_shoot(shoot())["id"];
  // Has the length of a real id but names no shoot; "short" below covers an id of the wrong
  // length.
  std::string unknown(32, 'f');
  struct Case {
    Json value;
    const char* error;
  } cases[] = {
      {Json::array(), "Invalid shoot"},
      {shoot({{"name", ""}}), "Use a list name of 1–80 characters, without line breaks"},
      {shoot({{"client", std::string(161, 'x')}}), "Keep shoot details under 160 characters"},
      {shoot({{"footage_type", 4}}), "Keep shoot details under 160 characters"},
      {shoot({{"latitude", 0}, {"longitude", 0}}), "Name the confirmed location"},
      {shoot({{"place", "Quay"}, {"latitude", 91}, {"longitude", 0}}),
       "Enter both latitude (-90 to 90) and longitude (-180 to 180)"},
      {shoot({{"place", "Quay"}, {"latitude", 1}}), "Enter both latitude (-90 to 90) and longitude (-180 to 180)"},
      {shoot({{"place", "Quay"}, {"latitude", true}, {"longitude", 0}}),
       "Enter both latitude (-90 to 90) and longitude (-180 to 180)"},
      {shoot({{"folders", Json::array()}}), "Choose one or more folder groups"},
      {shoot({{"folders", Json::array({{{"root", "/footage"}}})}}), "Choose one or more folder groups"},
      {shoot({{"folders", Json::array({{{"root", "/footage"}, {"location", "day2"}, {"x", 1}}})}}),
       "Choose one or more folder groups"},
      {shoot({{"folders", Json::array({folder("day3")})}}), "A selected folder is no longer linked"},
      {shoot({{"folders", Json::array({folder("day2"), folder("day1")})}}),
       "A folder already belongs to another shoot; edit that shoot first"},
      {shoot({{"id", unknown}}), "Shoot no longer exists"},
      {shoot({{"id", "short"}}), "Shoot no longer exists"},
  };
  // Taken after the one good save and compared whole later, so a journal entry left by any refused
  // call would show.
  auto history = catalogue.history();
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { catalogue.save_shoot(c.value); }), c.error) << c.value;
  EXPECT_EQ(error_of([&] { catalogue.delete_shoot(unknown); }), "Shoot no longer exists");
  EXPECT_EQ(catalogue.history(), history);
  EXPECT_EQ(catalogue.shoots().size(), 1u);
  // One row of the table offers the free day2 before the taken day1. A count of 1 shows that no
  // link to day2 was left behind.
  EXPECT_EQ(catalogue.connect().scalar("SELECT COUNT(*) FROM shoot_folders").integer(), 1);
  EXPECT_EQ(catalogue.shoots()[0]["id"], held);
}

TEST_F(Shoots, ColourPresetsReachTheClipsOfOneCameraOrAll) {
  std::string id = catalogue.save_shoot(shoot())["id"];
  // Only clip 2 matches. The photo has no camera either, but presets go to video clips, so the
  // count is 1 and not 2.
  EXPECT_EQ(catalogue.shoot_lut(id, "Unknown", TEAL_ORANGE), (Json{{"count", 1}}));
  EXPECT_EQ(lut_of(2), (Json{TEAL_ORANGE, 1}));
  EXPECT_EQ(lut_of(1), (Json{"", 0}));
  EXPECT_EQ(catalogue.history()[0]["label"], "Apply shoot colour preset");
  // The override names the camera, so the Sony metadata of clip 3 does not count.
  EXPECT_EQ(catalogue.shoot_lut(id, "Sony FX3", CINEMATIC)["count"], 1);
  EXPECT_EQ(lut_of(1), (Json{CINEMATIC, 1}));
  EXPECT_EQ(lut_of(3), (Json{"", 0}));
  // All cameras, then "no LUT" pins every video clip; the photo is left alone.
  EXPECT_EQ(catalogue.shoot_lut(id, nullptr, nullptr)["count"], 3);
  for (int n : {1, 2, 3}) EXPECT_EQ(lut_of(n), (Json{"", 1})) << n;
  EXPECT_EQ(lut_of(4), (Json{"", 0}));
  // Presets are kept per camera name, so the "*" entry joins the earlier two and does not replace
  // them.
  EXPECT_EQ(catalogue.shoots()[0]["presets"], (Json{{"Unknown", TEAL_ORANGE}, {"Sony FX3", CINEMATIC}, {"*", ""}}));
  // One undo takes back both halves of the last call: the clips' LUTs and the "*" preset.
  catalogue.undo(catalogue.history()[0]["id"]);
  EXPECT_EQ(lut_of(1), (Json{CINEMATIC, 1}));
  EXPECT_EQ(catalogue.shoots()[0]["presets"].size(), 2u);

  auto history = catalogue.history();
  // The fields are Json and not strings so that rows can pass wrong types, such as 5 for a camera
  // or 3 for a LUT.
  struct Case {
    Json shoot, camera, lut;
    const char* error;
  } cases[] = {{id, 5, "", "Choose a camera and LUT"},
               {id, std::string(161, 'c'), "", "Choose a camera and LUT"},
               {id, "", 3, "Choose a camera and LUT"},
               {id, "", "missing", "LUT not found"},
               {id, "Canon", CINEMATIC, "No clips match this shoot and camera"},
               {std::string(32, 'e'), "", CINEMATIC, "Shoot no longer exists"}};
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { catalogue.shoot_lut(c.shoot, c.camera, c.lut); }), c.error) << c.camera << c.lut;
  // Neither bad arguments nor a camera without clips may leave a journal entry.
  EXPECT_EQ(catalogue.history(), history);
}

}  // namespace
}  // namespace reelwright
