// Moments through the real program: the archive task's refusals and guards, a run killed
// with SIGKILL and continued after a restart, the stop route, and the moment preview route.
#include <gtest/gtest.h>

#include <thread>

#include "footage.hpp"
#include "harness.hpp"
#include "model_server.hpp"

namespace rwtest {
namespace {

namespace fs = std::filesystem;
using reelwright::testing::Footage;
using reelwright::testing::ModelServer;

// Each test gets its own workspace and footage folder, while the model server is shared by the
// process. Tests therefore reset that server before they rely on its faults or its request log.
class MomentRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelServer::shared().reset();
    // The program finds its tools inside the workspace, so links to the system's ffmpeg and
    // ffprobe must be in place before it starts.
    fs::path bin = workspace_ / "runtime" / "ffmpeg" / "bin";
    fs::create_directories(bin);
    for (const char* tool : {"ffmpeg", "ffprobe"})
      fs::create_symlink(reelwright::testing::MediaWorkspace::system_tool(tool), bin / tool);
    fs::create_directories(root_);
    fs::copy_file(reelwright::testing::footage(Footage::SixMinutes), root_ / "walk.mp4");
  }
  std::unique_ptr<App> start() {
    return std::make_unique<App>(AppOptions{
        .workspace = workspace_, .env = {{"REELWRIGHT_MODEL_PORT", std::to_string(ModelServer::shared().port())}}});
  }
  // Returns the answer that met the condition, so callers can inspect exactly what was seen. After
  // 120 seconds it records a failure and still returns the last answer; a fatal assertion is not
  // possible in a function that returns a value.
  template <class F>
  Json wait_for(App& app, F&& done, const char* target = "/api/activity") {
    Json answer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      answer = app.get(target).json();
      if (done(answer)) return answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "not reached: " << answer.dump();
    return answer;
  }
  // Reads the catalogue file directly, so it also works after the program has been killed. The
  // length is null while the clip has no moments, and that counts as 0. It takes the first row,
  // which is enough because the footage folder holds one clip.
  std::size_t saved(App& app) {
    auto row = app.open_db().one("SELECT json_array_length(ai, '$.moments') FROM clips");
    return row && !(*row)[0].is_null() ? static_cast<std::size_t>((*row)[0].integer()) : 0;
  }
  // Counts images, not requests, because one request can carry several.
  std::size_t described_images() {
    std::size_t n = 0;
    for (const auto& request : ModelServer::shared().requests())
      if (request.value("path", "") == "/api/generate") n += request["body"]["images"].size();
    return n;
  }

  // The two paths below are built from this directory, so it must stay declared before them.
  TempDir dir_{"rw-moments-e2e"};
  fs::path workspace_ = dir_ / "ws";
  fs::path root_ = dir_ / "footage";
};

