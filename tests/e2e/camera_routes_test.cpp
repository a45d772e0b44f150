// The camera routes through the running program: confirming with the defaults, device
// matching, refusals with their statuses and undo, over real sockets on a real catalogue file.

#include <gtest/gtest.h>

#include "clip_rows.hpp"
#include "harness.hpp"
#include "reelwright/store/db.hpp"

namespace rwtest {
namespace {

// Given to clips 1 and 2 below, which makes them count as footage from the same device.
constexpr const char* IDENTITY = "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae";

TEST(CameraRoutes, ConfirmMatchRefuseAndUndo) {
  TempDir dir("rw-camera");
  App app({.workspace = dir.path() / "ws"});
  {
    auto db = app.open_db();
    for (int i = 1; i <= 3; ++i) insert_clip(db, {.id = clip_id(i), .relative_path = "a/c" + std::to_string(i) + ".mp4"});
    // Clip 1 has a camera reported by its file, clip 2 has the same identity but no camera name,
    // and clip 3 keeps the metadata insert_clip gave it.
    db.run("UPDATE clips SET metadata=? WHERE id=?",
           R"({"camera":"Apple iPhone 5","camera_status":"reported","camera_identity":")" + std::string(IDENTITY) + R"("})",
           clip_id(1));
    db.run("UPDATE clips SET metadata=? WHERE id=?",
           R"({"camera":"","camera_status":"unknown","camera_identity":")" + std::string(IDENTITY) + R"("})", clip_id(2));
  }

  // The defaults fill only clips without a camera.
  auto kept = app.post("/api/cameras", {{"ids", {clip_id(1), clip_id(3)}}, {"name", "Phone B"}});
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.json(), (Json{{"updated", 1}, {"unchanged", 1}, {"camera", "Phone B"}, {"matched", 0}}));
  EXPECT_EQ(app.get("/api/clips/" + clip_id(3)).json()["metadata"]["camera_source"], "Your confirmation");
  EXPECT_EQ(app.get("/api/clips/" + clip_id(1)).json()["metadata"]["camera"], "Apple iPhone 5");

  // The chosen clip is not counted among its own matches, so the total of 1 is clip 2, which is
  // also the one unknown. Clip 3's confirmation does not appear, as it is not part of this device.
  auto matches = app.post("/api/cameras/matches", {{"id", clip_id(1)}});
  EXPECT_EQ(matches.json(), (Json{{"available", true}, {"total", 1}, {"unknown", 1}, {"confirmed_camera", ""},
                                  {"conflict", false}}));
  // With fill_unknown off, the reported name on clip 1 is replaced as well. Matching then adds
  // clip 2, which was not in the ids, giving 2 updated of which 1 was matched.
  auto matched = app.post("/api/cameras", {{"ids", {clip_id(1)}}, {"name", "Phone A"}, {"fill_unknown", false},
                                           {"match_identity", true}});
  EXPECT_EQ(matched.json(), (Json{{"updated", 2}, {"unchanged", 0}, {"camera", "Phone A"}, {"matched", 1}}));
  auto filters = app.get("/api/filters").json();
  // Clips 1 and 2 now share a name that is listed once, and the reported name is gone from the
  // filter.
  EXPECT_EQ(filters["camera"], (Json{"Phone A", "Phone B"}));

  struct Refusal {
    const char* target;
    Json body;
    int status;
    const char* error;
  };
  // An unknown clip gives 400 when it is part of a selection but 404 when it is the single clip
  // asked for. These requests must leave no history entry, because the undo below expects the
  // matching confirmation to be the newest.
  const Refusal refusals[] = {
      {"/api/cameras", {{"ids", Json::array()}, {"name", "X"}}, 400, "Choose 1 to 500 distinct clips"},
      {"/api/cameras", {{"ids", {clip_id(1)}}, {"name", "X"}, {"fill_unknown", "no"}}, 400,
       "Invalid camera update option"},
      {"/api/cameras", {{"ids", {clip_id(9)}}, {"name", "X"}}, 400, "A selected clip is no longer in the library"},
      {"/api/cameras/matches", Json::object(), 400, "Choose a clip"},
      {"/api/cameras/read", {{"id", clip_id(9)}}, 404, "Clip not found"},
      {"/api/cameras/read", {{"id", clip_id(1)}}, 400, "Source changed; rescan this folder first"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.error);
    auto answer = app.post(r.target, r.body);
    EXPECT_EQ(answer.status, r.status) << answer.body;
    EXPECT_EQ(answer.json().value("error", ""), r.error);
  }

  Json history = app.get("/api/state").json()["history"];
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0]["label"], "Confirm camera on matching device");
  // One undo reverts the whole confirmation: clip 2, reached only through matching, is unknown
  // again, and clip 1 gets its reported camera back.
  EXPECT_EQ(app.post("/api/undo", {{"id", history[0]["id"]}}).json(),
            (Json{{"undone", "Confirm camera on matching device"}}));
  EXPECT_EQ(app.get("/api/clips/" + clip_id(2)).json()["metadata"]["camera_status"], "unknown");
  EXPECT_EQ(app.get("/api/clips/" + clip_id(1)).json()["metadata"]["camera"], "Apple iPhone 5");
}

}  // namespace
}  // namespace rwtest
