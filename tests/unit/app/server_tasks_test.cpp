// The server's own tasks through its routes, on an in-process server over real sockets: the
// one preview render at a time, the archive task and its guards, the media file routes,
// revealing and opening originals through recording stand-ins of gdbus and xdg-open, and
// the composed state, activity and health answers.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "app/server.hpp"
#include "clip_rows.hpp"
#include "error_of.hpp"
#include "footage.hpp"
#include "harness.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/storage/media.hpp"

namespace reelwright::app {
namespace {

namespace fs = std::filesystem;
using rwtest::clip_id;
using rwtest::error_of;
using rwtest::HttpResponse;
using rwtest::insert_clip;
using rwtest::RequestSpec;
using rwtest::write_file;
using testing::Footage;

// Waits for `condition` with a deadline instead of sleeping for a guessed time.
template <class F>
bool eventually(F condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // The steady clock keeps the limit right when the system time is changed during a test.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return condition();
}

// Keeps the order in which the object yields its keys, so a comparison with a list checks the
// order as well as the names.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, _] : object.items()) out.push_back(key);
  return out;
}

// A gate a fake task waits at until the test opens it.
struct Gate {
  // Must stay above `future`: members are initialised in the order they are declared, and the
  // future is taken from this promise.
  std::promise<void> promise;
  // Shared, so that several threads can wait at one gate, as the two comparisons in the LUT test
  // do.
  std::shared_future<void> future = promise.get_future().share();
  // May be called once for each gate; a second set_value on the same promise throws.
  void open() { promise.set_value(); }
  void wait() const { future.wait(); }
};

// Runs a real server on its own thread for each test. Tests drive it from two sides: through HTTP
// requests, and by calling or replacing its members directly, such as the preview renderer and the
// archive actions. Fake work usually waits at a gate, which lets a test look at the server while a
// task is certainly still running.
class ServerTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue_ = std::make_unique<Catalogue>(ws_.data());
    fs::create_directories(ws_.root() / "web");
    // Port 0 lets the system choose a free port; the request helpers read the real one from the
    // server.
    server_ = std::make_unique<Server>(*catalogue_, 0, ws_.root() / "web", ws_.root());
    thread_ = std::thread([this] { server_->serve(); });
    auto db = catalogue_->connect();
    // Clips 1 to 3 are ordinary rows and clip 9 is archived. Other numbers, such as 7, have no
    // row, which the tests use for an unknown clip.
    for (int n = 1; n <= 3; ++n) insert_clip(db, {.id = clip_id(n), .root = footage_.path().string()});
    insert_clip(db, {.id = clip_id(9), .archived = 1});
  }
  void TearDown() override {
    // Gates come first: a task still waiting at one, for example after a failed ASSERT, would
    // otherwise never end. Gates a test has already opened are skipped, as opening twice throws.
    for (auto& gate : gates_)
      if (gate->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) gate->open();
    // The serving thread uses the server, so it is told to stop and joined before the object goes
    // away. Draining before the reset gives background tasks up to five seconds to finish while
    // the server still exists.
    server_->shutdown();
    thread_.join();
    server_->drain(std::chrono::seconds(5));
    server_.reset();
  }
  // The caller's spec can carry extra headers such as Range; its method and target are overwritten
  // here.
  HttpResponse get(const std::string& target, RequestSpec spec = {}) {
    spec.method = "GET";
    spec.target = target;
    return rwtest::request(server_->port(), spec);
  }
  // Sends the server's own token with every POST. Without a body argument the request carries an
  // empty JSON object, not an empty body.
  HttpResponse post(const std::string& target, const Json& body = Json::object()) {
    return rwtest::request(server_->port(), {.method = "POST",
                                             .target = target,
                                             .headers = {{"Content-Type", "application/json"},
                                                         {"X-ReelWright-Token", server_->token}},
                                             .body = body.dump()});
  }
  // The fixture owns the gate so that TearDown can open it. Each one is allocated on its own, so
  // the returned reference stays valid when the vector grows.
  Gate& gate() { return *gates_.emplace_back(std::make_unique<Gate>()); }
  // The folder name has to agree with the fingerprint that insert_clip stores, since the server
  // finds a clip's cache folder through it.
  fs::path cache(int n) { return ws_.data() / "cache" / (clip_id(n) + "0000"); }
  Json status(int n) { return get("/api/preview/" + clip_id(n)).json(); }
  // An archive action that reports progress and waits at `g` before answering `result`.
  Server::ArchiveAction waiting_action(Gate& g, Json result = Json{{"message", "Done"}}) {
    // The gate is captured by reference because the fixture keeps it alive, but the result by
    // value: the action runs after this function has returned.
    return [&g, result](const Json&, const Server::ArchiveProgress& progress) {
      // Reported before the wait, so a test that sees this message knows the action has started
      // and is held at the gate.
      progress("Working…");
      g.wait();
      return result;
    };
  }
  // Reads the snapshot from the server object instead of over HTTP, and gives up after the default
  // minute.
  bool archive_is(const std::string& state) {
    return eventually([&] { return server_->archive_snapshot()["state"] == state; });
  }

  // Members are destroyed in reverse order, so the catalogue goes before the folders it works in,
  // and a server that is still there goes before the catalogue it was built on.
  testing::MediaWorkspace ws_;
  testing::TempFolder footage_;
  std::unique_ptr<Catalogue> catalogue_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::vector<std::unique_ptr<Gate>> gates_;
};

