// Scans on real catalogue files and real folder trees: start checks, the sample walk, the
// full inventory with its frontier, registration (ids, aliases, collisions, unchanged
// files), end, clear and the catalogue copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "reelwright/catalog.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/storage/media_internal.hpp"
#include "storage_fixtures.hpp"

using namespace reelwright;
using namespace storage_test;

namespace {

std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Sets a file's modification time to `seconds` after the epoch.
void set_mtime(const fs::path& path, long seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class Scan : public ::testing::Test {
 protected:
  Catalogue& cat() {
    if (!catalogue_) catalogue_ = std::make_unique<Catalogue>(dir.path() / "data");
    return *catalogue_;
  }
  void reopen() {
    catalogue_.reset();
    cat();
  }
  // Waits until the scan worker has ended; returns the job.
  Json finished() {
    EXPECT_TRUE(eventually([&] { return !cat().scan_worker_alive(); }, std::chrono::seconds(60)));
    return cat().job_snapshot();
  }
  // A full inventory of `root`, after ending the one in review if there is one.
  Json inventory(const fs::path& root) {
    if (cat().job_snapshot().value("state", "") == "review") cat().end_scan();
    cat().start_scan(root.string(), 100, nullptr, true, false);
    Json job = finished();
    EXPECT_EQ(job["state"], "review") << job.dump();
    return job;
  }
  fs::path tree(const std::string& name) { return dir.path() / name; }
  std::int64_t count(const std::string& sql) {
    auto db = cat().connect();
    return db.scalar(sql).integer();
  }

  TempDir dir{"rw-scan"};
  std::unique_ptr<Catalogue> catalogue_;
};

TEST_F(Scan, StartRefusesBadArgumentsAndLeavesTheJobAlone) {
  fs::path root = tree("footage");
  write_file(root / "a.mp4", "x");
  std::string r = root.string();
  std::string long_name(150, 'n');
  struct Case {
    Json root, limit, exclusions, full, auto_start, media_type;
    const char* message;
  };
  const Case cases[] = {
      {r, 100, nullptr, false, false, "audio", "Choose footage or photos"},
      {r, 100, nullptr, false, false, nullptr, "Choose footage or photos"},
      {"footage/day1", 100, nullptr, false, false, "video", "Choose an absolute folder path, including the NAS share."},
      {"~user/x", 100, nullptr, false, false, "video", "Choose an absolute folder path, including the NAS share."},
      {5, 100, nullptr, false, false, "video", "Choose an absolute folder path, including the NAS share."},
      {r, 0, nullptr, false, false, "video", "Choose a sample size from 1 to 500 clips."},
      {r, 501, nullptr, true, false, "video", "Choose a sample size from 1 to 500 clips."},
      {r, 10.0, nullptr, false, false, "video", "Choose a sample size from 1 to 500 clips."},
      {r, true, nullptr, true, false, "video", "Choose a sample size from 1 to 500 clips."},
      {r, "5", nullptr, false, false, "video", "Choose a sample size from 1 to 500 clips."},
      {r, 5, nullptr, "yes", false, "video", "Invalid scan mode"},
      {r, 5, nullptr, false, 1, "video", "Invalid scan mode"},
      {r, 5, "@eaDir", true, false, "video", "Exclusions must be a list of folder names."},
      {r, 5, Json::array({1}), true, false, "video", "Exclusions must be a list of folder names."},
      {r, 5, Json::array({long_name}), true, false, "video", "Exclusions must be a list of folder names."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { cat().start_scan(c.root, c.limit, c.exclusions, c.full, c.auto_start, c.media_type); }),
              c.message)
        << c.root << " " << c.limit << " " << c.exclusions << " " << c.full;
  }
  EXPECT_EQ(cat().job_snapshot(), (Json{{"state", "idle"}}));
  EXPECT_EQ(count("SELECT count(*) FROM storage_sources"), 0);

  // 149 characters is still a folder name; "~" is the home folder.
  setenv("HOME", root.c_str(), 1);
  cat().start_scan("~", 1, Json::array({std::string(149, 'n')}), true, false, "video");
  Json job = finished();
  EXPECT_EQ(job["root"], r);
  EXPECT_EQ(job["state"], "review");
}

TEST_F(Scan, BusyOrUnfinishedScanRefusesANewStart) {
  fs::path root = tree("footage");
  write_file(root / "a.mp4", "x");
  {
    std::lock_guard guard(cat().lock);
    cat().job = Json{{"state", "paused"}};
  }
  EXPECT_EQ(message_of([&] { cat().start_scan(root.string(), 5, nullptr, true, false); }),
            "Resume or finish the paused scan before starting another.");
  {
    std::lock_guard guard(cat().lock);
    cat().job = Json{{"state", "complete"}};
    cat().worker = std::thread([this] { cat().pause_event.wait_for(std::chrono::seconds(30)); });
  }
  EXPECT_EQ(message_of([&] { cat().start_scan(root.string(), 5, nullptr, true, false); }),
            "A scan is already running. Pause it before starting another.");
  EXPECT_EQ(message_of([&] { cat().end_scan(); }),
            "Pause the scan and wait for the current operation to finish first.");
  EXPECT_EQ(message_of([&] { cat().clear_scan(nullptr, nullptr); }),
            "Pause the scan and wait for active work to finish before clearing it.");
  cat().pause_event.set();
  std::thread t;
  {
    std::lock_guard guard(cat().lock);
    t = std::move(cat().worker);
  }
  t.join();
}

TEST_F(Scan, SampleRegistersASpreadSampleAndHandsItToAnalysis) {
  fs::path root = tree("shoot");
  for (int day = 1; day <= 3; ++day)
    for (int i = 0; i < 4; ++i) write_file(root / ("day" + std::to_string(day)) / ("c" + std::to_string(i) + ".MP4"), "v");
  write_file(root / "top.mov", "v");
  write_file(root / "notes.txt", "n");
  write_file(root / "@eaDir" / "thumb.mp4", "v");
  fs::create_directory_symlink(root / "day1", root / "link");

  cat().start_scan(root.string(), 4, nullptr, false, false, "video");
  Json job = finished();
  // The one-byte "clips" are no media: analysis settles each of them as an error.
  EXPECT_EQ(job["state"], "complete");
  EXPECT_EQ(job["stage"], "analysis");
  EXPECT_EQ(job["index"], 4);
  EXPECT_EQ(job["errors"], 4);
  EXPECT_EQ(job["current"], "");
  EXPECT_EQ(job["discovered"], 13);
  EXPECT_EQ(job["excluded_folders"], 2);  // @eaDir and the link
  ASSERT_EQ(job["ids"].size(), 4u);
  EXPECT_EQ(job["total"], 4);
  // One of every top-level folder before a second of any.
  std::set<std::string> locations;
  auto db = cat().connect();
  for (const auto& id : job["ids"]) {
    auto clip = db.one("SELECT * FROM clips WHERE id=?", id.get<std::string>());
    ASSERT_TRUE(clip);
    locations.insert((*clip)["location"].text());
    std::string path = (*clip)["path"].text();
    EXPECT_EQ(id.get<std::string>(), media::sha256_hex(path).substr(0, 20));
    EXPECT_EQ((*clip)["root"].text(), root.string());
    EXPECT_EQ((*clip)["status"].text(), "error");
    EXPECT_EQ((*clip)["fingerprint"].text(), (*clip)["source_key"].text());
    EXPECT_FALSE(db.scalar("SELECT 1 FROM storage_files WHERE clip_id=?", id.get<std::string>()).is_null());
  }
  EXPECT_EQ(locations, (std::set<std::string>{"day1", "day2", "day3", "shoot"}));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM scan_queue").integer(), 0);
}

// Registration, the storage refresh and the views the page polls, all at once: the refresh
// holds the catalogue lock and waits for the write lock, so registration must never wait for
// the catalogue lock inside its write (or both stall for the 15 s busy timeout).
TEST_F(Scan, ScanRefreshAndActivityRunTogetherWithoutStalling) {
  fs::path root = tree("many");
  for (int folder = 0; folder < 10; ++folder)
    for (int i = 0; i < 30; ++i)
      write_file(root / ("f" + std::to_string(folder)) / ("c" + std::to_string(i) + ".mp4"), "v");
  cat().start_scan(root.string(), 300, nullptr, false, false, "video");
  std::atomic<bool> done{false};
  std::atomic<long> slowest_ms{0};
  auto timed = [&](const std::function<void()>& call) {
    auto started = std::chrono::steady_clock::now();
    call();
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    long seen = slowest_ms;
    while (ms > seen && !slowest_ms.compare_exchange_weak(seen, ms)) {
    }
  };
  std::vector<std::thread> pollers;
  pollers.emplace_back([&] {
    while (!done) timed([&] { cat().refresh_storage(); });
  });
  for (int i = 0; i < 2; ++i)
    pollers.emplace_back([&] {
      while (!done) {
        timed([&] { cat().activity(); });
        timed([&] { cat().state(); });
      }
    });
  Json job = finished();
  done = true;
  for (auto& t : pollers) t.join();
  EXPECT_EQ(job["state"], "complete");
  EXPECT_EQ(job["index"], 300);
  // A stall lasts the whole 15 s busy timeout; a loaded machine (a slow fsync, the cores
  // shared) makes single calls take seconds without any stall, so the bound sits below the
  // timeout, not near the usual call time.
  EXPECT_LT(slowest_ms.load(), 12000) << "a call waited for a lock held across a write";
}

TEST_F(Scan, SampleOfAMissingRootFailsWithTheWalksMessage) {
  cat().start_scan(tree("gone").string(), 5, nullptr, false, false);
  Json job = finished();
  EXPECT_EQ(job["state"], "failed");
  EXPECT_EQ(job["message"], "This folder is unavailable. Check the NAS connection and folder path.");
}

TEST_F(Scan, FullInventoryRecordsFoldersFilesAndAssets) {
  fs::path root = tree("card");
  write_file(root / "A001.MXF", "v");
  write_file(root / "DCIM" / "C0001.MP4", "v");
  write_file(root / "DCIM" / "C0002.mp4", "v");
  write_file(root / "DCIM" / "audio.WAV", "aaaa");
  write_file(root / "DCIM" / "still.png", "pp");
  write_file(root / "DCIM" / "readme.txt", "t");
  write_file(root / "@eaDir" / "C0001.MP4", "v");
  write_file(root / "Other" / "x.mkv", "v");
  fs::create_directory_symlink(root, root / "DCIM" / "loop");
  fs::create_symlink(root / "A001.MXF", root / "Other" / "alias.mxf");
  // Very deep, and a name that is not valid UTF-8.
  fs::path deep = root / "Deep";
  for (int i = 0; i < 150; ++i) deep /= "d";
  write_file(deep / "bottom.mov", "v");
  write_file(root / "Other" / std::string("caf\xe9.mp4"), "v");

  cat().start_scan(root.string(), 100, nullptr, true, false);
  Json job = finished();
  ASSERT_EQ(job["state"], "review") << job.dump();
  EXPECT_EQ(job["stage"], "analysis");
  EXPECT_EQ(job["message"], "Inventory ready. Review the folders before starting analysis.");
  EXPECT_EQ(job["total"], 6);
  EXPECT_EQ(job["discovered"], 6);
  EXPECT_EQ(job["discovered_assets"], 2);
  EXPECT_EQ(job["excluded_folders"], 1);
  EXPECT_EQ(job["inventory"], Json::parse(R"([{"location":"DCIM","count":2,"ready":0},
      {"location":"Deep","count":1,"ready":0},{"location":"Other","count":2,"ready":0},
      {"location":"card","count":1,"ready":0}])"));
  EXPECT_EQ(count("SELECT count(*) FROM scan_folders WHERE done=1"), 4 + 150);
  EXPECT_EQ(count("SELECT count(*) FROM scan_folders WHERE done=2"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM scan_folders WHERE done=0"), 0);
  auto db = cat().connect();
  EXPECT_EQ(db.scalar("SELECT kind FROM scan_assets WHERE path=?", (root / "DCIM" / "audio.WAV").string()).text(), "audio");
  EXPECT_EQ(db.scalar("SELECT size FROM scan_assets WHERE path=?", (root / "DCIM" / "audio.WAV").string()).integer(), 4);
  EXPECT_EQ(db.scalar("SELECT kind FROM scan_assets WHERE path=?", (root / "DCIM" / "still.png").string()).text(), "graphic");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM clips WHERE path LIKE '%loop%' OR path LIKE '%alias%'").integer(), 0);
  // The stored record stays valid JSON with the odd name in it.
  EXPECT_FALSE(db.scalar("SELECT value FROM settings WHERE key='job'").parse_json().is_null());
  // Each batch indexes its new clips' words itself; they are the words the insert trigger gives.
  std::string same;
  const char* FIELDS[] = {"title", "keywords", "description", "filename", "folder", "camera", "moments"};
  for (int i = 0; i < 7; ++i)
    same += std::string(i ? " AND " : "") + "s." + FIELDS[i] + " IS (search_fields(c.filename, c.ai, c.overrides, " +
            "c.root, c.relative_path, c.metadata, c.camera_override) ->> " + std::to_string(i) + ")";
  EXPECT_EQ(db.scalar("SELECT count(*) FROM clips c JOIN clip_search s ON s.rowid=c.rowid WHERE " + same).integer(), 6);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM clip_search").integer(), 6);
}

TEST_F(Scan, FullInventoryOfMissingOrExcludedRoot) {
  cat().start_scan(tree("offline").string(), 100, nullptr, true, false);
  Json job = finished();
  EXPECT_EQ(job["state"], "paused");
  EXPECT_EQ(job["message"], "The source folder is unavailable. Reconnect the NAS and resume.");

  cat().end_scan();
  fs::path excluded = tree("x") / "ReelWright Previews";
  fs::create_directories(excluded);
  cat().start_scan(excluded.string(), 100, nullptr, true, false);
  job = finished();
  EXPECT_EQ(job["state"], "failed");
  EXPECT_EQ(job["message"], "The selected folder is excluded by your scan rules.");
}

TEST_F(Scan, InterruptedFolderIsListedAgainWithoutCountingTwice) {
  fs::path root = tree("card");
  for (int f = 0; f < 3; ++f)
    for (int i = 0; i < 200; ++i) write_file(root / ("F" + std::to_string(f)) / (std::to_string(i) + ".mp4"), "v");
  write_file(root / "F1" / "music.mp3", "m");
  write_file(root / "F1" / "@eaDir" / "x.mp4", "v");
  cat().start_scan(root.string(), 100, nullptr, true, false);
  Json first = finished();
  ASSERT_EQ(first["state"], "review");
  ASSERT_EQ(first["total"], 600);

  // As after a crash while F1 was being listed: its batches are in, it is not marked done,
  // and its subfolder is recorded as still to list.
  {
    auto db = cat().connect();
    db.run("UPDATE scan_folders SET done=0 WHERE path=?", (root / "F1").string());
    db.run("UPDATE scan_folders SET done=0 WHERE path=?", (root / "F2").string());
    db.run("DELETE FROM scan_queue WHERE clip_id IN (SELECT id FROM clips WHERE path LIKE ?)",
           (root / "F2").string() + "/%");
  }
  cat().update_job({{"state", "discovering"}, {"stage", "discovery"}});
  reopen();
  EXPECT_EQ(cat().job_snapshot()["state"], "paused");
  EXPECT_EQ(cat().job_snapshot()["message"], "Interrupted when the app closed. Resume when ready.");
  cat().update_job({{"state", "discovering"}});
  // The inventory takes the connection last given back and returns it as it found it (a
  // function of the connection's own marks it: changing where temporary tables live drops them).
  std::int64_t cache_size = 0;
  {
    auto db = cat().connect();
    auto mark = [](sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int(ctx, 7); };
    ASSERT_EQ(sqlite3_create_function_v2(db.handle(), "given_back", 0, SQLITE_UTF8, nullptr, mark, nullptr,
                                         nullptr, nullptr),
              SQLITE_OK);
    cache_size = db.scalar("PRAGMA cache_size").integer();
  }
  cat()._discover_full();
  {
    auto db = cat().connect();
    EXPECT_EQ(db.scalar("SELECT given_back()").integer(), 7);
    EXPECT_FALSE(db.one("SELECT 1 FROM temp.sqlite_master WHERE name='inventory_batch'"));
    EXPECT_EQ(db.scalar("PRAGMA cache_size").integer(), cache_size);
    int triggers = 0;
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, -1, &triggers);
    EXPECT_EQ(triggers, 1);
  }
  Json again = cat().job_snapshot();
  EXPECT_EQ(again["state"], "review");
  EXPECT_EQ(again["total"], 600);
  EXPECT_EQ(again["discovered_assets"], 1);
  EXPECT_EQ(again["excluded_folders"], 1);
  EXPECT_EQ(count("SELECT count(*) FROM scan_queue"), 600);
  EXPECT_EQ(count("SELECT count(*) FROM clips"), 600);
}

// Batches span folders, so a folder may be finished in memory before its rows are stored.
// A batch that fails must leave every folder it would have finished still to list, and the
// stored record must agree with the rows that are in.
TEST_F(Scan, FailedBatchLeavesItsFoldersToListAgain) {
  fs::path root = tree("card");
  constexpr int FOLDERS = 400, FILES = 4;
  auto folder = [&](int f) {
    char name[8];
    std::snprintf(name, sizeof name, "F%03d", f);
    return root / name;
  };
  for (int f = 0; f < FOLDERS; ++f)
    for (int i = 0; i < FILES; ++i) write_file(folder(f) / (std::to_string(i) + ".mp4"), "v");
  fs::path poison = folder(FOLDERS - 10) / "2.mp4";
  {
    auto db = cat().connect();
    db.run("CREATE TRIGGER poison BEFORE INSERT ON clips WHEN new.path='" + poison.string() +
           "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  }
  cat().start_scan(root.string(), 100, nullptr, true, false);
  Json failed = finished();
  ASSERT_EQ(failed["state"], "failed") << failed.dump();
  EXPECT_EQ(failed["message"], "refused by the test");
  // Something was stored before the failure, and no folder counts as listed without its files.
  EXPECT_GT(count("SELECT count(*) FROM scan_folders WHERE done=1"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM scan_folders WHERE done=0 AND path=" "'" + folder(FOLDERS - 10).string() + "'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM scan_folders f WHERE f.done=1 AND f.path<>'" + root.string() +
                  "' AND (SELECT count(*) FROM clips c JOIN scan_queue q ON q.clip_id=c.id "
                  "WHERE c.path LIKE f.path || '/%')<>" + std::to_string(FILES)),
            0);
  EXPECT_EQ(failed["total"].get<std::int64_t>(), count("SELECT count(*) FROM scan_queue"));
  Json stored = Json::parse(cat().connect().scalar("SELECT value FROM settings WHERE key='job'").text());
  EXPECT_LE(stored["total"].get<std::int64_t>(), count("SELECT count(*) FROM scan_queue"));

  cat().connect().run("DROP TRIGGER poison");
  cat().update_job({{"state", "discovering"}});
  cat()._discover_full();
  Json job = cat().job_snapshot();
  EXPECT_EQ(job["state"], "review");
  EXPECT_EQ(job["total"], FOLDERS * FILES);
  EXPECT_EQ(count("SELECT count(*) FROM scan_queue"), FOLDERS * FILES);
  EXPECT_EQ(count("SELECT count(*) FROM scan_folders WHERE done=1"), FOLDERS + 1);
}

// A batch of new clips that fails while its triggers are off (here: an index the test adds
// refuses the second path category) gives every connection back with its triggers on.
TEST_F(Scan, BatchThatFailsWithItsTriggersOffGivesItsConnectionBackWithThemOn) {
  fs::path root = tree("card");
  for (int i = 0; i < 5; ++i) write_file(root / "F" / (std::to_string(i) + ".mp4"), "v");
  cat().connect().run("CREATE UNIQUE INDEX one_category ON path_categories(category)");
  cat().start_scan(root.string(), 100, nullptr, true, false);
  Json failed = finished();
  ASSERT_EQ(failed["state"], "failed") << failed.dump();
  EXPECT_EQ(count("SELECT count(*) FROM clips"), 0);
  // Every connection the pool holds, taken at once.
  std::vector<db::Connection> held;
  for (int i = 0; i < 16; ++i) held.push_back(cat().connect());
  for (auto& db : held) {
    int triggers = 0;
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, -1, &triggers);
    EXPECT_EQ(triggers, 1);
  }
}

TEST_F(Scan, PauseDuringInventoryWritesWhatWasFound) {
  fs::path root = tree("card");
  for (int i = 0; i < 50; ++i) write_file(root / "F" / (std::to_string(i) + ".mp4"), "v");
  cat().start_scan(root.string(), 100, nullptr, true, false);
  cat().pause_event.set();  // may land before or during the listing: both are safe points
  Json job = finished();
  if (job["state"] == "review") GTEST_SKIP() << "the inventory finished before the pause was seen";
  EXPECT_EQ(job["state"], "paused");
  EXPECT_EQ(job["message"], "Inventory paused. Resume to continue.");
  EXPECT_EQ(job["current"], "");
  EXPECT_EQ(job["total"].get<std::int64_t>(), count("SELECT count(*) FROM scan_queue"));
}

// A pause that comes while a listed batch waits to be written leaves that batch, as a crash
// there would: its folders are not marked listed, so the resumed walk lists them again, and
// every file ends up registered and queued once, in walk order.
TEST_F(Scan, APauseLeavesTheBatchWaitingToBeWrittenAndTheResumedWalkListsItAgain) {
  fs::path root = tree("card");
  for (int f = 0; f < 8; ++f)
    for (int i = 0; i < 1000; ++i) write_file(root / ("F" + std::to_string(f)) / ("c" + std::to_string(i) + ".mp4"), "v");
  const std::string QUEUE = "SELECT group_concat(path, '|') FROM (SELECT c.path FROM scan_queue q JOIN clips c ON "
                            "c.id=q.clip_id ORDER BY q.seq)";
  Catalogue straight(dir.path() / "data-straight");
  straight.start_scan(root.string(), 100, nullptr, true, false);
  ASSERT_TRUE(eventually([&] { return !straight.scan_worker_alive(); }, std::chrono::seconds(60)));
  const std::string walk_order = straight.connect().scalar(QUEUE).text();

  cat().start_scan(root.string(), 100, nullptr, true, false);
  // Once the first batch is in, the writer waits for the lock with the next batch in hand
  // while the walk lists the one after it.
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM clips") > 0; }, std::chrono::seconds(60)));
  {
    std::lock_guard held(cat().lock);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cat().pause_event.set();
  }
  Json job = finished();
  ASSERT_EQ(job["state"], "paused") << job.dump();
  EXPECT_LT(count("SELECT count(*) FROM clips"), 8000);
  EXPECT_EQ(job["total"].get<std::int64_t>(), count("SELECT count(*) FROM scan_queue"));

  cat().pause_event.clear();
  cat().update_job({{"state", "discovering"}});
  cat()._discover_full();
  ASSERT_EQ(cat().job_snapshot()["state"], "review");
  EXPECT_EQ(count("SELECT count(*) FROM clips"), 8000);
  EXPECT_EQ(count("SELECT count(*) FROM scan_folders WHERE done=0"), 0);
  EXPECT_EQ(cat().connect().scalar(QUEUE).text(), walk_order);
}

// A folder that cannot be listed stops the inventory, with what the walk found before it
// written: the folders listed before it are marked so, it and those after it stay to list.
TEST_F(Scan, FolderThatCannotBeListedPausesWithWhatCameBeforeItWritten) {
  fs::path root = tree("card");
  for (int i = 0; i < 1500; ++i) write_file(root / "A" / (std::to_string(i) + ".mp4"), "v");
  write_file(root / "C" / "0.mp4", "v");
  cat().start_scan(root.string(), 100, nullptr, true, false);
  ASSERT_EQ(finished()["state"], "review");
  // As a resumed inventory that finds a recorded folder gone; the clips go, so that what the
  // walk writes shows.
  {
    auto db = cat().connect();
    db.run("UPDATE scan_folders SET done=0");
    db.run("INSERT INTO scan_folders(path, done) VALUES(?, 0)", (root / "B").string());
    db.run("DELETE FROM scan_queue");
    db.run("DELETE FROM clips");
  }
  cat().update_job({{"state", "discovering"}});
  cat()._discover_full();
  Json job = cat().job_snapshot();
  EXPECT_EQ(job["state"], "paused");
  std::string message = job["message"];
  EXPECT_EQ(message.rfind("Could not finish " + (root / "B").string() + ": ", 0), 0u) << message;
  EXPECT_NE(message.find("Check access and resume"), std::string::npos) << message;
  EXPECT_EQ(count("SELECT count(*) FROM clips WHERE path LIKE '%/A/%'"), 1500);
  EXPECT_EQ(count("SELECT count(*) FROM clips WHERE path LIKE '%/C/%'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM scan_queue"), 1500);
  auto db = cat().connect();
  std::vector<std::pair<std::string, std::int64_t>> folders;
  for (const auto& row : db.query("SELECT path, done FROM scan_folders ORDER BY path"))
    folders.emplace_back(fs::path(row["path"].text()).filename().string(), row["done"].integer());
  std::vector<std::pair<std::string, std::int64_t>> expected = {{"card", 1}, {"A", 1}, {"B", 0}, {"C", 0}};
  EXPECT_EQ(folders, expected);
}

TEST_F(Scan, RescanKeepsIdsAndAnalysisAndResetsOnlyChangedFiles) {
  fs::path root = tree("shoot");
  for (int i = 0; i < 3; ++i) {
    write_file(root / "day1" / ("c" + std::to_string(i) + ".mp4"), "v");
    set_mtime(root / "day1" / ("c" + std::to_string(i) + ".mp4"), 1000);
  }
  cat().start_scan(root.string(), 100, nullptr, true, false);
  ASSERT_EQ(finished()["state"], "review");
  {
    auto db = cat().connect();
    db.run("UPDATE clips SET status='ready', metadata='{\"duration\":3}', ai='{\"title\":\"t\"}', "
           "media_category='other', duplicate_of='zzz'");
    db.run("UPDATE clips SET category_manual=1, media_category='camera' WHERE filename='c2.mp4'");
  }
  auto before = [&] {
    auto db = cat().connect();
    return db.query("SELECT id, path, fingerprint, source_key FROM clips ORDER BY path");
  }();
  set_mtime(root / "day1" / "c1.mp4", 2000);
  set_mtime(root / "day1" / "c2.mp4", 2000);
  cat().end_scan();
  cat().start_scan(root.string(), 100, nullptr, true, false);
  Json job = finished();
  ASSERT_EQ(job["state"], "review");
  EXPECT_EQ(job["inventory"][0]["ready"], 1);

  auto db = cat().connect();
  auto after = db.query("SELECT * FROM clips ORDER BY path");
  ASSERT_EQ(after.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(after[i]["id"].text(), before[i]["id"].text());
  EXPECT_EQ(after[0]["status"].text(), "ready");
  EXPECT_EQ(after[0]["fingerprint"].text(), before[0]["fingerprint"].text());
  EXPECT_TRUE(after[0]["duplicate_of"].is_null());
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(after[i]["status"].text(), "pending");
    EXPECT_TRUE(after[i]["metadata"].is_null() && after[i]["ai"].is_null());
    EXPECT_NE(after[i]["fingerprint"].text(), before[i]["fingerprint"].text());
    EXPECT_EQ(after[i]["fingerprint"].text(), after[i]["source_key"].text());
  }
  EXPECT_EQ(after[1]["media_category"].text(), "");
  EXPECT_EQ(after[2]["media_category"].text(), "camera");
}

// The inventory decides and writes whole batches; the outcome must be what registering each
// file on its own gives, through first inventories, changes and rescans. A second catalogue
// registers the same files one by one in the order the inventory queued them.
TEST_F(Scan, InventoryRegistersAsOneByOneAndAnUnchangedRescanWritesNoClip) {
  fs::path root = tree("shoot");
  for (int day = 0; day < 3; ++day)
    for (int i = 0; i < 40; ++i) write_file(root / ("day" + std::to_string(day)) / "cam" / ("c" + std::to_string(i) + ".mp4"), "v");
  write_file(root / "top.MOV", "v");
  write_file(root / "day0" / "A.mp4", "v");  // names that differ only in case decide as equivalents would
  write_file(root / "day0" / "a.mp4", "v");
  write_file(root / "day1" / "change.mp4", "v");
  write_file(root / "day1" / "rename.mp4", "v");
  write_file(root / "day2" / "remove.mp4", "v");
  write_file(tree("elsewhere") / "linked.mp4", "v");
  fs::create_directory_symlink(tree("elsewhere"), root / "day2" / "link");
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) set_mtime(entry.path(), 1000);

  Catalogue one_by_one(dir.path() / "data-one-by-one");
  auto register_alone = [&] {
    auto queued = cat().connect().query("SELECT c.path FROM scan_queue q JOIN clips c ON c.id=q.clip_id ORDER BY q.seq");
    std::lock_guard guard(one_by_one.lock);
    auto db = one_by_one.connect();
    for (const auto& row : queued) one_by_one._register(db, row["path"].text(), root.string());
  };
  auto clips = [](Catalogue& catalogue) {
    auto db = catalogue.connect();
    std::vector<std::string> out;
    for (const auto& row : db.query(
             "SELECT c.id, c.path, c.root, c.relative_path, c.filename, c.location, c.size, c.modified_ns, "
             "c.fingerprint, c.source_key, c.status, c.archived, c.duplicate_of, c.metadata, f.relative_path, "
             "f.parent FROM clips c LEFT JOIN storage_files f ON f.clip_id=c.id ORDER BY c.id")) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) line += (row[i].is_null() ? "NULL" : row[i].text()) + "|";
      out.push_back(line);
    }
    return out;
  };
  auto inventory = [&] { return Scan::inventory(root); };
  auto revision = [&] { return count("SELECT value FROM catalogue_revision"); };

