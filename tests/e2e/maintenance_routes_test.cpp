// Library checks and relinking against the running program: refusals of bad input over real
// sockets, and a check killed with SIGKILL that leaves the catalogue whole and a new check
// possible after the restart.
#include <gtest/gtest.h>

#include <thread>

#include "harness.hpp"
#include "reelwright/library/duplicates.hpp"
#include "reelwright/storage/media.hpp"

namespace rwtest {
namespace {

namespace fs = std::filesystem;

// Polls every 20 ms and returns the first record that satisfies the condition. On a timeout it
// returns the last record read without failing the test, so callers must check the state
// themselves.
Json wait_record(App& app, const std::function<bool(const Json&)>& until, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  Json record;
  while (std::chrono::steady_clock::now() < deadline) {
    record = app.get("/api/maintenance").json();
    if (until(record)) return record;
    std::this_thread::sleep_for(20ms);
  }
  return record;
}

TEST(MaintenanceRoutes, BadInputIsRefusedWithItsMessageAndAKilledCheckLeavesTheCatalogueWhole) {
  TempDir dir("rw-maintain-e2e");
  fs::path root = dir.path() / "Footage";
  // Enough work that the check is still going when it is killed: 1500 files of a little over 64
  // KiB are about 98 MB to read.
  constexpr int CLIPS = 1500;
  {
    // The first program lives in this block so that it is gone before a second one opens the same
    // workspace.
    App app({.workspace = dir.path() / "ws"});
    {
      auto db = app.open_db();
      std::string block(65536, 'x');
      db.run("INSERT INTO storage_sources(id, name, identity, mount, kind, status, first_seen) "
             "VALUES('s1', 'Footage', '', ?, 'folder', 'online', 1)", root.string() + "/");
      for (int i = 0; i < CLIPS; ++i) {
        fs::path file = root / ("c" + std::to_string(i) + ".mp4");
        // The leading number makes the contents differ, for example "7xxx…" in c7.mp4; without it
        // the files would be identical copies.
        write_file(file, std::to_string(i) + block);
        // The row is filled from the real file's key, size and modified time, so the catalogue
        // agrees with the disk when the check starts.
        auto [key, facts] = reelwright::media::fingerprint(file);
        // Twenty digits and the terminating null: clip 7 becomes "00000000000000000007".
        char id[21];
        std::snprintf(id, sizeof id, "%020d", i);
        db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, "
               "fingerprint, status, updated, source_key) VALUES(?, ?, ?, ?, ?, 'Footage', ?, ?, ?, 'ready', 1, ?)",
               std::string(id), file.string(), root.string(), file.filename().string(), file.filename().string(),
               static_cast<std::int64_t>(facts.size), facts.modified_ns, std::string(id), key);
        db.run("INSERT INTO storage_files VALUES(?, 's1', ?, '')", std::string(id), file.filename().string());
      }
    }
    struct Case {
      const char* route;
      Json body;
      const char* message;
    } cases[] = {
        {"/api/root-status", {{"root", "/somewhere/else"}}, "Choose a linked source folder"},
        {"/api/source-status", {{"id", "ffffffffffffffffffff"}}, "Clip not found"},
        {"/api/file-link/apply", {{"token", std::string(32, 'a')}}, "Review a fresh replacement file first"},
        {"/api/relink/apply", {{"token", std::string(32, 'a')}}, "Review a fresh relink plan first"},
        {"/api/maintenance", {{"kind", "everything"}}, "Unknown library check"},
        {"/api/maintenance", {{"kind", "relink"}, {"old_root", root.string()}, {"new_root", "elsewhere"}},
         "Choose the old catalogue root and an absolute replacement folder"},
    };
    // The message is compared exactly, the status only as 400 or above, since the table gives no
    // code per route. A reply without an error member compares as an empty string and fails with
    // its body printed.
    for (const auto& c : cases) {
      auto answer = app.post(c.route, c.body);
      EXPECT_EQ(answer.json().value("error", ""), c.message) << c.route << " " << answer.body;
      EXPECT_GE(answer.status, 400) << c.route;
    }
    // The same route as in the first refusal, now with the linked root, shows that it was the
    // folder that was refused there.
    auto folder = app.post("/api/root-status", {{"root", root.string()}}).json();
    EXPECT_EQ(folder["status"], "available") << folder.dump();

    ASSERT_EQ(app.post("/api/maintenance", {{"kind", "identity"}}).status, 200);
    // The wait ends at 20 finished clips or when the check stops by itself. The assertion below
    // rules out the second case, in which the kill would interrupt nothing.
    Json record = wait_record(app, [](const Json& r) { return r.value("done", 0) >= 20 || r["state"] != "running"; });
    ASSERT_EQ(record["state"], "running") << "the check ended before it could be killed: " << record.dump();
    app.kill_hard();
  }
  App again({.workspace = dir.path() / "ws"});
  // The interrupted check is neither resumed nor reported as running after the restart; it has to
  // be started again by a request.
  EXPECT_EQ(again.get("/api/maintenance").json(), (Json{{"state", "idle"}}));
  {
    auto db = again.open_db();
    EXPECT_EQ(db.scalar("PRAGMA integrity_check").text(), "ok");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM clips").integer(), CLIPS);
    // What the killed check stored is right; the rest is simply not done yet.
    for (const auto& row : db.query("SELECT path, sample_hash FROM clips WHERE sample_hash IS NOT NULL LIMIT 5"))
      EXPECT_EQ(row["sample_hash"].text(), reelwright::content_hash(row["path"].text()).sha256);
  }
  ASSERT_EQ(again.post("/api/maintenance", {{"kind", "identity"}}).status, 200);
  Json done = wait_record(again, [](const Json& r) { return r["state"] != "running"; }, 120s);
  EXPECT_EQ(done["state"], "complete") << done.dump();
  // The new run reports the whole library, 1500, and not just the clips that the killed run had
  // left.
  EXPECT_EQ(done["done"], CLIPS);
  EXPECT_EQ(again.open_db().scalar("SELECT count(*) FROM clips WHERE sample_hash IS NULL").integer(), 0);
}

}  // namespace
}  // namespace rwtest