TEST_F(ServerTasks, OnePreviewRendersAtATimeAndCachedOnesAnswerAtOnce) {
  Gate& rendering = gate();
  // Counted on the render's thread and read on the test's, hence atomic.
  std::atomic<int> renders{0};
  server_->render_preview = [&](const std::string&) {
    ++renders;
    rendering.wait();
    return fs::path();
  };
  EXPECT_EQ(post("/api/clips/" + clip_id(1) + "/preview").json(), Json({{"ok", true}}));
  // The gate is still closed, so this state cannot pass before it is read.
  EXPECT_EQ(status(1), Json({{"ready", false}, {"working", true}, {"error", ""}}));

  // Clip 1 holds the only render slot, so a different clip is refused with a code of its own
  // instead of being queued.
  auto busy = post("/api/clips/" + clip_id(2) + "/preview");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json(),
            Json({{"error", "Another preview is being prepared. Try again shortly."}, {"code", "preview_busy"}}));
  // Asking again for the clip that is already rendering is accepted but starts nothing new; the
  // render count below stays at 1.
  EXPECT_EQ(post("/api/clips/" + clip_id(1) + "/preview").json(), Json({{"ok", true}}));

  // A cached preview is ready even while another clip renders, and counts as just used.
  fs::path cached = cache(3) / "preview.mp4";
  write_file(cached, "mp4 bytes");
  // The file is dated a day back. Being used must bring its time to now, so the check asks for
  // more than 23 hours of change, which leaves an hour of slack for clock and file system
  // differences.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(cached, old);
  EXPECT_EQ(post("/api/clips/" + clip_id(3) + "/preview").json(), Json({{"ok", true}, {"ready", true}}));
  EXPECT_GT(fs::last_write_time(cached), old + std::chrono::hours(23));
  EXPECT_EQ(status(3)["ready"], true);
  // An empty file is not a preview.
  write_file(cache(2) / "preview.mp4", "");
  // If the empty file counted, this would answer ready as clip 3 did. Instead clip 2 needs a
  // render and meets the busy slot.
  EXPECT_EQ(post("/api/clips/" + clip_id(2) + "/preview").status, 409);

  rendering.open();
  EXPECT_TRUE(eventually([&] { return status(1)["working"] == false; }));
  // Of all the requests above only the first rendered: the refused, the repeated and the cached
  // ones did not.
  EXPECT_EQ(renders, 1);

  // Both the request and the status route refuse these clips, and an archived clip gets the same
  // answer as one that never existed.
  for (int n : {9, 7}) {  // archived, unknown
    auto missing = post("/api/clips/" + clip_id(n) + "/preview");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json()["error"], "Clip not found");
    EXPECT_EQ(get("/api/preview/" + clip_id(n)).status, 404);
  }
}

TEST_F(ServerTasks, AFailedRenderShowsItsMessageUntilTheNextRequest) {
  server_->render_preview = [](const std::string&) -> fs::path {
    // Thrown on the render's side, after the POST was answered, so the message can only reach the
    // user through the status route.
    throw RuntimeFailure("Source changed. Rescan before creating a preview.");
  };
  post("/api/clips/" + clip_id(1) + "/preview");
  EXPECT_TRUE(eventually([&] { return status(1)["working"] == false; }));
  EXPECT_EQ(status(1)["error"], "Source changed. Rescan before creating a preview.");
  // Read twice on purpose: looking at the status must not use the message up, as a page may poll
  // it repeatedly.
  EXPECT_EQ(status(1)["error"], "Source changed. Rescan before creating a preview.");

  // The new render is held so that the cleared error is seen while it works, not after a success
  // that would also have removed it.
  Gate& rendering = gate();
  server_->render_preview = [&](const std::string&) {
    rendering.wait();
    return fs::path();
  };
  post("/api/clips/" + clip_id(1) + "/preview");
  EXPECT_EQ(status(1), Json({{"ready", false}, {"working", true}, {"error", ""}}));
}