  Json first = inventory();
  EXPECT_EQ(first["total"], 126);
  register_alone();
  EXPECT_EQ(clips(cat()), clips(one_by_one));
  EXPECT_EQ(count("SELECT count(*) FROM clips WHERE path LIKE '%linked%'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM clip_search"), 126);

  // Analysed clips, one hidden as a copy: a rescan keeps what still holds and resets the rest.
  for (Catalogue* catalogue : {&cat(), &one_by_one}) {
    auto db = catalogue->connect();
    db.run("UPDATE clips SET status='ready', metadata='{\"duration\":3}'");
    db.run("UPDATE clips SET duplicate_of='x', archived=1 WHERE filename='c1.mp4'");
    db.run("UPDATE clips SET duplicate_of='x' WHERE filename='c2.mp4'");
  }
  write_file(root / "day1" / "change.mp4", "longer");
  set_mtime(root / "day1" / "change.mp4", 1000);
  fs::rename(root / "day1" / "rename.mp4", root / "day1" / "renamed.mp4");
  fs::remove(root / "day2" / "remove.mp4");
  Json second = inventory();
  EXPECT_EQ(second["total"], 125);
  register_alone();
  EXPECT_EQ(clips(cat()), clips(one_by_one));
  EXPECT_EQ(count("SELECT count(*) FROM clips"), 127);  // removed and renamed files keep their clips
  EXPECT_EQ(count("SELECT count(*) FROM scan_queue q JOIN clips c ON c.id=q.clip_id WHERE c.filename IN "
                  "('remove.mp4', 'rename.mp4')"),
            0);
  EXPECT_EQ(count("SELECT count(*) FROM clips WHERE status='pending'"), 2);  // the changed and the renamed file
  EXPECT_EQ(count("SELECT count(*) FROM clip_search"), 127);

