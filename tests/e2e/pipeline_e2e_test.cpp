// A scan's analysis through the real program: killed with SIGKILL in the middle and resumed,
// and the pause, resume, retry and performance routes.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "footage.hpp"
#include "harness.hpp"
#include "model_server.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/storage/media.hpp"

namespace rwtest {
namespace {

namespace fs = std::filesystem;
using reelwright::testing::Footage;
using reelwright::testing::ModelServer;

constexpr int CLIPS = 12;

class PipelineApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelServer::shared().reset();
    fs::path bin = workspace_ / "runtime" / "ffmpeg" / "bin";
    fs::create_directories(bin);
    for (const char* tool : {"ffmpeg", "ffprobe"})
      fs::create_symlink(reelwright::testing::MediaWorkspace::system_tool(tool), bin / tool);
  }
  std::unique_ptr<App> start() {
    AppOptions options;
    options.workspace = workspace_;
    options.env = {{"REELWRIGHT_MODEL_PORT", std::to_string(ModelServer::shared().port())}};
    return std::make_unique<App>(options);
  }
  reelwright::db::Connection db() {
    return reelwright::db::Connection::open(workspace_ / "data" / "catalogue.sqlite3",
                                            reelwright::register_sql_functions);
  }
  Json job() { return db().scalar("SELECT value FROM settings WHERE key='job'").parse_json(); }
  template <class F>
  void wait_for(F&& condition, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(condition()) << job().dump();
  }

  // Distinct clips (padded to different sizes, so none is a copy of another) and a paused
  // sample scan of them, written while the program is not running.
  void prepare_scan() {
    { start()->quit(); }  // creates the catalogue
    fs::path root = dir_ / "footage";
    Json ids = Json::array();
    auto c = db();
    for (int i = 0; i < CLIPS; ++i) {
      std::string relative = "card" + std::to_string(i % 3) + "/clip" + std::to_string(i) + ".mp4";
      fs::path file = root / relative;
      fs::create_directories(file.parent_path());
      fs::copy_file(reelwright::testing::footage(Footage::H264Mp4), file);
      std::ofstream(file, std::ios::app | std::ios::binary) << std::string(i + 1, '\0');
      auto [key, facts] = reelwright::media::fingerprint(file);
      std::string id = key.substr(0, 20);
      c.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, "
            "fingerprint, source_key, updated) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
            id, file.string(), root.string(), relative, file.filename().string(), "card" + std::to_string(i % 3),
            static_cast<std::int64_t>(facts.size), facts.modified_ns, key, key);
      ids.push_back(id);
    }
    Json j = {{"state", "paused"}, {"root", root.string()}, {"limit", 500}, {"index", 0}, {"full", false},
              {"stage", "analysis"}, {"started", 1700000000.5}, {"total", CLIPS}, {"done", 0}, {"errors", 0},
              {"reused", 0}, {"skipped", 0}, {"ids", ids}};
    c.run("INSERT INTO settings(key, value) VALUES('job', ?)", reelwright::dump_compact(j));
  }

  // Resumes the scan and waits for it to complete: every clip ready once, with its vector.
  void resume_to_completion(App& app) {
    ASSERT_EQ(app.post("/api/resume").status, 200);
    wait_for([&] { return job().value("state", "") == "complete"; });
    Json j = job();
    EXPECT_EQ(j["index"], CLIPS);
    // A task killed after its clip was stored as ready, but before it settled, is reused.
    EXPECT_EQ(j.value("done", 0) + j.value("reused", 0), CLIPS);
    EXPECT_EQ(j["errors"], 0);
    EXPECT_EQ(j.value("skipped", 0), 0);
    EXPECT_EQ(j["message"], "Scan complete.");
    auto c = db();
    EXPECT_EQ(c.scalar("SELECT count(*) FROM clips WHERE status='ready' AND archived=0").integer(), CLIPS);
    EXPECT_EQ(c.scalar("SELECT count(*) FROM scan_tasks WHERE state IN ('done','reused')").integer(), CLIPS);
    EXPECT_EQ(c.scalar("SELECT count(*) FROM clip_vectors").integer(), CLIPS);
  }

  TempDir dir_;
  fs::path workspace_ = dir_ / "ws";
};