TEST_F(ServerTasks, RealPreviewIsMadeFromTheAnalysedSourceAndServedInRanges) {
  fs::path source = footage_.path() / "day1" / "clip.mp4";
  fs::create_directories(source.parent_path());
  fs::copy_file(testing::footage(Footage::H264Mp4), source);
  // The row gets what an analysis would have stored: the probed metadata and the key of the source
  // file. A render compares that key with the file and refuses when they differ.
  Json metadata = media::probe(source);
  {
    auto db = catalogue_->connect();
    // Only the first part of the fingerprint result is the source key. Clip 3's row is left as
    // inserted, without these values, for the "not sampled" case below.
    db.run("UPDATE clips SET metadata=?, source_key=? WHERE id=?", metadata.dump(),
           media::fingerprint(source).first, clip_id(1));
    db.run("UPDATE clips SET metadata=?, source_key='000000000000000000000000' WHERE id=?", metadata.dump(),
           clip_id(2));
  }
  EXPECT_EQ(post("/api/clips/" + clip_id(1) + "/preview").json(), Json({{"ok", true}}));
  // No fake renderer is set in this test, so this waits for a real render. The ASSERTs stop here
  // on failure because the range requests need the finished file.
  ASSERT_TRUE(eventually([&] { return status(1)["working"] == false; }));
  ASSERT_EQ(status(1), Json({{"ready", true}, {"working", false}, {"error", ""}}));

  auto whole = get("/media/" + clip_id(1) + "/preview.mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  // Both ends of a byte range are included, so 0-99 is 100 bytes and is compared with substr(0,
  // 100).
  auto part = get("/media/" + clip_id(1) + "/preview.mp4", {.headers = {{"Range", "bytes=0-99"}}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, whole.body.substr(0, 100));
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-99/" + std::to_string(whole.body.size()));
  // The range starts beyond the end of this short preview, so there is no byte to send and the
  // answer is 416 instead of an empty 206.
  auto bad = get("/media/" + clip_id(1) + "/preview.mp4", {.headers = {{"Range", "bytes=99999999-"}}});
  EXPECT_EQ(bad.status, 416);

  // Clip 2's file changed since analysis; clip 3 was never sampled.
  for (auto [n, message] : {std::pair{2, "Source changed. Rescan before creating a preview."},
                            std::pair{3, "This clip has not been sampled yet."}}) {
    // The request itself is not checked here: the reason for refusing is found by the render and
    // shows up in the status, and no preview file may be left behind.
    post("/api/clips/" + clip_id(n) + "/preview");
    ASSERT_TRUE(eventually([&] { return status(n)["working"] == false; }));
    EXPECT_EQ(status(n)["error"], message);
    EXPECT_FALSE(fs::exists(cache(n) / "preview.mp4"));
  }
  // A file that is gone is not "changed": the message says where to look.
  catalogue_->connect().run("UPDATE clips SET path=? WHERE id=?", (footage_.path() / "gone.mp4").string(), clip_id(2));
  post("/api/clips/" + clip_id(2) + "/preview");
  ASSERT_TRUE(eventually([&] { return status(2)["working"] == false; }));
  EXPECT_EQ(status(2)["error"],
            "The original file is no longer where it was scanned. Reconnect its drive, or rescan the folder if it was moved.");
}

TEST_F(ServerTasks, MediaRouteServesOnlyCacheNamesFromTheClipsOwnFolder) {
  write_file(cache(1) / "frame-0.jpg", "jpeg");
  // Two folders above cache(1) is the data folder, so the encoded ..%2F..%2F name below would lead
  // exactly here. Its 404 therefore means the name was refused, not that no file was there.
  write_file(ws_.data() / "catalogue-copy.sqlite3", "secret");
  const std::string base = "/media/" + clip_id(1) + "/";
  EXPECT_EQ(get(base + "frame-0.jpg").body, "jpeg");

  const std::string not_matching[] = {
      "frame-5.jpg", "preview-ABC.mp4", "..%2F..%2Fcatalogue-copy.sqlite3", "%2e%2e/catalogue-copy.sqlite3",
      "frame-0.jpg%00", "frame-0.jpg%00.mp4", "..\\..\\catalogue-copy.sqlite3", "frame-0.jpg/",
      "frame-0.JPG", "moment-12345678901.jpg", "preview-moment-1-" + std::string(33, 'a') + ".mp4",
      std::string(300, 'a') + ".jpg", "overview-0.jpg"};
  // The text matters as much as the status. A name the route does not accept gives "Not found",
  // while an accepted name without a file gives "Preview is not available yet"; both are 404.
  for (const auto& name : not_matching) {
    auto r = get(base + name);
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.json()["error"], "Not found") << name;
  }
  // Here the step upwards sits before or around the clip id instead of in the file name, once
  // plain and once with an encoded slash.
  for (const std::string& target : {std::string("/media/") + clip_id(1) + "/../frame-0.jpg",
                                    std::string("/media/..%2F") + clip_id(1) + "/frame-0.jpg"})
    EXPECT_EQ(get(target).json()["error"], "Not found") << target;

  // These names have the right form, so the route gets as far as looking for the file.
  auto missing = get(base + "preview.mp4");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], "Preview is not available yet");
  EXPECT_EQ(get(base + "moment-3.jpg").json()["error"], "Preview is not available yet");
  // The name is valid but the clip is archived, which is answered before any file is looked for.
  EXPECT_EQ(get("/media/" + clip_id(9) + "/frame-0.jpg").json()["error"], "Clip not found");

  // The folder comes from the stored fingerprint: one that a damaged or hostile catalogue
  // holds never reaches outside the cache, even where a file waits at the resolved place.
  int n = 20;
  // Each fingerprint gets a new clip, numbered from 21, so no case sees the row or files of
  // another.
  for (const std::string fingerprint : {"../..", "../outside", "ABCDEF0123", "", "abc/../../.."}) {
    std::string id = clip_id(++n);
    {
      auto db = catalogue_->connect();
      insert_clip(db, {.id = id, .root = footage_.path().string()});
      db.run("UPDATE clips SET fingerprint=? WHERE id=?", fingerprint, id);
    }
    // Puts a file where the raw fingerprint would lead once its dots are resolved: "../outside"
    // gives a folder beside the cache, and "abc/../../.." the parent of the data folder. A route
    // that followed the value would answer with "elsewhere".
    write_file((ws_.data() / "cache" / fingerprint).lexically_normal() / "frame-0.jpg", "elsewhere");
    auto r = get("/media/" + id + "/frame-0.jpg");
    EXPECT_EQ(r.status, 404) << fingerprint;
    EXPECT_EQ(r.json()["error"], "Not found") << fingerprint;
  }

  // A preview in an added store is found there.
  fs::path drive = footage_.path() / "drive";
  // The folder has to exist first, because fs::canonical below fails on a missing path.
  fs::create_directories(drive);
  catalogue_->add_preview_store(drive.string());
  // A store keeps its files in a "ReelWright Previews" folder, with the same folder name for each
  // clip as in the cache. The file exists only there, so a good answer proves that the added store
  // was searched.
  write_file(fs::canonical(drive) / "ReelWright Previews" / (clip_id(1) + "0000") / "preview-moment-2.mp4", "moment");
  EXPECT_EQ(get(base + "preview-moment-2.mp4").body, "moment");
}