  // Nothing changed: every file is queued again and no clip row is written.
  std::int64_t before = revision();
  std::int64_t stamps = count("SELECT count(*) FROM clip_changes WHERE revision >= " + std::to_string(before));
  Json third = inventory();
  EXPECT_EQ(third["total"], 125);
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(count("SELECT count(*) FROM clip_changes WHERE revision >= " + std::to_string(before)), stamps);
  register_alone();
  EXPECT_EQ(clips(cat()), clips(one_by_one));
}

// A rescan starts from the last inventory's queue and keeps the rows it lists again in the
// same order. Whatever changed, and however the walk was interrupted, the queue it ends with
// must be the one a walk from an empty queue gives: the same clips in the same order, once each.
TEST_F(Scan, RescanEndsWithTheQueueAFreshWalkGives) {
  fs::path root = tree("shoot");
  auto folder = [&](int f) { return root / ("F" + std::to_string(f)); };
  for (int f = 0; f < 5; ++f)
    for (int i = 0; i < 30; ++i) write_file(folder(f) / ("c" + std::to_string(i) + ".mp4"), "v");
  struct Row {
    std::int64_t seq;
    std::string path;
  };
  auto queue = [&] {
    std::vector<Row> rows;
    for (const auto& row : cat().connect().query(
             "SELECT q.seq, c.path FROM scan_queue q JOIN clips c ON c.id=q.clip_id ORDER BY q.seq"))
      rows.push_back({row["seq"].integer(), row["path"].text()});
    return rows;
  };
  auto paths = [](const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.path);
    return out;
  };
  auto inventory = [&] {
    Json job = Scan::inventory(root);
    EXPECT_EQ(job["total"].get<std::int64_t>(), count("SELECT count(*) FROM scan_queue"));
  };
  // The queue a walk gives without the last one's rows, after the walk under test.
  auto fresh = [&] {
    cat().end_scan();
    cat().connect().run("DELETE FROM scan_queue");
    inventory();
    return paths(queue());
  };
  // As after a crash while a rescan listed F2: the folders before it are in, and the key
  // says where the rows still on trial start.
  auto stop_in_f2 = [&] {
    auto db = cat().connect();
    db.run("UPDATE scan_folders SET done=0 WHERE path>=?", folder(2).string());
    db.run("INSERT INTO settings(key, value) SELECT 'inventory_queue_from', min(q.seq) FROM scan_queue q "
           "JOIN clips c ON c.id=q.clip_id WHERE c.path LIKE ?",
           folder(2).string() + "/%");
  };
  // Stopped there by a crash, then `meanwhile`, then the walk resumed.
  auto resume_from_f2 = [&](const std::function<void()>& meanwhile) {
    stop_in_f2();
    cat().update_job({{"state", "discovering"}, {"stage", "discovery"}});
    reopen();
    ASSERT_EQ(cat().job_snapshot()["state"], "paused");
    meanwhile();
    cat().update_job({{"state", "discovering"}});
    cat()._discover_full();
    Json job = cat().job_snapshot();
    EXPECT_EQ(job["state"], "review");
    EXPECT_EQ(job["total"].get<std::int64_t>(), count("SELECT count(*) FROM scan_queue"));
  };

  inventory();
  const std::vector<Row> first = queue();
  ASSERT_EQ(first.size(), 150u);

  // Unchanged: every row stays as it was, and so after an interrupted rescan.
  inventory();
  std::vector<Row> again = queue();
  EXPECT_EQ(paths(again), paths(first));
  for (std::size_t i = 0; i < again.size() && i < first.size(); ++i) EXPECT_EQ(again[i].seq, first[i].seq);
  resume_from_f2([] {});
  EXPECT_EQ(paths(queue()), paths(first));
  EXPECT_EQ(queue().back().seq, first.back().seq);
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key='inventory_queue_from'"), 0);

  struct Change {
    const char* name;
    std::function<void()> apply;
    bool while_interrupted;  // between a crash in F2 and the resumed walk, else before the rescan
  };
  const Change changes[] = {
      {"a new file in the middle", [&] { write_file(folder(2) / "new.mp4", "v"); }, false},
      {"a removed file in the first folder", [&] { fs::remove(folder(0) / "c3.mp4"); }, false},
      {"the last folder removed", [&] { fs::remove_all(folder(4)); }, false},
      {"a new folder first", [&] { write_file(root / "A" / "x.mp4", "v"); }, false},
      {"a changed file", [&] { write_file(folder(1) / "c1.mp4", "longer"); }, false},
      {"a new file after the crash", [&] { write_file(folder(3) / "late.mp4", "v"); }, true},
      {"a removed file after the crash", [&] { fs::remove(folder(2) / "c5.mp4"); }, true},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    if (!change.while_interrupted) change.apply();
    inventory();
    if (change.while_interrupted) resume_from_f2(change.apply);
    std::vector<std::string> walked = paths(queue());
    std::set<std::string> once(walked.begin(), walked.end());
    EXPECT_EQ(once.size(), walked.size());
    EXPECT_EQ(walked, fresh());
    EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key='inventory_queue_from'"), 0);
  }

  // Ending a rescan before its walk is done leaves no row of the last inventory behind.
  inventory();
  stop_in_f2();
  cat().update_job({{"state", "paused"}, {"stage", "discovery"}});
  cat().end_scan();
  EXPECT_EQ(count("SELECT count(*) FROM scan_queue q JOIN clips c ON c.id=q.clip_id WHERE c.path LIKE '" +
                  folder(2).string() + "/%'"),
            0);
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key='inventory_queue_from'"), 0);
}