TEST_F(PipelineApp, KilledMidAnalysisResumesRepeatingOnlyTheRunningTasks) {
  prepare_scan();
  ModelServer::shared().fault({{"path", "/api/generate"}, {"kind", "delay"}, {"delay_ms", 250}});

  std::map<std::string, double> settled_before;  // clip -> updated, for clips already ready
  std::set<std::string> running_at_kill;
  std::int64_t undescribed = 0;  // clips without a stored description when the process died
  {
    auto app = start();
    ASSERT_EQ(app->post("/api/resume").status, 200) << app->post("/api/resume").body;
    wait_for([&] { return job().value("done", 0) >= 4; });
    app->kill_hard();

    // What the killed process left: every settled task counted exactly once.
    auto c = db();
    Json j = job();
    EXPECT_EQ(j["state"], "running");
    auto terminal = c.scalar("SELECT count(*) FROM scan_tasks WHERE state IN ('done','reused','skipped','error')").integer();
    EXPECT_EQ(j["index"], terminal);
    EXPECT_EQ(j["done"], terminal);
    for (const auto& r : c.query("SELECT c.id, c.updated FROM clips c JOIN scan_tasks t ON t.clip_id=c.id "
                                 "WHERE t.state='done'"))
      settled_before[r[0].text()] = r[1].real();
    for (const auto& r : c.query("SELECT clip_id FROM scan_tasks WHERE state='active'"))
      running_at_kill.insert(r[0].text());
    undescribed = c.scalar("SELECT count(*) FROM clips WHERE ai IS NULL").integer();
    EXPECT_FALSE(running_at_kill.empty());
    EXPECT_LT(settled_before.size() + running_at_kill.size(), static_cast<std::size_t>(CLIPS));
  }

  ModelServer::shared().reset();
  auto app = start();
  Json restored = job();
  EXPECT_EQ(restored["state"], "paused");
  EXPECT_EQ(restored["message"], reelwright::INTERRUPTED_MESSAGE);
  resume_to_completion(*app);
  auto c = db();
  for (const auto& [id, updated] : settled_before)  // finished work was not done again
    EXPECT_EQ(c.scalar("SELECT updated FROM clips WHERE id=?", id).real(), updated) << id;
  // One description for each clip that had none: a running task that had already stored its
  // description reuses it, and settled clips are not asked about again.
  int describes = 0;
  for (const auto& request : ModelServer::shared().requests())
    if (request.value("path", "") == "/api/generate") ++describes;
  EXPECT_EQ(describes, undescribed);
}

// With four readers and an instant model, tasks finish close together and are settled in
// shared commits. Killed at any moment, the stored counts match the settled tasks exactly (a
// commit holds the tasks and the job record together), and a clip that finished in a commit
// that never happened is reused, not analysed again.
TEST_F(PipelineApp, KilledBetweenSharedSettlementsKeepsEveryCountExact) {
  prepare_scan();
  std::map<std::string, double> settled_before;
  {
    auto app = start();
    ASSERT_EQ(app->post("/api/performance", {{"mode", "maximum"}}).status, 200);
    ASSERT_EQ(app->post("/api/resume").status, 200);
    wait_for([&] { return job().value("index", 0) >= 3; });
    app->kill_hard();

    auto c = db();
    Json j = job();
    auto settled = c.scalar("SELECT count(*) FROM scan_tasks WHERE state IN ('done','reused','skipped','error')").integer();
    EXPECT_EQ(j["index"], settled);
    EXPECT_EQ(j.value("done", 0), c.scalar("SELECT count(*) FROM scan_tasks WHERE state='done'").integer());
    EXPECT_EQ(c.scalar("SELECT count(*) FROM scan_tasks t JOIN clips c ON c.id=t.clip_id "
                       "WHERE t.state='done' AND c.status<>'ready'").integer(), 0);
    for (const auto& r : c.query("SELECT c.id, c.updated FROM clips c JOIN scan_tasks t ON t.clip_id=c.id "
                                 "WHERE c.status='ready'"))
      settled_before[r[0].text()] = r[1].real();
  }
  auto app = start();
  resume_to_completion(*app);
  auto c = db();
  for (const auto& [id, updated] : settled_before)  // ready before the kill, settled or not: not done again
    EXPECT_EQ(c.scalar("SELECT updated FROM clips WHERE id=?", id).real(), updated) << id;
}