TEST_F(ServerTasks, ArchiveTasksRunOneAtATimeUnderTheirGuards) {
  Gate& moments = gate();
  server_->archive_actions["moments"] = waiting_action(moments, Json{{"message", "Indexed 4 moments"}});
  server_->archive_checks.erase("moments");  // the stand-in task's clip row is no long video
  server_->archive_actions["backup"] = [](const Json&, const Server::ArchiveProgress&) {
    return Json{{"message", "Backup saved"}, {"path", "/backups/one.zip"}};
  };
  // Set as if left over from an earlier stop. Starting a moments task has to clear it, or the new
  // task would be told to stop at once.
  server_->moment_stop.set();
  EXPECT_EQ(post("/api/library-backup", {{"action", "moments"}, {"id", clip_id(1)}}).json(), Json({{"ok", true}}));
  EXPECT_FALSE(server_->moment_stop.is_set());
  // Waits until the action is held at its gate; the running record checked next cannot change
  // after that.
  EXPECT_TRUE(eventually([&] { return server_->archive_snapshot()["message"] == "Working…"; }));
  Json running = server_->archive_snapshot();
  EXPECT_EQ(running["action"], "moments");
  EXPECT_EQ(running["clip_id"], clip_id(1));
  EXPECT_EQ(get("/api/activity").json()["archive"]["state"], "running");

  // An empty object means the default action, a backup, and even that is refused while another
  // task of a different kind runs.
  auto refused = post("/api/library-backup", Json::object());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error"], "A library backup or restore is already running");
  // The guard throws the very text its caller passes in, so each route can word its own refusal.
  EXPECT_EQ(error_of([&] { server_->scan_guard("Wait for the finished-video synopsis to finish before starting a scan"); }),
            "Wait for the finished-video synopsis to finish before starting a scan");
  // Stopping only raises the flag. The fake action never looks at it, so it still ends as complete
  // with its own message.
  EXPECT_EQ(post("/api/moments/stop").json(), Json({{"ok", true}}));
  EXPECT_TRUE(server_->moment_stop.is_set());

  moments.open();
  ASSERT_TRUE(archive_is("complete"));
  EXPECT_EQ(server_->archive_snapshot()["message"], "Indexed 4 moments");
  // With the task finished the guard lets the caller pass, and error_of has no message to give.
  EXPECT_EQ(error_of([&] { server_->scan_guard("x"); }), "");

  EXPECT_EQ(post("/api/library-backup").json(), Json({{"ok", true}}));  // "backup" by default
  ASSERT_TRUE(archive_is("complete"));
  Json done = server_->archive_snapshot();
  EXPECT_EQ(done["action"], "backup");
  EXPECT_EQ(done["path"], "/backups/one.zip");
  // The moments task before it had a clip; the new record must not carry that clip over.
  EXPECT_TRUE(done["clip_id"].is_null());

  // An unknown name, a value that is not a string and an empty string all get the same refusal.
  for (const Json& action : {Json("zip"), Json(true), Json("")}) {
    auto r = post("/api/library-backup", {{"action", action}});
    EXPECT_EQ(r.json()["error"], "Invalid library backup action") << action.dump();
  }
  // An action nobody registered is refused.
  server_->archive_actions.erase("synopsis");
  EXPECT_EQ(post("/api/library-backup", {{"action", "synopsis"}}).json()["error"],
            "This archive task is not available in this version of ReelWright.");
}