// A rescan that stopped part-way keeps the last inventory's rows it has not listed again
// until it reaches them; they are not its files yet. The review's per-file calls refuse them
// as they refuse any file outside the scan, so a file removed, or a folder excluded, since
// the last inventory is never taken for one of this scan's.
TEST_F(Scan, APausedRescanOwnsOnlyTheQueueRowsItHasListedAgain) {
  fs::path root = tree("card");
  for (const char* folder : {"F0", "F1"})
    for (int i = 0; i < 3; ++i) write_file(root / folder / ("c" + std::to_string(i) + ".mp4"), "v");
  inventory(root);
  auto id_of = [&](const fs::path& path) {
    return cat().connect().scalar("SELECT id FROM clips WHERE path=?", path.string()).text();
  };
  const std::string listed = id_of(root / "F0" / "c0.mp4"), ahead = id_of(root / "F1" / "c0.mp4");
  const std::string removed = id_of(root / "F1" / "c1.mp4");
  inventory(root);
  // As after a pause (or a crash) while the rescan listed F1: F0 is in, the rows from F1 on
  // are still the last inventory's.
  {
    auto db = cat().connect();
    db.run("UPDATE scan_folders SET done=0 WHERE path>=?", (root / "F1").string());
    db.run("INSERT INTO settings(key, value) SELECT 'inventory_queue_from', seq FROM scan_queue WHERE clip_id=?",
           ahead);
  }
  cat().update_job({{"state", "paused"}, {"stage", "discovery"}});
  fs::remove(root / "F1" / "c1.mp4");

  constexpr const char* OUTSIDE = "File is not in this scan";
  EXPECT_EQ(cat().review_clip(listed)["path"], (root / "F0" / "c0.mp4").string());
  EXPECT_EQ(message_of([&] { cat().choose_scan_file(listed, true, nullptr); }), "(no error)");
  for (const auto& id : {ahead, removed}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(message_of([&] { cat().review_clip(id); }), OUTSIDE);
    EXPECT_EQ(message_of([&] { cat().choose_scan_file(id, false, nullptr); }), OUTSIDE);
  }
  EXPECT_EQ(count("SELECT count(*) FROM clips WHERE scan_choice IS NOT NULL"), 1);

  // Once the walk has gone on, its files are its own again and the removed one is gone.
  cat().update_job({{"state", "discovering"}});
  cat()._discover_full();
  ASSERT_EQ(cat().job_snapshot()["state"], "review");
  EXPECT_EQ(cat().review_clip(ahead)["path"], (root / "F1" / "c0.mp4").string());
  EXPECT_EQ(message_of([&] { cat().review_clip(removed); }), OUTSIDE);
}