TEST_F(PipelineApp, AScanFromDiscoveryToReadyThenAFullInventoryReusesEverything) {
  fs::path root = dir_ / "card";
  auto put = [&](const std::string& relative, Footage kind, int pad) {
    fs::path file = root / relative;
    fs::create_directories(file.parent_path());
    fs::copy_file(reelwright::testing::footage(kind), file);
    if (pad > 0) std::ofstream(file, std::ios::app | std::ios::binary) << std::string(pad, '\0');
  };
  put("A/one.mp4", Footage::H264Mp4, 0);
  put("B/one-copy.mp4", Footage::H264Mp4, 0);  // byte-identical to A/one.mp4
  put("A/two.mov", Footage::HevcMov, 0);
  put("B/sound.mp4", Footage::AudioOnly, 0);
  auto app = start();
  ASSERT_EQ(app->post("/api/performance", {{"mode", "balanced"}}).status, 200);
  auto started = app->post("/api/scan", {{"root", root.string()}, {"limit", 10}});
  ASSERT_EQ(started.status, 200) << started.body;
  wait_for([&] { return job().value("state", "") == "complete"; });
  Json j = job();
  EXPECT_EQ(j["total"], 4);
  EXPECT_EQ(j["index"], 4);
  EXPECT_EQ(j["done"], 2);
  EXPECT_EQ(j["skipped"], 2);  // the copy and the audio-only file
  EXPECT_EQ(j["duplicates"], 1);
  EXPECT_EQ(j["errors"], 0);
  auto c = db();
  EXPECT_EQ(c.scalar("SELECT count(*) FROM clips WHERE status='ready' AND archived=0").integer(), 2);
  EXPECT_EQ(c.scalar("SELECT count(*) FROM clips WHERE duplicate_of IS NOT NULL AND archived=1").integer(), 1);
  Json state = app->get("/api/state").json();
  EXPECT_EQ(state["can_resume"], false);
  EXPECT_EQ(state["performance"]["outcomes"]["done"], 2);

  // The same card as a full inventory: nothing needs a decision, so analysis starts by itself
  // and analysed files are reused without a worker.
  ASSERT_EQ(app->post("/api/scan", {{"root", root.string()}, {"full", true}}).status, 200);
  wait_for([&] { return job().value("state", "") == "complete"; });
  j = job();
  EXPECT_EQ(j["reused"], 2);
  EXPECT_EQ(j["index"], j["total"]);
  EXPECT_EQ(j["errors"], 0);
}

TEST_F(PipelineApp, RoutesRefuseWhatCannotBeDoneAndSaveTheMode) {
  auto app = start();
  struct Case {
    const char* route;
    Json body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"/api/pause", Json::object(), 400, "There is no active scan to pause."},
      {"/api/resume", Json::object(), 400,
       "There is no unfinished scan to resume. Scan a folder to build a new inventory."},
      {"/api/retry", Json::object(), 400, "There are no eligible failed clips to queue in this scan."},
      {"/api/performance", {{"mode", "turbo"}}, 400, "Choose Background, Balanced or Maximum throughput"},
      {"/api/performance", {{"mode", true}}, 400, "Choose Background, Balanced or Maximum throughput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto r = app->post(c.route, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json().value("error", ""), c.error);
  }
  auto saved = app->post("/api/performance", {{"mode", "maximum"}});
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.json(), (Json{{"mode", "maximum"},
                                {"message", "Saved. Worker limits take effect on the next resume or scan."}}));

  auto report = app->get("/api/performance-report");
  EXPECT_EQ(report.status, 200);
  EXPECT_EQ(report.header("Content-Type").value_or(""), "application/json; charset=utf-8");
  EXPECT_NE(report.header("Content-Disposition").value_or("").find("ReelWright-performance.json"), std::string::npos);
  EXPECT_NE(report.body.find("\n  \"version\""), std::string::npos);  // indented by two spaces
  Json body = Json::parse(report.body);
  EXPECT_EQ(body["performance"]["mode"], "maximum");
  EXPECT_EQ(body["state"], "idle");
}

}  // namespace
}  // namespace rwtest