TEST_F(ServerTasks, SynopsisAndReviewWaitForScansAndPreviewsAndHoldPreviewsBack) {
  Gate& synopsis = gate();
  // Waits at its gate, so that the hold on previews can be tested in the last part; before that,
  // both a scan and a preview must keep it from starting.
  server_->archive_actions["synopsis"] = waiting_action(synopsis);
  server_->archive_actions["review"] = [](const Json&, const Server::ArchiveProgress&) -> Json {
    throw RuntimeFailure("The list is empty.");
  };
  Gate& scan = gate();
  {
    // A plain thread held at a gate plays the scan worker. It is put in place under the
    // catalogue's lock because the server's threads look at the same member.
    std::lock_guard guard(catalogue_->lock);
    catalogue_->worker = std::thread([&scan] { scan.wait(); });
  }
  EXPECT_EQ(post("/api/library-backup", {{"action", "synopsis"}, {"id", clip_id(1)}}).json()["error"],
            "Pause the scan and wait for active work to finish first.");
  // The gate opens before the join, or the join would wait forever. Joining with the lock held
  // works because this worker takes no lock, and it is needed: destroying a thread that can still
  // be joined ends the program.
  scan.open();
  {
    std::lock_guard guard(catalogue_->lock);
    catalogue_->worker.join();
  }

  Gate& rendering = gate();
  server_->render_preview = [&](const std::string&) {
    rendering.wait();
    return fs::path();
  };
  // Clip 2 now occupies the render slot until the gate opens.
  post("/api/clips/" + clip_id(2) + "/preview");
  for (const char* action : {"synopsis", "review"})
    EXPECT_EQ(post("/api/library-backup", {{"action", action}}).json()["error"],
              "Wait for the current clip preview to finish, then try again");
  rendering.open();
  ASSERT_TRUE(eventually([&] { return status(2)["working"] == false; }));

  EXPECT_EQ(post("/api/library-backup", {{"action", "synopsis"}, {"id", clip_id(1)}}).json(), Json({{"ok", true}}));
  // While the synopsis runs, a preview is refused with 400 and its own text, unlike the 409 that
  // another preview causes.
  auto held = post("/api/clips/" + clip_id(2) + "/preview");
  EXPECT_EQ(held.status, 400);
  EXPECT_EQ(held.json()["error"],
            "A review export or synopsis is using the preview tools; try again when it finishes");
  synopsis.open();
  ASSERT_TRUE(archive_is("complete"));

  // The request is accepted although the action will throw: the failure comes later, as the state
  // "failed" with the exception's text as message.
  EXPECT_EQ(post("/api/library-backup", {{"action", "review"}, {"list", "x"}}).json(), Json({{"ok", true}}));
  ASSERT_TRUE(archive_is("failed"));
  Json failed = server_->archive_snapshot();
  EXPECT_EQ(failed["message"], "The list is empty.");
  EXPECT_EQ(failed["action"], "review");
}