// The inventory writes a batch of new clips with the per-row triggers off and derives their
// rows in one statement per table: every derived table must come out as the triggers give it
// clip by clip, and stay so through the changes that come later.
TEST_F(Scan, BatchOfNewClipsDerivesTheRowsThatTheTriggersGiveOneByOne) {
  fs::path root = tree("shoot");
  auto add_files = [&](const std::string& folder, int from, int to) {
    for (int i = from; i < to; ++i) write_file(root / folder / ("C" + std::to_string(i) + ".MP4"), std::string(i + 1, 'v'));
  };
  add_files("Day 1/Card A", 0, 30);
  add_files("Day 2", 0, 20);
  write_file(root / "top.mov", "t");

  Catalogue one_by_one(dir.path() / "data-one-by-one");
  const std::vector<Catalogue*> both = {&cat(), &one_by_one};
  auto inventory = [&] {
    if (cat().job_snapshot().value("state", "") == "review") cat().end_scan();
    cat().start_scan(root.string(), 100, nullptr, true, false);
    EXPECT_EQ(finished()["state"], "review");
    // The same files in the same order, each through the per-row triggers.
    auto queued = cat().connect().query("SELECT c.path FROM scan_queue q JOIN clips c ON c.id=q.clip_id ORDER BY q.seq");
    std::lock_guard guard(one_by_one.lock);
    auto db = one_by_one.connect();
    for (const auto& row : queued) one_by_one._register(db, row["path"].text(), root.string());
  };
  // Source ids are random: each catalogue's stand for its mount.
  const std::string source = "(SELECT mount FROM storage_sources s WHERE s.id=source_id)";
  const std::vector<std::string> derived = {
      "SELECT rowid, id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, source_key, "
      "status, archived, metadata, frame_times, overrides FROM clips ORDER BY rowid",
      "SELECT clip_id, " + source + ", relative_path, parent FROM storage_files ORDER BY clip_id",
      "SELECT clip_id, hex(vector) FROM clip_vectors ORDER BY clip_id",
      "SELECT clip_id, clip_rowid, revision FROM clip_changes ORDER BY clip_id, clip_rowid",
      "SELECT value FROM catalogue_revision",
      "SELECT root, location, revision FROM folder_revisions ORDER BY root, location",
      "SELECT path, category FROM path_categories ORDER BY path",
      "SELECT root, location, clips, ready FROM summary_counts ORDER BY root, location",
      "SELECT * FROM summary_members ORDER BY clip_id",
      "SELECT * FROM summary_facets ORDER BY root, location, kind, value",
      "SELECT clip_id, " + source + ", folder, media, size, ready, framed FROM folder_members ORDER BY clip_id",
      "SELECT " + source + ", folder, media, clips, bytes, ready, thumbnail FROM folder_figures ORDER BY 1, 2, 3",
      "SELECT rowid, clip_id, title, keywords, description, filename, folder, camera, moments FROM clip_search "
      "ORDER BY rowid",
  };
  auto rows = [&](Catalogue& catalogue) {
    auto db = catalogue.connect();
    std::vector<std::string> out;
    for (const auto& sql : derived)
      for (const auto& row : db.query(sql)) {
        std::string line = sql.substr(0, 40) + ": ";
        for (std::size_t i = 0; i < row.size(); ++i) line += (row[i].is_null() ? "NULL" : row[i].text()) + "|";
        out.push_back(line);
      }
    // A table filled by a trigger that the batch does not know of would differ in its count
    // (the word index's own tables are laid out by its commits, not its content).
    for (const auto& table : db.query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite%' "
                                      "AND name NOT LIKE 'scan%' AND name NOT LIKE 'storage_%' AND name NOT LIKE 'clip_search_%' "
                                      "AND name<>'settings'"))
      out.push_back(table[0].text() + " rows: " +
                    std::to_string(db.scalar("SELECT count(*) FROM \"" + table[0].text() + "\"").integer()));
    return out;
  };
  // The rows only one side has, so that a difference reads at a glance.
  auto same = [&](const char* step) {
    auto batch = rows(cat()), alone = rows(one_by_one);
    std::multiset<std::string> a(batch.begin(), batch.end()), b(alone.begin(), alone.end());
    std::vector<std::string> only_batch, only_alone;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_batch));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_alone));
    EXPECT_EQ(only_batch, only_alone) << step;
    EXPECT_EQ(batch, alone) << step;  // and in the same order
  };
  // The same statements in each catalogue, in one transaction.
  auto in_both = [&](const std::vector<std::string>& statements) {
    for (Catalogue* catalogue : both) {
      auto db = catalogue->connect();
      db.begin_immediate();
      for (const auto& sql : statements) db.run(sql);
      db.commit();
    }
  };

  inventory();
  same("first inventory");
  // Analysed clips, with stills and a title, in the folders the next files join.
  in_both({"UPDATE clips SET status='ready', frame_times='[1]', metadata='{\"codec\":\"h264\",\"width\":1920,"
           "\"height\":1080}', ai='{\"title\":\"Harbour\"}' WHERE filename IN ('C3.MP4', 'C7.MP4')"});
  same("analysed");
  add_files("Day 1/Card A", 30, 45);
  add_files("Day 3", 0, 10);
  inventory();
  same("new files beside known ones");

  // Later changes reach the batch's rows through the triggers: a move, an edit, a removal and
  // its undo (the clip row inserted again as it was).
  in_both({"UPDATE clips SET location='Day 3', relative_path='Day 3/C40.MP4', "
           "path=replace(path, 'Day 1/Card A', 'Day 3') WHERE filename='C40.MP4' AND location='Day 1'",
           "UPDATE storage_files SET parent=replace(parent, 'Day 1/Card A', 'Day 3'), relative_path="
           "replace(relative_path, 'Day 1/Card A', 'Day 3') WHERE relative_path LIKE '%Day 1/Card A/C40.MP4'"});
  same("moved");
  in_both({"UPDATE clips SET overrides='{\"title\":\"Quay\"}', status='ready', frame_times='[2]' "
           "WHERE filename='C35.MP4' AND location='Day 1'"});
  same("edited");
  in_both({"CREATE TABLE removed_clips AS SELECT * FROM clips WHERE location='Day 3'",
           "CREATE TABLE removed_files AS SELECT * FROM storage_files WHERE clip_id IN (SELECT id FROM removed_clips)",
           "DELETE FROM clips WHERE location='Day 3'"});
  same("removed");
  in_both({"INSERT INTO clips SELECT * FROM removed_clips", "INSERT INTO storage_files SELECT * FROM removed_files",
           "DROP TABLE removed_clips", "DROP TABLE removed_files"});
  same("undone");
}