TEST_F(MomentRoutes, AKilledRunContinuesAfterARestartAndTheStopRouteEndsOne) {
  std::string id;
  std::size_t before_restart = 0;
  {
    auto app = start();
    ASSERT_EQ(app->post("/api/scan", {{"root", root_.string()}, {"limit", 10}}).status, 200);
    // A complete job is not enough: the worker must also be idle before the requests below can
    // start an archive task.
    wait_for(*app, [](const Json& a) { return a["job"]["state"] == "complete" && a["worker_active"] == false; });
    id = app->get("/api/clips").json()["clips"][0]["id"];

    struct Case {
      Json body;
      int status;
      std::string error;
    };
    // An interval must be one of the three numbers, so 15 and the boolean true fail alike. A
    // missing id gets the same answer as an unknown one.
    const Case refusals[] = {
        {{{"action", "moments"}, {"id", id}, {"interval", 15}}, 400, "Choose samples every 10, 30 or 60 seconds."},
        {{{"action", "moments"}, {"id", id}, {"interval", true}}, 400, "Choose samples every 10, 30 or 60 seconds."},
        {{{"action", "moments"}, {"id", "ffffffffffffffffffff"}}, 404, "Clip not found"},
        {{{"action", "moments"}}, 404, "Clip not found"},
    };
    for (const auto& c : refusals) {
      auto r = app->post("/api/library-backup", c.body);
      EXPECT_EQ(r.status, c.status) << c.body.dump();
      EXPECT_EQ(r.json().value("error", ""), c.error) << c.body.dump();
    }
    EXPECT_EQ(app->get("/api/activity").json()["archive"]["state"], "idle");
    auto preview = app->post("/api/clips/" + id + "/moment-preview", {{"seconds", true}});
    EXPECT_EQ(preview.status, 400);
    EXPECT_EQ(preview.json().value("error", ""), "Choose an indexed moment.");
    EXPECT_EQ(app->post("/api/clips/ffffffffffffffffffff/moment-preview", {{"seconds", 0.5}}).status, 404);

    // Slow answers, so the run is still going when it is killed.
    ModelServer::shared().fault({{"path", "/api/generate"}, {"kind", "delay"}, {"delay_ms", 400}});
    // Six minutes sampled every 10 seconds give 360 / 10 = 36 moments, the total that the rest of
    // the test counts against.
    ASSERT_EQ(app->post("/api/library-backup", {{"action", "moments"}, {"id", id}, {"interval", 10}}).status, 200);
    EXPECT_EQ(app->post("/api/scan", {{"root", root_.string()}}).json().value("error", ""),
              "Wait for the finished-video synopsis to finish before starting a scan");
    EXPECT_EQ(app->post("/api/library-backup", {{"action", "backup"}}).json().value("error", ""),
              "A library backup or restore is already running");
    Json running = app->get("/api/activity").json()["archive"];
    EXPECT_EQ(running["action"], "moments");
    EXPECT_EQ(running["clip_id"], id);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // Waits for the first stored batch of 6. Running out of time doesn't fail here; the assertion
    // after the kill does, and prints the archive record.
    while (saved(*app) < 6 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Taken before the kill, because no route can answer afterwards.
    Json archive = app->get("/api/activity").json()["archive"];
    app->kill_hard();
    // Counted again once the process is dead: another batch may have been stored between the last
    // poll and the kill.
    before_restart = saved(*app);
    ASSERT_GE(before_restart, 6u) << archive.dump();
  }
  // Whole batches only, and a sound catalogue.
  ASSERT_LT(before_restart, 36u);
  // Moments are stored six at a time, so 6 or 12 can remain after a kill, but never 7.
  EXPECT_EQ(before_restart % 6, 0u);

  auto app = start();
  EXPECT_EQ(app->open_db().scalar("PRAGMA integrity_check").text(), "ok");
  // The restart doesn't continue the run by itself. The next request for the same clip does.
  EXPECT_EQ(app->get("/api/activity").json()["archive"]["state"], "idle");

  // Stopped by the route after one more batch at most.
  ModelServer::shared().reset();
  ModelServer::shared().fault({{"path", "/api/generate"}, {"kind", "delay"}, {"delay_ms", 400}});
  ASSERT_EQ(app->post("/api/library-backup", {{"action", "moments"}, {"id", id}, {"interval", 10}}).status, 200);
  // The stop must reach a run that has begun indexing, so the test waits for a message that starts
  // with this prefix; rfind with position 0 matches at the start only.
  wait_for(*app, [](const Json& a) {
    return a["archive"].value("message", "").rfind("Indexing moments:", 0) == 0;
  });
  EXPECT_EQ(app->post("/api/moments/stop").body, R"({"ok":true})");
  Json stopped = wait_for(*app, [](const Json& a) { return a["archive"]["state"] != "running"; })["archive"];
  // A stopped run ends as complete, not as an error; the message is what tells a pause from a
  // finished index.
  EXPECT_EQ(stopped["state"], "complete");
  // Read after the run has ended, so the number can no longer move. The message and the image
  // count below both depend on it.
  const std::size_t kept = saved(*app);
  EXPECT_EQ(stopped["message"], "Moment indexing paused. " + std::to_string(kept) +
                                    " samples saved. Choose Index moments to continue.");

  // Removes the delay and empties the request log, so the images counted below belong to the last
  // run alone.
  ModelServer::shared().reset();
  ASSERT_EQ(app->post("/api/library-backup", {{"action", "moments"}, {"id", id}, {"interval", 10}}).status, 200);
  Json done = wait_for(*app, [](const Json& a) { return a["archive"]["state"] != "running"; })["archive"];
  EXPECT_EQ(done["state"], "complete");
  EXPECT_EQ(done["message"], "36 moments indexed. Search for a subject to find matching timestamps.");
  // Saved samples are not described again: if 12 were kept, the last run sends 36 - 12 = 24
  // images.
  EXPECT_EQ(described_images(), 36 - kept);
  EXPECT_EQ(saved(*app), 36u);

  // The preview of the last sample, and its file through the clip media route.
  Json answer = app->post("/api/clips/" + id + "/moment-preview", {{"seconds", 350.5}}).json();
  // The file name holds the time in hundredths of a second: 350.5 becomes 35050.
  EXPECT_EQ(answer["url"], "/media/" + id + "/preview-moment-35050.mp4") << answer.dump();
  auto file = app->get(answer.value("url", ""));
  EXPECT_EQ(file.status, 200);
  EXPECT_GT(file.body.size(), 1000u);
  auto still = app->get("/media/" + id + "/moment-35050.jpg");
  EXPECT_EQ(still.status, 200);
  // A JPEG file begins with these two bytes.
  EXPECT_EQ(still.body.substr(0, 2), "\xFF\xD8");
}

}  // namespace
}  // namespace rwtest