// Regression: the scan routes once looked for the task under a key the record does not
// have, so a synopsis never held a scan back.
TEST_F(ServerTasks, ScansResumesAndRetriesWaitForASynopsisButNotForABackup) {
  for (const char* action : {"synopsis", "backup"}) {
    SCOPED_TRACE(action);
    // A new gate for each round, since one that was opened stays open.
    Gate& task = gate();
    server_->archive_actions[action] = waiting_action(task);
    ASSERT_EQ(post("/api/library-backup", {{"action", action}, {"id", clip_id(1)}}).json(), Json({{"ok", true}}));
    const std::pair<const char*, const char*> routes[] = {
        {"/api/scan", "Wait for the finished-video synopsis to finish before starting a scan"},
        {"/api/resume", "Wait for the finished-video synopsis to finish before resuming"},
        {"/api/retry", "Wait for the finished-video synopsis to finish before retrying"}};
    for (const auto& [route, message] : routes) {
      auto r = post(route, {{"root", footage_.path().string()}, {"full", true}});
      // Compares two truth values, so it checks both directions. For the synopsis the route must
      // give exactly this message; for the backup it may succeed or fail in any other way, but not
      // with this message.
      EXPECT_EQ(r.json()["error"] == message, std::string(action) == "synopsis") << route << " " << r.body;
    }
    task.open();
    ASSERT_TRUE(archive_is("complete"));
    // A scan that the backup let through may still run: wait for it before the next task.
    ASSERT_TRUE(eventually([&] { return !catalogue_->scan_worker_alive(); }));
  }
}

TEST_F(ServerTasks, ReviewDownloadServesOnlyTheLastCompleteReviewExport) {
  fs::path package = ws_.data() / "exports" / "review.zip";
  // The file is written by the test itself; the fake review action only reports its path, and the
  // download route is expected to send what lies there.
  write_file(package, "zip bytes");
  server_->archive_actions["review"] = [&](const Json&, const Server::ArchiveProgress&) {
    return Json{{"message", "Review export ready"}, {"path", package.string()}};
  };
  server_->archive_actions["backup"] = [](const Json&, const Server::ArchiveProgress&) {
    return Json{{"message", "Backup saved"}, {"path", "/elsewhere/backup.zip"}};
  };
  // No archive task has run yet, so there is no export to send.
  auto before = get("/api/review-download");
  EXPECT_EQ(before.status, 400);
  EXPECT_EQ(before.json()["error"], "Create a review export first");
  post("/api/library-backup", {{"action", "review"}});
  ASSERT_TRUE(archive_is("complete"));
  EXPECT_EQ(get("/api/review-download").body, "zip bytes");
  post("/api/library-backup", {{"action", "backup"}});
  // "complete" is also the state the review left behind, so the new action is awaited first;
  // otherwise the next line could be satisfied by the old record.
  ASSERT_TRUE(eventually([&] { return server_->archive_snapshot()["action"] == "backup"; }));
  ASSERT_TRUE(archive_is("complete"));
  // The last task is complete and has a path too, but it is a backup, so the route must not send
  // that file.
  EXPECT_EQ(get("/api/review-download").json()["error"], "Create a review export first");
}

TEST_F(ServerTasks, MomentPreviewsLutChangesAndComparisonsShareThePreviewGuards) {
  Gate& rendering = gate();
  server_->render_preview = [&](const std::string&) {
    rendering.wait();
    return fs::path();
  };
  auto answer = [] { return Json{{"ok", true}}; };
  post("/api/clips/" + clip_id(1) + "/preview");
  // The moment guard looks at the slot as a whole, so clip 2 is refused although clip 1 is the one
  // rendering. The LUT guard looks at the clip: a change to clip 1 has to wait, one to clip 2 goes
  // through.
  EXPECT_EQ(error_of([&] { server_->moment_preview_guarded(clip_id(2), answer); }),
            "Another preview is loading. Try again shortly.");
  EXPECT_EQ(error_of([&] { server_->lut_change_guarded(clip_id(1), answer); }),
            "Wait for this preview to finish before changing its LUT");
  EXPECT_EQ(error_of([&] { server_->lut_change_guarded(clip_id(2), answer); }), "");
  rendering.open();
  ASSERT_TRUE(eventually([&] { return status(1)["working"] == false; }));

  // A moment preview holds the render slot while it runs, and gives it back when it fails.
  Json seen;
  // The callback runs on the test's thread and sends a real request from inside the guarded call,
  // so the answer shows the slot while it is held. It also needs the guard not to keep a lock the
  // preview route wants, or this request would hang.
  server_->moment_preview_guarded(clip_id(2), [&] {
    seen = post("/api/clips/" + clip_id(3) + "/preview").json();
    return Json{{"url", "/media/x"}};
  });
  EXPECT_EQ(seen["code"], "preview_busy");
  EXPECT_EQ(error_of([&] {
              server_->moment_preview_guarded(clip_id(2), []() -> Json { throw RuntimeFailure("No moments."); });
            }),
            "No moments.");
  // Empty after one callback that returned and one that threw, so the slot is released on both
  // ways out.
  EXPECT_TRUE(server_->active_previews.empty());

  // Two comparisons run at once; a third is refused at once, not queued.
  Gate& sampling = gate();
  std::atomic<int> inside{0};
  auto sample = [&] {
    ++inside;
    sampling.wait();
    return Json{{"ok", true}};
  };
  std::thread first([&] { server_->lut_sample_guarded(sample); });
  std::thread second([&] { server_->lut_sample_guarded(sample); });
  // Both threads must be inside before the third call, which could otherwise take a place that is
  // still free.
  ASSERT_TRUE(eventually([&] { return inside == 2; }));
  // This runs on the test's own thread and the gate opens only afterwards, so a guard that queued
  // the call would block the test here.
  EXPECT_EQ(error_of([&] { server_->lut_sample_guarded(answer); }), "Another comparison is loading. Try again shortly.");
  sampling.open();
  first.join();
  second.join();
  // The finished comparisons have given their places back.
  EXPECT_EQ(error_of([&] { server_->lut_sample_guarded(answer); }), "");
}