// Past SQLite's largest row id new rows get theirs at random: a batch that would reach it goes
// one by one, and every file still gets its clip, its file row, its folder member and its words.
TEST_F(Scan, InventoryNearTheLargestRowIdRegistersEveryFile) {
  fs::path root = tree("late");
  for (int i = 0; i < 5; ++i) write_file(root / "Day" / ("C" + std::to_string(i) + ".MP4"), std::string(i + 1, 'v'));
  cat().connect().run(
      "INSERT INTO clips(rowid, id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
      "source_key, updated) VALUES (9223372036854775805, 'elsewhere', '/elsewhere/x.mp4', '/elsewhere', 'x.mp4', "
      "'x.mp4', 'elsewhere', 1, 1, 'f', 'k', 1)");
  cat().start_scan(root.string(), 100, nullptr, true, false);
  ASSERT_EQ(finished()["state"], "review");
  EXPECT_EQ(count("SELECT count(*) FROM clips c JOIN storage_files f ON f.clip_id=c.id JOIN folder_members m ON "
                  "m.clip_id=c.id JOIN clip_search s ON s.rowid=c.rowid AND s.clip_id=c.id WHERE c.location='Day'"),
            5);
}

// Photos and RAW files go the same way under a photo inventory.
TEST_F(Scan, PhotoInventoryRegistersImagesAndRawFiles) {
  fs::path root = tree("photos");
  write_file(root / "day" / "IMG_0001.JPG", "j");
  write_file(root / "day" / "IMG_0001.CR2", "r");
  write_file(root / "day" / "DSC_0002.dng", "r");
  write_file(root / "day" / "clip.mp4", "v");
  cat().start_scan(root.string(), 100, nullptr, true, false, "photo");
  Json job = finished();
  ASSERT_EQ(job["state"], "review") << job.dump();
  EXPECT_EQ(job["total"], 3);
  EXPECT_EQ(count("SELECT count(*) FROM clips c JOIN storage_files f ON f.clip_id=c.id WHERE c.location='day' AND "
                  "f.relative_path LIKE '%day/' || c.filename"),
            3);
  EXPECT_EQ(count("SELECT count(*) FROM clips WHERE filename='clip.mp4'"), 0);
}

