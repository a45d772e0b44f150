// Scans through the running program: the start checks of POST /api/scan, a full inventory
// that waits for review, end, clear and backup, and an inventory killed mid-way that loses
// nothing and counts nothing twice when it runs again.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "harness.hpp"
#include "reelwright/catalog.hpp"

namespace rwtest {
namespace {

namespace fs = std::filesystem;

// Reads the job from the database instead of asking a route, over a fresh connection per call.
// Callers read keys through value() with a default where the job may not have been written yet.
Json stored_job(App& app) {
  auto db = app.open_db();
  return db.scalar("SELECT value FROM settings WHERE key='job'").parse_json(Json::object());
}

// Polls the stored job until `done` holds; fails the test after the deadline.
template <class F>
Json wait_for_job(App& app, F&& done, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  // The steady clock keeps the deadline right when the system time is changed during the test.
  auto until = std::chrono::steady_clock::now() + deadline;
  Json job;
  while (std::chrono::steady_clock::now() < until) {
    // Kept outside the loop's scope so that a timeout can report and return the last job seen.
    job = stored_job(app);
    if (done(job)) return job;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "job did not reach the expected state: " << job.dump();
  return job;
}

// Takes one scan from its refused starts to a cleared job. The phases share one program and one
// catalogue, and each needs the state left by the one before: a scan can be ended while it waits
// in review, and is cleared after that.
TEST(ScanRoutes, StartChecksInventoryEndClearAndBackup) {
  TempDir dir("rw-scan-e2e");
  fs::path root = dir / "card";
  write_file(root / "DCIM" / "C0001.MP4", "v");
  write_file(root / "DCIM" / "C0002.MP4", "v");
  // The sound file is counted apart from the clips: the job below reports a total of 2 and 1
  // discovered asset.
  write_file(root / "take.wav", "a");
  App app({.workspace = dir / "ws"});

  struct Case {
    Json body;
    const char* error;
  };
  // The first row leaves out "full", and is refused because the models are missing; the others set
  // it to get past that check. 501 is one above the upper limit, and 10.0 lies within the range
  // but is refused for being a floating-point number.
  const Case cases[] = {
      {Json::object({{"root", root.string()}}), "Local AI models are not ready. Run setup first (reelwright --setup)."},
      {Json::object({{"full", true}}), "Enter a folder path"},
      {Json::object({{"full", true}, {"root", "   "}}), "Enter a folder path"},
      {Json::object({{"full", true}, {"root", "card/DCIM"}}), "Choose an absolute folder path, including the NAS share."},
      {Json::object({{"full", true}, {"root", root.string()}, {"limit", 501}}), "Choose a sample size from 1 to 500 clips."},
      {Json::object({{"full", true}, {"root", root.string()}, {"limit", 10.0}}), "Choose a sample size from 1 to 500 clips."},
      {Json::object({{"full", true}, {"root", root.string()}, {"auto_start", "yes"}}), "Invalid scan mode"},
      {Json::object({{"full", true}, {"root", root.string()}, {"exclusions", "@eaDir"}}),
       "Exclusions must be a list of folder names."},
      {Json::object({{"full", true}, {"root", root.string()}, {"media_type", "audio"}}), "Choose footage or photos"},
  };
  for (const auto& c : cases) {
    auto answer = app.post("/api/scan", c.body);
    EXPECT_EQ(answer.status, 400) << c.body;
    EXPECT_EQ(answer.json().value("error", ""), c.error) << c.body;
  }
  // None of the refused starts may leave a job behind. A job without a state counts as idle too.
  EXPECT_TRUE(stored_job(app).value("state", "idle") == "idle");

  // The root is padded with spaces here, and the job is expected to hold it without them.
  auto started = app.post("/api/scan", {{"full", true}, {"root", "  " + root.string() + " "}});
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, R"({"ok":true})");
  // Started by itself after the inventory, nothing needs a decision, but the local AI is not
  // ready: the scan waits in review and says why.
  Json job = wait_for_job(app, [](const Json& j) {
    return j.value("message", "") == "Files found. Prepare local AI to start analysis.";
  });
  // The message can be stored before the worker has finished, so this waits up to about 10 seconds
  // for it to stop. An answer without the field counts as still active, and running out of time is
  // not reported here.
  for (int i = 0; i < 1000 && app.get("/api/activity").json().value("worker_active", true); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(job["state"], "review");
  EXPECT_EQ(job["review_attention"], 0);
  EXPECT_EQ(job["root"], root.string());
  EXPECT_EQ(job["total"], 2);
  EXPECT_EQ(job["discovered_assets"], 1);
  EXPECT_EQ(job["auto_start"], true);
  EXPECT_EQ(job["source_id"].get<std::string>().size(), 32u);

  // A scan waiting in review still counts as unfinished and blocks a new start.
  auto again = app.post("/api/scan", {{"full", true}, {"root", root.string()}});
  EXPECT_EQ(again.json().value("error", ""), "Resume or finish the paused scan before starting another.");
  // The root is right but the start time is not, so this stands for a window opened on an earlier
  // scan. Both values have to match the current job.
  auto stale = app.post("/api/clear-scan", {{"started", 1.5}, {"root", root.string()}});
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(stale.json().value("error", ""),
            "The scan changed while this window was open. Close it and review the current scan before clearing it.");

  auto backup = app.post("/api/backup");
  ASSERT_EQ(backup.status, 200) << backup.body;
  fs::path copy = backup.json()["path"].get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(copy));
  EXPECT_EQ(copy.parent_path(), dir / "ws" / "data" / "backups");

  // Ending works once, because a cancelled scan is no longer there to end. The clear that follows
  // uses the start time read before the end, which must therefore stay unchanged.
  EXPECT_EQ(app.post("/api/end-scan").status, 200);
  EXPECT_EQ(stored_job(app)["state"], "cancelled");
  EXPECT_EQ(app.post("/api/end-scan").json().value("error", ""), "There is no paused scan to end.");
  auto cleared = app.post("/api/clear-scan", {{"started", job["started"]}, {"root", job["root"]}});
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  // Compares the whole object, so a key left over from the old scan fails the test.
  EXPECT_EQ(stored_job(app), (Json{{"state", "idle"}}));
  auto db = app.open_db();
  // Clearing resets the job but keeps the two registered clips.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM clips").integer(), 2);

  auto refresh = app.post("/api/source-refresh");
  EXPECT_EQ(refresh.body, R"({"ok":true})");
  EXPECT_EQ(app.post("/api/source-refresh").body, R"({"ok":true})");
}

// Kills the program while it lists folders, looks at what reached the database, then resumes the
// scan through a Catalogue in this process. If the timing missed the interruption the test is
// skipped, because the final counts would then prove nothing.
TEST(ScanCrash, InventoryKilledMidwayIsListedAgainWithoutCountingTwice) {
  TempDir dir("rw-scan-crash");
  fs::path root = dir / "tree";
  // Makes 3600 clips and 60 sound files, enough work for the polling to catch the inventory under
  // way.
  constexpr int FOLDERS = 60, FILES = 60;
  for (int f = 0; f < FOLDERS; ++f) {
    fs::path folder = root / ("Day " + std::to_string(f));
    for (int i = 0; i < FILES; ++i) write_file(folder / ("C" + std::to_string(i) + ".MP4"), "v");
    write_file(folder / "sound.wav", "a");
  }
  Json at_kill;
  {
    // The program lives in its own scope so that it is gone before this process opens the same
    // catalogue.
    App app({.workspace = dir / "ws"});
    ASSERT_EQ(app.post("/api/scan", {{"full", true}, {"root", root.string()}, {"auto_start", false}}).status, 200);
    // Stops at the first clips counted, or as soon as the state moves on, so a fast inventory does
    // not run into the deadline.
    at_kill = wait_for_job(app, [](const Json& j) {
      return j.value("state", "") != "discovering" || j.value("total", 0) > 0;
    });
    app.kill_hard();
  }
  if (at_kill.value("state", "") != "discovering")
    GTEST_SKIP() << "the inventory finished before it could be interrupted: " << at_kill.dump();
  // The folder being listed when the process died is the first one still to list.
  std::string interrupted;
  {
    // Read before the Catalogue below is built, because building it already changes the stored job
    // to paused.
    auto db = reelwright::db::Connection::open_plain(dir / "ws" / "data" / "catalogue.sqlite3");
    EXPECT_GT(db.scalar("SELECT count(*) FROM scan_queue").integer(), 0);
    interrupted = db.scalar("SELECT path FROM scan_folders WHERE done=0 ORDER BY path LIMIT 1").text();
  }
  if (interrupted.empty()) GTEST_SKIP() << "every folder was listed before the process was killed";

  // The next start restores the scan as paused; resuming runs the inventory again.
  reelwright::Catalogue catalogue(dir / "ws" / "data");
  Json restored = catalogue.job_snapshot();
  EXPECT_EQ(restored["state"], "paused");
  EXPECT_EQ(restored["message"], "Interrupted when the app closed. Resume when ready.");
  // Sets the state that an inventory runs in and then calls it directly on this thread, so the
  // counts can be checked as soon as it returns.
  catalogue.update_job({{"state", "discovering"}});
  catalogue._discover_full();
  Json job = catalogue.job_snapshot();
  EXPECT_EQ(job["state"], "review");
  // 60 folders of 60 files give 3600. Counting one interrupted folder twice would give up to 3660.
  EXPECT_EQ(job["total"], FOLDERS * FILES);
  EXPECT_EQ(job["discovered"], FOLDERS * FILES);
  EXPECT_EQ(job["discovered_assets"], FOLDERS);
  auto db = catalogue.connect();
  EXPECT_EQ(db.scalar("SELECT count(*) FROM scan_queue").integer(), FOLDERS * FILES);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM clips").integer(), FOLDERS * FILES);
  // The root has a row of its own besides the 60 day folders, which makes 61.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM scan_folders WHERE done=1").integer(), FOLDERS + 1);
  // Checks the interrupted folder by itself. The slash before the wildcard keeps "Day 1" from also
  // matching the clips of "Day 10".
  EXPECT_EQ(db.scalar("SELECT count(*) FROM clips c JOIN scan_queue q ON q.clip_id=c.id WHERE c.path LIKE ?",
                      interrupted + "/%")
                .integer(),
            FILES);
}

}  // namespace
}  // namespace rwtest