// Adds fake gdbus and xdg-open scripts in front of PATH, so that the routes start these instead of
// the desktop's programs. Each script writes its arguments beside itself, and a test can choose
// its exit status by writing a number to a .rc file next to it.
class RevealAndOpen : public ServerTasks {
 protected:
  void SetUp() override {
    ServerTasks::SetUp();
    fs::path bin = record_.path() / "bin";
    fs::create_directories(bin);
    // Each stand-in records its arguments NUL-separated and appears whole by renaming.
    const std::string record = "printf '%s\\0' \"$@\" > \"$0.args.tmp\" && mv \"$0.args.tmp\" \"$0.args\"\n";
    // Without a .rc file cat prints nothing and echo supplies 0, so the tools succeed unless a
    // test says otherwise.
    testing::write_script(bin / "gdbus", "#!/bin/sh\n" + record + "exit $(cat \"$0.rc\" 2>/dev/null || echo 0)\n");
    testing::write_script(bin / "xdg-open", "#!/bin/sh\n" + record + "exit $(cat \"$0.rc\" 2>/dev/null || echo 0)\n");
    // Kept so that TearDown can restore PATH; the change is for the whole process and would
    // otherwise reach later tests.
    old_path_ = getenv("PATH");
    setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
    bin_ = bin;
    // A file name with spaces, quotes, a leading dash and a new line.
    original_ = footage_.path() / "day 1" / "-it's \"mine\"\n.mp4";
    write_file(original_, "video");
    // Only clip 1 points at a real file; the others keep paths at which this fixture creates
    // nothing.
    catalogue_->connect().run("UPDATE clips SET path=? WHERE id=?", original_.string(), clip_id(1));
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    ServerTasks::TearDown();
  }
  // Each argument ends with a NUL, so one is added at every NUL, even when it is empty: "a", NUL,
  // NUL gives "a" and "". A new line inside an argument stays part of it.
  std::vector<std::string> recorded(const std::string& tool) {
    std::string text = rwtest::read_file(bin_ / (tool + ".args"));
    std::vector<std::string> args;
    std::string current;
    for (char c : text) {
      if (c == '\0') {
        args.push_back(current);
        current.clear();
      } else {
        current += c;
      }
    }
    return args;
  }
  // Call this before recorded(). The file appears by a rename, so once it exists it is complete.
  bool called(const std::string& tool) {
    return eventually([&] { return fs::exists(bin_ / (tool + ".args")); }, std::chrono::seconds(20));
  }

  testing::TempFolder record_;
  fs::path bin_;
  fs::path original_;
  std::string old_path_;
};

TEST_F(RevealAndOpen, RevealAsksTheFileManagerWithTheCataloguesPathAsOneArgument) {
  // The path in the body is there to be ignored: the file shown must be the one from the clip's
  // row.
  EXPECT_EQ(post("/api/clips/" + clip_id(1) + "/reveal", {{"path", "/etc/passwd"}}).json(), Json({{"ok", true}}));
  ASSERT_TRUE(called("gdbus"));
  // The space, quotes and new line are percent-encoded, while the slashes and the dash stay. The
  // %27 matters most: the URI goes between single quotes in the next argument, and a bare
  // apostrophe would end that string early.
  std::string uri = "file://" + footage_.path().string() + "/day%201/-it%27s%20%22mine%22%0A.mp4";
  // The brackets make a list of one URI, and the empty last argument is the start-up id that
  // ShowItems also takes.
  EXPECT_EQ(recorded("gdbus"),
            (std::vector<std::string>{"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                                      "/org/freedesktop/FileManager1", "--method",
                                      "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", ""}));
  // The file manager's service took the call, so the fallback that opens the folder must not run
  // as well.
  EXPECT_FALSE(fs::exists(bin_ / "xdg-open.args"));
}