TEST_F(Scan, SamePathOnAnotherSourceGetsItsOwnIdAndCacheKey) {
  fs::path root = tree("card");
  write_file(root / "A.mp4", "v");
  std::string path = (root / "A.mp4").string();
  std::string first, second, key;
  {
    // The catalogue lock first, then the write: registration reads the job under it.
    std::lock_guard guard(cat().lock);
    auto db = cat().connect();
    first = cat()._register(db, path, root.string());
    key = db.scalar("SELECT source_key FROM clips WHERE id=?", first).text();
    db.run("INSERT INTO content_hashes(source_key, sha256, size) VALUES(?, 'h', 1)", key);
    // Another card now at the same place, scanned under its own source.
    db.run("INSERT INTO storage_sources(id, name, identity, mount, first_seen) VALUES('other', 'B', 'vol:b', ?, 1)",
           root.string());
    cat().job = Json{{"state", "discovering"}, {"root", root.string()}, {"source_id", "other"}};
  }
  {
    std::lock_guard guard(cat().lock);
    auto db = cat().connect();
    second = cat()._register(db, path, root.string());
  }
  EXPECT_NE(second, first);
  EXPECT_EQ(second.size(), 20u);
  EXPECT_EQ(second.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto db = cat().connect();
  EXPECT_EQ(db.scalar("SELECT fingerprint FROM clips WHERE id=?", second).text(),
            media::sha256_hex(key + "other").substr(0, 24));
  EXPECT_EQ(db.scalar("SELECT source_key FROM clips WHERE id=?", second).text(), key);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM content_hashes").integer(), 0);
  EXPECT_EQ(db.scalar("SELECT source_id FROM storage_files WHERE clip_id=?", second).text(), "other");
}

TEST_F(Scan, EquivalentPathsAreOneClipUnlessTwoCandidatesExist) {
  fs::path root = tree("share");
  write_file(root / "day" / "A.mp4", "v");
  set_mtime(root / "day" / "A.mp4", 1000);
  std::string plain = (root / "day" / "A.mp4").string();
  std::string dotted = root.string() + "/./day/A.mp4";
  std::string first;
  {
    auto db = cat().connect();
    first = cat()._register(db, dotted, root.string());
    db.run("UPDATE clips SET status='ready'");
  }
  {
    auto db = cat().connect();
    EXPECT_EQ(cat()._register(db, plain, root.string()), first);
  }
  auto db = cat().connect();
  EXPECT_EQ(db.scalar("SELECT status FROM clips WHERE id=?", first).text(), "ready");
  EXPECT_EQ(db.scalar("SELECT path FROM clips WHERE id=?", first).text(), plain);

  // A second entry for the same file: the catalogue cannot tell which one is meant.
  std::string twice = root.string() + "//day/A.mp4";
  db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
         "updated) SELECT 'bbbbbbbbbbbbbbbbbbbb', ?, root, relative_path, filename, location, size, modified_ns, "
         "'f', 0 FROM clips WHERE id=?",
         twice, first);
  db.run("INSERT INTO storage_files SELECT 'bbbbbbbbbbbbbbbbbbbb', source_id, relative_path, parent FROM "
         "storage_files WHERE clip_id=?",
         first);
  db.commit();
  std::string third = root.string() + "/day/./A.mp4";
  EXPECT_EQ(message_of([&] {
              auto unit = cat().connect();
              cat()._register(unit, third, root.string());
            }),
            "Equivalent mapped-drive entries already exist; review duplicate catalogue links first");
}

