// The LUT library and shoots through the running program, over real sockets on a real
// catalogue file.

#include <gtest/gtest.h>

#include "clip_rows.hpp"
#include "harness.hpp"

namespace rwtest {
namespace {

TEST(LutShootRoutes, UploadChooseAndShootsEndToEnd) {
  TempDir dir("rw-lut-routes");
  App app({.workspace = dir.path() / "ws"});
  {
    auto db = app.open_db();
    insert_clip(db, {.id = clip_id(1), .relative_path = "day1/a.mp4"});
    insert_clip(db, {.id = clip_id(2), .relative_path = "day1/b.mp4"});
  }
  Json state = app.get("/api/state").json();
  EXPECT_EQ(state["luts"][0]["id"], "teal-orange");
  EXPECT_EQ(state["lut_downloads"], Json::array());  // the shipped preset list is empty
  EXPECT_EQ(state["shoots"], Json::array());

  // A .cube of a few hundred kilobytes passes the larger body limit of the upload route.
  std::string cube = "LUT_3D_SIZE 16\r\n";
  for (int i = 0; i < 16 * 16 * 16; ++i) cube += "0.123456789 0.5 1.0 # sample\r\n";
  auto r = app.post("/api/luts", {{"name", "Flat"}, {"cube", cube}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string lut = r.json()["id"];
  EXPECT_EQ(app.post("/api/luts", {{"name", "Flat"}, {"cube", "LUT_3D_SIZE 34"}}).json()["error"],
            "Supported 3D LUT sizes are 2–33");
  EXPECT_EQ(app.post("/api/luts/dji", {{"preset", 3}}).json()["error"], "Choose an available DJI preset");
  EXPECT_EQ(app.post("/api/luts/dji-mini4").json()["error"], "Choose an available DJI preset");

  r = app.post("/api/clips/" + clip_id(1) + "/lut", {{"lut", lut}});
  EXPECT_EQ(r.status, 200) << r.body;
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
  r = app.post("/api/shoots/lut", {{"id", shoot}, {"lut", "cinematic"}});
  EXPECT_EQ(r.json(), (Json{{"count", 2}}));
  Json shoots = app.get("/api/shoots").json();
  ASSERT_EQ(shoots.size(), 1u);
  EXPECT_EQ(shoots[0]["count"], 2);
  EXPECT_EQ(shoots[0]["presets"], (Json{{"*", "cinematic"}}));
  EXPECT_EQ(app.get("/api/state").json()["folders"][0]["shoot_id"], shoot);
  EXPECT_EQ(app.post("/api/shoots/delete", {{"id", shoot}}).json(), (Json{{"ok", true}}));
  r = app.post("/api/shoots/delete", {{"id", shoot}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "Shoot no longer exists");
  EXPECT_EQ(app.get("/api/shoots").json(), Json::array());
}

}  // namespace
}  // namespace rwtest
