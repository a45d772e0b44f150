// The review routes through the real program: parameters as the request frame hands them
// over, the error statuses, the large save body, the review thumbnails and the synopsis on
// the archive task.
#include <gtest/gtest.h>

#include <thread>

#include "harness.hpp"

using namespace rwtest;
namespace fs = std::filesystem;

namespace {

// Asks the target up to 3000 times with a 10 ms pause after each miss, so it gives up after 30
// seconds plus the time the requests take. Giving up records a failure without ending the test:
// the caller goes on with the last answer, whose text is in the failure message.
Json wait_for(App& app, const std::function<bool(const Json&)>& done, const char* target = "/api/activity") {
  Json answer;
  for (int i = 0; i < 3000; ++i) {
    answer = app.get(target).json();
    if (done(answer)) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "not reached: " << answer.dump();
  return answer;
}

// Walks one scan through its review in a fixed order. Later steps use the two clip ids, the
// revision and the saved review left by earlier ones, so moving a step changes what the following
// ones should expect.
TEST(ReviewRoutes, ReviewSaveUndoThumbnailsAndSynopsisThroughTheProgram) {
  TempDir dir("rw-review-e2e");
  fs::path root = dir / "card";
  write_file(root / "DCIM" / "C0001.MP4", "v");
  write_file(root / "DCIM" / "C0002.MP4", "v");
  App app({.workspace = dir / "ws"});
  EXPECT_EQ(app.get("/api/scan-review").json().value("error", ""),
            "Finish inventory discovery before reviewing candidates");
  // With auto_start false the scan stays in review after the inventory, which the review routes
  // below need.
  ASSERT_EQ(app.post("/api/scan", {{"root", root.string()}, {"full", true}, {"auto_start", false}}).status, 200);
  // The state alone is not enough: the worker must have stopped as well before the review is
  // changed.
  wait_for(app, [](const Json& a) { return a["job"]["state"] == "review" && a["worker_active"] == false; });

  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  // The last row has an id of 20 characters that belongs to no clip, so it gets a 404 rather than
  // the 400 of a bad parameter.
  const Case gets[] = {
      {"/api/scan-review?offset=abc", 400, "Invalid review page"},
      {"/api/scan-review?offset=-1", 400, "Invalid review page"},
      {"/api/scan-review?scope=mine", 400, "Choose a valid inventory view"},
      {"/review-media/aaaaaaaaaaaaaaaaaaaa/frame-1.jpg", 404, "File is not in this scan"},
  };
  for (const auto& c : gets) {
    auto r = app.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.json().value("error", ""), c.error) << c.target;
  }
  // The lower-case query has to find C0002.MP4, so this also checks that the search ignores case.
  Json page = app.get("/api/scan-review?q=c0002").json();
  ASSERT_EQ(page["matched"], 1) << page.dump();
  const std::string second = page["clips"][0]["id"];
  page = app.get("/api/scan-review?q=c0001").json();
  const std::string first = page["clips"][0]["id"];

  // The id is known here but no frame has been made yet. The status is the same 404 as for an
  // unknown id, so the message is what tells the two apart.
  auto missing = app.get("/review-media/" + first + "/frame-1.jpg");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json().value("error", ""), "Preview is not available yet");

  EXPECT_EQ(app.post("/api/scan-review/apply", Json::object()).json().value("error", ""), "Invalid scan rules");
  // The pattern fits one of the two clips, again without regard to case, which leaves one to
  // analyse.
  Json applied = app.post("/api/scan-review/apply", {{"rules", {{"patterns", {"c0001*"}}}}}).json();
  EXPECT_EQ(applied["to_analyse"], 1);
  EXPECT_EQ(app.post("/api/scan-review/file", {{"id", first}, {"include", true}, {"category", nullptr}}).body,
            R"({"ok":true})");
  // A known id with an unknown category, then an unknown id with a good category, so each refusal
  // has a single cause.
  EXPECT_EQ(app.post("/api/media-category", {{"id", second}, {"category", "films"}}).json().value("error", ""),
            "Choose a video category");
  EXPECT_EQ(app.post("/api/media-category", {{"id", "bbbbbbbbbbbbbbbbbbbb"}, {"category", "camera"}}).status, 404);
  EXPECT_EQ(app.post("/api/visual-review/frame", {{"id", first}, {"index", 7}}).json().value("error", ""),
            "Invalid frame");

  // A draft far above the usual body limit is read; its unknown ids are refused.
  Json choices = Json::array();
  // Each entry takes a little under 60 bytes as JSON, which makes a body of roughly 170 KB.
  for (int i = 0; i < 3000; ++i)
    choices.push_back({{"id", "unknown-file-" + std::to_string(i)}, {"include", true}, {"category", nullptr}});
  Json inventory = app.get("/api/visual-review").json();
  ASSERT_EQ(inventory["items"].size(), 2u);
  auto big = app.post("/api/visual-review/save",
                      {{"revision", inventory["revision"]}, {"rules", Json::object()}, {"choices", choices}});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.json().value("error", ""), "A selected file is not in this scan");
  // Sends the same revision as the refused draft, so a refusal must not use the revision up. The
  // extra pair of braces makes choices an array holding one object; without it the value would be
  // the object itself.
  auto saved = app.post("/api/visual-review/save", {{"revision", inventory["revision"]}, {"rules", Json::object()},
                                                     {"choices", {{{"id", second}, {"include", false}, {"category", nullptr}}}}});
  EXPECT_EQ(saved.body, R"({"saved":1,"requeued":0})");
  // One accepted save gives one step of undo. The second call finds nothing, which also shows that
  // the refused draft left no step behind.
  EXPECT_EQ(app.post("/api/visual-review/undo").body, R"({"undone":true})");
  EXPECT_EQ(app.post("/api/visual-review/undo").json().value("error", ""), "There is no saved review to undo");
  EXPECT_EQ(app.post("/api/visual-review/retry", {{"ids", Json::array()}}).json().value("error", ""),
            "Choose distinct failed clips to retry");

  // The synopsis runs on the archive task and reports there.
  ASSERT_EQ(app.post("/api/library-backup", {{"action", "synopsis"}, {"id", second}}).status, 200);
  // The request itself was answered with 200, so the refusal shows up in the state of the task.
  // Waiting for anything but "running" lets a failed task end the wait at once.
  Json archive = wait_for(app, [](const Json& a) { return a["archive"]["state"] != "running"; })["archive"];
  EXPECT_EQ(archive["state"], "failed");
  EXPECT_EQ(archive["action"], "synopsis");
  EXPECT_EQ(archive["message"], "Choose Finished videos as the category first");
}

}  // namespace