// The inventory's batches ask once per folder whether any clip lies below it; a folder that
// holds none by its path may still hold one by an equivalent path, which the batch must find
// as registration one by one finds it.
TEST_F(Scan, InventoryFindsAClipRegisteredByAnEquivalentPathInAFolderWithNoneAtItsPaths) {
  fs::path root = tree("share");
  for (int i = 0; i < 20; ++i) write_file(root / "day" / ("c" + std::to_string(i) + ".mp4"), "v");
  write_file(root / "day" / "A.mp4", "v");
  std::string first;
  {
    std::lock_guard guard(cat().lock);
    auto db = cat().connect();
    first = cat()._register(db, root.string() + "/./day/A.mp4", root.string());
    db.run("UPDATE clips SET status='ready'");
  }
  inventory(root);
  EXPECT_EQ(count("SELECT count(*) FROM clips"), 21);
  auto db = cat().connect();
  EXPECT_EQ(db.scalar("SELECT id FROM clips WHERE path=?", (root / "day" / "A.mp4").string()).text(), first);
  EXPECT_EQ(db.scalar("SELECT status FROM clips WHERE id=?", first).text(), "ready");
}

// A second card from the same camera shares every path below its root with the first: its
// files are new clips, as registration one by one makes them. The review counts the second
// card's files by location (its queue is small beside the catalogue).
TEST_F(Scan, SecondCardLaidOutAsTheFirstRegistersAsOneByOne) {
  std::vector<fs::path> cards = {tree("cardA"), tree("cardB")};
  for (int i = 0; i < 150; ++i) write_file(cards[0] / "DCIM" / "100CANON" / ("MVI_" + std::to_string(i) + ".MP4"), "v");
  for (int i = 0; i < 30; ++i) write_file(cards[1] / "DCIM" / "100CANON" / ("MVI_" + std::to_string(i) + ".MP4"), "v");
  write_file(cards[1] / "dcim" / "100canon" / "mvi_1.mp4", "v");  // the same below the root, ignoring case
  write_file(cards[1] / "top.mp4", "v");

  Catalogue one_by_one(dir.path() / "data-one-by-one");
  auto rows = [](Catalogue& catalogue) {
    std::vector<std::string> out;
    for (const auto& row : catalogue.connect().query(
             "SELECT c.id, c.path, c.root, c.relative_path, c.source_key, c.status, f.relative_path "
             "FROM clips c LEFT JOIN storage_files f ON f.clip_id=c.id ORDER BY c.path"))
      out.push_back(row[0].text() + "|" + row[1].text() + "|" + row[2].text() + "|" + row[3].text() + "|" +
                    row[4].text() + "|" + row[5].text() + "|" + row[6].text());
    return out;
  };
  Json review;
  for (const auto& card : cards) {
    review = inventory(card);
    auto queued = cat().connect().query("SELECT c.path FROM scan_queue q JOIN clips c ON c.id=q.clip_id ORDER BY q.seq");
    std::lock_guard guard(one_by_one.lock);
    auto db = one_by_one.connect();
    for (const auto& row : queued) one_by_one._register(db, row["path"].text(), card.string());
  }
  EXPECT_EQ(count("SELECT count(*) FROM clips"), 182);
  EXPECT_EQ(count("SELECT count(*) FROM clips WHERE root='" + cards[1].string() + "'"), 32);
  EXPECT_EQ(review["inventory"], Json::parse(R"([{"location": "DCIM", "count": 30, "ready": 0},
                                                 {"location": "cardB", "count": 1, "ready": 0},
                                                 {"location": "dcim", "count": 1, "ready": 0}])"));
  EXPECT_EQ(count("SELECT count(DISTINCT source_id) FROM storage_files"), 2);
  EXPECT_EQ(rows(cat()), rows(one_by_one));
}

TEST_F(Scan, EndClearAndBackup) {
  fs::path root = tree("card");
  write_file(root / "a.mp4", "v");
  EXPECT_EQ(message_of([&] { cat().end_scan(); }), "There is no paused scan to end.");
  cat().clear_scan(nullptr, nullptr);  // idle: nothing to do
  cat().start_scan(root.string(), 100, nullptr, true, false);
  Json job = finished();
  ASSERT_EQ(job["state"], "review");

  EXPECT_EQ(message_of([&] { cat().clear_scan(job["started"].get<double>() - 1, job["root"]); }),
            "The scan changed while this window was open. Close it and review the current scan before clearing it.");
  cat().end_scan();
  EXPECT_EQ(cat().job_snapshot()["state"], "cancelled");
  EXPECT_EQ(cat().job_snapshot()["message"], "Scan ended. Catalogued clips are retained.");
  EXPECT_EQ(count("SELECT count(*) FROM scan_queue"), 1);

  fs::path copy = cat().backup();
  EXPECT_EQ(copy.parent_path(), dir.path() / "data" / "backups");
  EXPECT_EQ(copy.filename().string().rfind("catalogue-", 0), 0u);
  EXPECT_EQ(copy.extension(), ".sqlite3");
  {
    auto copied = db::Connection::open_plain(copy);
    EXPECT_EQ(copied.scalar("SELECT count(*) FROM clips").integer(), 1);
  }

  cat().clear_scan(job["started"], job["root"]);
  EXPECT_EQ(cat().job_snapshot(), (Json{{"state", "idle"}}));
  EXPECT_EQ(count("SELECT count(*) FROM scan_queue") + count("SELECT count(*) FROM scan_folders"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM clips"), 1);
  reopen();
  EXPECT_EQ(cat().job_snapshot(), (Json{{"state", "idle"}}));
}

}  // namespace