TEST_F(RevealAndOpen, WithoutAFileManagerServiceTheFolderIsOpened) {
  // A failing gdbus makes the route fall back to xdg-open, which gets the folder that holds the
  // file, as a plain path and not as a URI.
  write_file(bin_ / "gdbus.rc", "1");
  EXPECT_EQ(post("/api/clips/" + clip_id(1) + "/reveal").json(), Json({{"ok", true}}));
  ASSERT_TRUE(called("xdg-open"));
  EXPECT_EQ(recorded("xdg-open"), std::vector<std::string>{original_.parent_path().string()});
}

TEST_F(RevealAndOpen, OpenHandsTheOriginalToTheDefaultApplication) {
  EXPECT_EQ(post("/api/clips/" + clip_id(1) + "/open").json(), Json({{"ok", true}}));
  ASSERT_TRUE(called("xdg-open"));
  // The whole path arrives as a single argument. It starts with a slash, so the dash that begins
  // the file name cannot be read as an option.
  EXPECT_EQ(recorded("xdg-open"), std::vector<std::string>{original_.string()});

  // Clip 2's file does not exist and it has no verified copy.
  for (const char* action : {"reveal", "open"}) {
    auto r = post("/api/clips/" + clip_id(2) + "/" + action);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"],
              "Original is unavailable. Reconnect its drive, or rescan its folder if it was moved.");
  }
  EXPECT_EQ(post("/api/clips/" + clip_id(9) + "/open").json()["error"], "Clip not found");
}

TEST_F(RevealAndOpen, NoApplicationForTheFileIsReportedAsAFailure) {
  // xdg-open exits 3 when no application takes the file or folder.
  write_file(bin_ / "gdbus.rc", "1");
  // With gdbus failing too, reveal reaches xdg-open as its fallback and fails there. Both routes
  // wait for the exit status and answer 400, each with its own text.
  write_file(bin_ / "xdg-open.rc", "3");
  auto reveal = post("/api/clips/" + clip_id(1) + "/reveal");
  EXPECT_EQ(reveal.status, 400);
  EXPECT_EQ(reveal.json()["error"], "ReelWright could not start the file manager.");
  auto open = post("/api/clips/" + clip_id(1) + "/open");
  EXPECT_EQ(open.status, 400);
  EXPECT_EQ(open.json()["error"], "ReelWright could not open this file.");
}

TEST_F(ServerTasks, StateActivityAndHealthAnswerInTheirKeyOrder) {
  Json state = get("/api/state").json();
  // The comparison covers the names, their order and their number, so a key that is added to,
  // moved in or removed from the answer has to be changed here too.
  EXPECT_EQ(keys(state),
            (std::vector<std::string>{"revision", "counts", "media_counts", "media_totals", "totals", "categories",
                                      "locations", "roots", "job", "can_resume", "worker_active", "performance", "cache",
                                      "lists", "shoots", "theme", "folders", "history", "luts", "lut_downloads", "app",
                                      "display_name", "version", "workspace", "closing", "setup", "archive", "ai",
                                      "token", "default_root", "exclusions"}));
  EXPECT_EQ(state["workspace"], ws_.root().string());
  EXPECT_EQ(state["token"], server_->token);
  EXPECT_EQ(state["archive"]["state"], "idle");
  EXPECT_EQ(state["exclusions"][1], "ReelWright Previews");
  // Clips 1 to 3; the archived clip 9 is not counted.
  EXPECT_EQ(state["counts"]["ready"], 3);

  // The activity answer leaves out the larger parts of the state, such as lists and folders, but
  // keeps the keys that change while work runs.
  EXPECT_EQ(keys(get("/api/activity").json()),
            (std::vector<std::string>{"job", "revision", "can_resume", "worker_active", "performance", "closing",
                                      "setup", "archive"}));
  Json health = get("/api/health").json();
  EXPECT_EQ(keys(health), (std::vector<std::string>{"app", "ai", "ffmpeg"}));
  EXPECT_EQ(health["ffmpeg"], true);

  // A JSON true is not accepted as the number 1, although 1 is within the limits.
  EXPECT_EQ(post("/api/cache-budget", {{"gb", true}}).json()["error"],
            "Choose Keep all previews or a limit from 1 to 10,000 GB.");
  EXPECT_EQ(post("/api/cache-budget", {{"gb", 3}}).json(), Json({{"ok", true}}));
  // Read back through the state route, which shows that the limit was stored and not just
  // accepted.
  EXPECT_EQ(get("/api/state").json()["cache"]["preview_limit_gb"], 3);
  // No source preview in this new workspace has this id, so there is nothing to remove.
  EXPECT_EQ(post("/api/source-previews/remove", {{"id", std::string(32, 'e')}}).status, 404);
}

}  // namespace
}  // namespace reelwright::app
