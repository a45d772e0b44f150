// The LUT library and shoots through the running program, over real sockets on a real
// catalogue file.

#include <gtest/gtest.h>

#include "clip_rows.hpp"
#include "harness.hpp"

namespace rwtest {
namespace {

// The shipped LUTs, named by the id an upload of them would get.
const std::string TEAL_ORANGE = "650f8f26c0b7a114beee306151133227";
const std::string CINEMATIC = "80b50ffdbb3ef8660e8b8b2c34b10ab1";

// The steps build on one another: the id of the uploaded LUT is used on clip 1, and the id of the
// shoot is used until the shoot is deleted. Both clips lie in day1, so the shoot made from that
// folder has to count 2.
TEST(LutShootRoutes, UploadChooseAndShootsEndToEnd) {
  TempDir dir("rw-lut-routes");
  App app({.workspace = dir.path() / "ws"});
  {
    // The connection goes out of scope with this block, so the test holds no handle on the
    // catalogue while the requests below run.
    auto db = app.open_db();
    insert_clip(db, {.id = clip_id(1), .relative_path = "day1/a.mp4"});
    insert_clip(db, {.id = clip_id(2), .relative_path = "day1/b.mp4"});
  }
  Json state = app.get("/api/state").json();
  EXPECT_EQ(state["luts"][0]["id"], TEAL_ORANGE);
  EXPECT_EQ(state["lut_downloads"], Json::array());  // the shipped preset list is empty
  EXPECT_EQ(state["shoots"], Json::array());

  // A .cube of a few hundred kilobytes passes the larger body limit of the upload route.
  std::string cube = "LUT_3D_SIZE 16\r\n";
  // One row for each point of the cube: 16 * 16 * 16 = 4096 rows of 30 bytes, or 122,880 bytes
  // after the header. The 200 below also shows that CRLF endings and a trailing # remark are
  // accepted.
  for (int i = 0; i < 16 * 16 * 16; ++i) cube += "0.123456789 0.5 1.0 # sample\r\n";
  auto r = app.post("/api/luts", {{"name", "Flat"}, {"cube", cube}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string lut = r.json()["id"];
  // 34 is one past the largest size, and the text has no sample rows, yet the answer names the
  // size: that check comes before any complaint about rows.
  EXPECT_EQ(app.post("/api/luts", {{"name", "Flat"}, {"cube", "LUT_3D_SIZE 34"}}).json()["error"],
            "Supported 3D LUT sizes are 2–33");
  // With an empty preset list no index can be valid. The second route is posted without a body and
  // must give the same message.
  EXPECT_EQ(app.post("/api/luts/dji", {{"preset", 3}}).json()["error"], "Choose an available DJI preset");
  EXPECT_EQ(app.post("/api/luts/dji-mini4").json()["error"], "Choose an available DJI preset");

  r = app.post("/api/clips/" + clip_id(1) + "/lut", {{"lut", lut}});
  EXPECT_EQ(r.status, 200) << r.body;
  // A missing choice and an unknown id are told apart: no lut member asks for a choice, while
  // "gone" is reported as not found.
  r = app.post("/api/clips/" + clip_id(1) + "/lut", Json::object());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "Choose a preview LUT");
  EXPECT_EQ(app.post("/api/clips/" + clip_id(1) + "/lut", {{"lut", "gone"}}).json()["error"], "LUT not found");

  r = app.post("/api/shoots", {{"name", "Harbour"},
                               {"client", "Acme"},
                               {"folders", Json::array({{{"root", "/footage"}, {"location", "day1"}}})}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string shoot = r.json()["id"];
  EXPECT_EQ(app.post("/api/shoots", {{"name", "X"}, {"folders", Json::array()}}).json()["error"],
            "Choose one or more folder groups");
  // The count is 2 although clip 1 was already given the uploaded LUT above, so a choice made on
  // one clip doesn't take it out of the shoot's total.
  r = app.post("/api/shoots/lut", {{"id", shoot}, {"lut", CINEMATIC}});
  EXPECT_EQ(r.json(), (Json{{"count", 2}}));
  Json shoots = app.get("/api/shoots").json();
  ASSERT_EQ(shoots.size(), 1u);
  EXPECT_EQ(shoots[0]["count"], 2);
  EXPECT_EQ(shoots[0]["presets"], (Json{{"*", CINEMATIC}}));
  EXPECT_EQ(app.get("/api/state").json()["folders"][0]["shoot_id"], shoot);
  EXPECT_EQ(app.post("/api/shoots/delete", {{"id", shoot}}).json(), (Json{{"ok", true}}));
  // Deleting is not idempotent: the same id succeeds once and is then refused.
  r = app.post("/api/shoots/delete", {{"id", shoot}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "Shoot no longer exists");
  EXPECT_EQ(app.get("/api/shoots").json(), Json::array());
}

// One clip sits directly in day1 and the other in day1/cam, so a rule or view that includes
// subfolders covers 2 clips and one that doesn't covers 1.
TEST(LutShootRoutes, FolderRulesTheirViewAndComparisonRefusals) {
  TempDir dir("rw-folder-lut-routes");
  App app({.workspace = dir.path() / "ws"});
  const std::string source(32, 'c');
  {
    auto db = app.open_db();
    db.run("INSERT INTO storage_sources(id, name, mount, first_seen) VALUES(?, 'CARD', '/footage', 1)", source);
    for (auto [n, path] : {std::pair{1, "day1/a.mp4"}, std::pair{2, "day1/cam/b.mp4"}}) {
      insert_clip(db, {.id = clip_id(n), .relative_path = path});
      std::string relative = path;
      // The last column is the path up to its final slash: "day1/cam/b.mp4" is stored with folder
      // "day1/cam".
      db.run("INSERT INTO storage_files VALUES(?, ?, ?, ?)", clip_id(n), source, relative,
             relative.substr(0, relative.rfind('/')));
    }
  }
  Json view = app.get("/api/folder-lut?source=" + source + "&folder=day1").json();
  EXPECT_EQ((Json{view["name"], view["count"], view["rule"], view["sample"]}), (Json{"day1", 2, nullptr, ""}));
  EXPECT_EQ(view["luts"][0]["id"], TEAL_ORANGE);
  EXPECT_EQ(app.get("/api/folder-lut?source=" + source + "&folder=day1&recursive=0").json()["count"], 1);
  auto r = app.get("/api/folder-lut?source=" + std::string(32, 'd'));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["error"], "This source is no longer in your library");

  r = app.post("/api/folder-lut", {{"source", source}, {"folder", "day1"}, {"lut", CINEMATIC}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json()["history_id"].is_number());
  EXPECT_EQ(r.json()["rule"]["recursive"], true);
  // Clip 2 is in the subfolder, so this holds only because the rule was recursive without the
  // request saying so.
  EXPECT_EQ(app.get("/api/clips/" + clip_id(2)).json()["preview_lut"], CINEMATIC);
  // Repeating the same rule changes nothing, so there is no history entry and the id is null.
  EXPECT_EQ(app.post("/api/folder-lut", {{"source", source}, {"folder", "day1"}, {"lut", CINEMATIC}}).json()["history_id"],
            nullptr);
  // The flag must be a JSON boolean; the integer 1 is refused, not converted.
  EXPECT_EQ(app.post("/api/folder-lut", {{"source", source}, {"lut", CINEMATIC}, {"recursive", 1}}).json()["error"],
            "Choose whether to include subfolders");
  EXPECT_EQ(app.post("/api/folder-lut", {{"source", source}, {"folder", "day1"}}).json()["error"], "Choose a preview LUT");

  r = app.post("/api/folder-lut/sample", {{"clip", clip_id(1)}, {"lut", CINEMATIC}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "A sampled frame is not available yet");
  EXPECT_EQ(app.post("/api/folder-lut/sample", {{"clip", 5}, {"lut", CINEMATIC}}).status, 404);
}

}  // namespace
}  // namespace rwtest
