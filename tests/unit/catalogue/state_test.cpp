// The state and activity views, the cache statistics with their snapshot, and the preview
// budget. Previews are sparse files: their sizes are real to the catalogue, not to the disk.

#include <gtest/gtest.h>

#include "clip_rows.hpp"
#include "error_of.hpp"
#include "harness.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/store/filters.hpp"

namespace reelwright {
namespace {

namespace fs = std::filesystem;
using rwtest::clip_id;
using rwtest::error_of;
using rwtest::insert_clip;
using rwtest::write_file;

// Decimal megabytes, so 1000 of them make a decimal gigabyte.
constexpr std::int64_t MB = 1'000'000;

// Returns the names in the object's own iteration order, which lets the tests pin the order of an
// answer's keys and not just their presence.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, _] : object.items()) out.push_back(key);
  return out;
}

// Gives each test four clips, two sources and a cache folder to fill. Files are placed on disk
// directly, so the catalogue learns of them only when it walks the cache; pins and settings are
// written through its database.
class CacheBudget : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue_ = std::make_unique<Catalogue>(dir_ / "data");
    auto db = catalogue_->connect();
    for (int n = 1; n <= 4; ++n) insert_clip(db, {.id = clip_id(n)});
    db.run("INSERT INTO storage_sources(id, name, mount, first_seen) VALUES(?, 'beta drive', '/b', 1), "
           "(?, 'Alpha card', '/a', 1)",
           std::string(32, 'b'), std::string(32, 'a'));
    // Clips 1 and 2 live on the card, 3 on the drive; 4 on no source any more.
    db.run("INSERT INTO storage_files(clip_id, source_id, relative_path, parent) VALUES"
           "(?, ?, 'x', ''), (?, ?, 'y', ''), (?, ?, 'z', '')",
           clip_id(1), std::string(32, 'a'), clip_id(2), std::string(32, 'a'), clip_id(3), std::string(32, 'b'));
  }
  // A clip's previews live in a folder whose name begins with the clip's id. The tests below rely
  // on that to have a file credited to its clip and from there to a source.
  fs::path cache(int n) { return dir_ / "data" / "cache" / (clip_id(n) + "0000"); }
  // A preview of `size` bytes last used `age` seconds before the others.
  fs::path preview(int n, std::int64_t size, int age, const std::string& name = "preview.mp4") {
    fs::path file = cache(n) / name;
    write_file(file, "");
    fs::resize_file(file, static_cast<std::uintmax_t>(size));
    // Set last, because creating and resizing the file both update its time. The age is taken in
    // hours, so a larger number means a less recently used preview.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(age));
    return file;
  }
  // The temporary connection is destroyed at the end of the statement, which commits the pin
  // before the test goes on.
  void pin(int n) { catalogue_->connect().run("INSERT INTO offline_previews(clip_id) VALUES(?)", clip_id(n)); }
  // error_of gives an empty string when nothing is thrown, so this also checks that the budget was
  // accepted.
  void budget(int gb) { EXPECT_EQ(error_of([&] { catalogue_->set_preview_budget(gb); }), ""); }

  rwtest::TempDir dir_;
  std::unique_ptr<Catalogue> catalogue_;
};

// Four previews of 400 MB make 1600 MB against a limit of 1 GB. Removing the oldest leaves 1200
// MB, still too much, and removing the next leaves 800 MB. The pinned and the just-made file count
// towards the total although neither may be removed; leaving either out of the sum would stop the
// trim after one file.
TEST_F(CacheBudget, EvictsTheLeastRecentlyUsedSparingPinnedAndJustMadePreviews) {
  auto pinned = preview(1, 400 * MB, 40);
  auto oldest = preview(2, 400 * MB, 30);
  auto older = preview(3, 400 * MB, 20);
  auto just_made = preview(4, 400 * MB, 50);  // oldest time of all, but it is the one kept
  pin(1);
  // Written straight to the settings table, bypassing set_preview_budget, so that both removals
  // are the work of the trim_previews call below.
  catalogue_->connect().run("INSERT INTO settings(key, value) VALUES('preview_limit_gb', '1')");
  // The argument names the preview to spare, and the result is the number of previews removed.
  EXPECT_EQ(catalogue_->trim_previews(just_made), 2);
  EXPECT_TRUE(fs::exists(pinned));
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(just_made));
}

// Three pinned previews of 500 MB exceed a 1 GB limit by half, yet all of them have to survive.
TEST_F(CacheBudget, PinnedPreviewsStayEvenAboveTheBudgetAndZeroKeepsEverything) {
  for (int n = 1; n <= 3; ++n) {
    preview(n, 500 * MB, n);
    pin(n);
  }
  budget(1);
  EXPECT_EQ(catalogue_->cache_stats(true)["preview_count"], 3);
  // With the pins gone nothing but the zero budget protects the files, so the second half tests
  // the meaning of zero and not the pins again.
  catalogue_->connect().run("DELETE FROM offline_previews");
  budget(0);
  EXPECT_EQ(catalogue_->trim_previews(), 0);
  EXPECT_EQ(catalogue_->cache_stats(true)["preview_count"], 3);
}

TEST_F(CacheBudget, BudgetMustBeAWholeNumberOfGigabytesUpToTenThousand) {
  const std::string message = "Choose Keep all previews or a limit from 1 to 10,000 GB.";
  // The JSON type is checked as well as the range: true is not taken as 1, "5" is not converted,
  // and 2.0 is refused although its value is whole.
  for (const Json& bad : {Json(1.5), Json(true), Json(-1), Json(10001), Json("5"), Json(nullptr), Json(2.0)})
    EXPECT_EQ(error_of([&] { catalogue_->set_preview_budget(bad); }), message) << bad.dump();
  // Both ends of the accepted range are tried, 10000 here and 0 below; the value is stored as
  // plain decimal text.
  budget(10000);
  EXPECT_EQ(catalogue_->connect().scalar("SELECT value FROM settings WHERE key='preview_limit_gb'").text(), "10000");
  budget(0);
  EXPECT_EQ(catalogue_->cache_stats(true)["preview_limit_gb"], 0);
}

// Clips 1 and 2 are credited to the card, clip 3 to the drive, and both clip 4 and a folder that
// matches no clip to the unnamed remainder. Different sizes make a misplaced file visible in the
// sums.
TEST_F(CacheBudget, StatisticsAttributePreviewsToSourcesAndCountStillsApart) {
  preview(1, 3 * MB, 1);
  preview(2, 2 * MB, 1, "preview-moment-3.mp4");
  preview(3, 5 * MB, 1);
  preview(4, 7 * MB, 1);
  write_file(dir_ / "data" / "cache" / "ffff" / "preview.mp4", "12345");  // no clip at all
  pin(2);
  write_file(cache(1) / "frame-0.jpg", "1234");
  write_file(cache(1) / "overview-11.jpg", "12");
  write_file(cache(1) / "moment-5.jpg", "1");
  write_file(cache(1) / "notes.txt", "ignored");
  write_file(cache(1) / "frame-0.png", "ignored");

  Json stats = catalogue_->cache_stats(true);
  EXPECT_EQ(keys(stats), (std::vector<std::string>{"frames_bytes", "preview_bytes", "preview_count",
                                                   "preview_limit_gb", "source_previews", "preview_stores"}));
  // Stills are frame, overview and moment files ending in .jpg: 4 + 2 + 1 bytes. The .txt file and
  // the .png are left out.
  EXPECT_EQ(stats["frames_bytes"], 7);
  // 3 + 2 + 5 + 7 MB, plus the 5 bytes of the preview without a clip. The preview named for a
  // moment counts like any other.
  EXPECT_EQ(stats["preview_bytes"], 17 * MB + 5);
  EXPECT_EQ(stats["preview_count"], 5);
  Json expected = Json::array();
  // 3 MB and 2 MB from clips 1 and 2. Only clip 2 is pinned, so 2 MB of the 5 are protected.
  expected.push_back({{"id", std::string(32, 'a')}, {"name", "Alpha card"}, {"bytes", 5 * MB},
                      {"count", 2}, {"protected_bytes", 2 * MB}});
  expected.push_back({{"id", std::string(32, 'b')}, {"name", "beta drive"}, {"bytes", 5 * MB},
                      {"count", 1}, {"protected_bytes", 0}});
  // What belongs to no known source is gathered under an empty id and comes last: 7 MB from clip 4
  // and 5 bytes from the folder without a clip.
  expected.push_back({{"id", ""}, {"name", "Previous or removed sources"}, {"bytes", 7 * MB + 5},
                      {"count", 2}, {"protected_bytes", 0}});
  EXPECT_EQ(stats["source_previews"], expected);
  // No other store was added, so the cache folder is the one entry and its figures equal the
  // overall ones.
  ASSERT_EQ(stats["preview_stores"].size(), 1u);
  EXPECT_EQ(stats["preview_stores"][0]["bytes"], 17 * MB + 5);
  EXPECT_EQ(stats["preview_stores"][0]["count"], 5);
}

// cache_stats() may answer from a kept snapshot, and passing true forces a new walk. The second
// file therefore stays invisible until the forced call at the end, while a new budget shows
// without one.
TEST_F(CacheBudget, SnapshotServesRepeatsWhileBudgetChangesShowAtOnce) {
  preview(1, MB, 1);
  EXPECT_EQ(catalogue_->cache_stats()["preview_count"], 1);
  preview(2, MB, 1);
  EXPECT_EQ(catalogue_->cache_stats()["preview_count"], 1);  // the walk was not repeated
  budget(5);
  Json stats = catalogue_->cache_stats();
  EXPECT_EQ(stats["preview_limit_gb"], 5);
  EXPECT_EQ(catalogue_->cache_stats(true)["preview_count"], 2);
}

// The version the state answer checks its figures by: it moves exactly when they differ, and
// there is none while the snapshot is forgotten or too old to answer.
TEST_F(CacheBudget, TheFiguresVersionMovesWhenTheFiguresChange) {
  // The figures hold the disk's free space, which other programs move.
  catalogue_->preview_space = [](const fs::path&) { return std::optional(platform::FileSystemSpace{100, 50}); };
  // No version exists until cache_stats() has read the figures once; asking for the version does
  // not trigger a read.
  EXPECT_EQ(catalogue_->cache_stats_version(), std::nullopt) << "nothing read yet";
  catalogue_->cache_stats();
  auto version = catalogue_->cache_stats_version();
  ASSERT_TRUE(version);
  catalogue_->cache_stats(true);
  // A new walk alone must not move the version, or a client comparing versions would fetch the
  // same figures again.
  EXPECT_EQ(catalogue_->cache_stats_version(), version) << "read again, the same figures";
  preview(1, MB, 1);
  catalogue_->cache_stats(true);
  // An empty optional orders below one with a value, so this expectation also fails if the version
  // has disappeared.
  EXPECT_GT(catalogue_->cache_stats_version(), version) << "read again, a new preview";
  version = catalogue_->cache_stats_version();
  budget(5);
  EXPECT_GT(catalogue_->cache_stats_version(), version) << "the budget changed in place";
  {
    // The snapshot's members are touched under cache_lock. The block releases it before the
    // catalogue is asked for its version again.
    std::lock_guard guard(catalogue_->cache_lock);
    catalogue_->_forget_cache_snapshot();
  }
  EXPECT_EQ(catalogue_->cache_stats_version(), std::nullopt) << "forgotten";
  catalogue_->cache_stats();
  {
    std::lock_guard guard(catalogue_->cache_lock);
    // Moves the snapshot's expiry back by 3600 so that it counts as too old at once, without the
    // test having to wait.
    catalogue_->_cache_fresh_until = catalogue_->_cache_fresh_until - 3600;
  }
  EXPECT_EQ(catalogue_->cache_stats_version(), std::nullopt) << "too old";
}

// The card's clips have previews in two places, the cache folder and an added store, and both must
// be emptied. Clip 3 belongs to the other source, so its file and its pin have to remain.
TEST_F(CacheBudget, RemovingASourcesPreviewsUnpinsItsClipsEverywhere) {
  fs::path other = dir_ / "E";
  fs::create_directories(other);
  catalogue_->add_preview_store(other.string());
  // The expected path is built from the resolved folder, so symbolic links in the temporary path
  // do not make it differ. canonical needs the folder to exist, which is why it is created first.
  auto in_store = fs::canonical(other) / "ReelWright Previews" / (clip_id(2) + "0000") / "preview.mp4";
  write_file(in_store, "1234");
  preview(1, 10, 1);
  preview(1, 20, 1, "preview-moment-1.mp4");
  auto elsewhere = preview(3, 30, 1);
  pin(1);
  pin(3);

  Json result = catalogue_->remove_source_previews(std::string(32, 'a'));
  // Three files go: 10 and 20 bytes for clip 1 in the cache, and 4 bytes for clip 2 in the store.
  // Clip 1's pin does not spare it, because the source was named explicitly.
  EXPECT_EQ(result, Json({{"source", "Alpha card"}, {"removed", 3}, {"bytes", 34}, {"failed", 0}}));
  EXPECT_FALSE(fs::exists(in_store));
  EXPECT_TRUE(fs::exists(elsewhere));
  auto db = catalogue_->connect();
  EXPECT_TRUE(db.one("SELECT 1 FROM offline_previews WHERE clip_id=?", clip_id(3)).has_value());
  EXPECT_FALSE(db.one("SELECT 1 FROM offline_previews WHERE clip_id=?", clip_id(1)).has_value());

  // An empty, missing, overlong or non-text id is turned away as no choice at all. An id of the
  // usual 32 characters that matches no source gets a different message.
  for (const Json& bad : {Json(""), Json(nullptr), Json(std::string(41, 'a')), Json(5)})
    EXPECT_EQ(error_of([&] { catalogue_->remove_source_previews(bad); }), "Choose a drive or folder source");
  EXPECT_EQ(error_of([&] { catalogue_->remove_source_previews(std::string(32, 'f')); }), "Source not found");
}

// Five clips are added and one is archived, so every figure below must add up to four. The
// archived clip has a folder and a root of its own, which would show in the lists if it were
// counted.
TEST(StateView, CountsOnlyVisibleClipsInTheFixedKeyOrder) {
  rwtest::TempDir dir;
  Catalogue catalogue(dir / "data");
  {
    auto db = catalogue.connect();
    insert_clip(db, {.id = clip_id(1), .relative_path = "day1/a.mp4"});
    insert_clip(db, {.id = clip_id(2), .relative_path = "day2/b.MOV", .status = "pending"});
    insert_clip(db, {.id = clip_id(3), .relative_path = "day1/c.jpg"});
    insert_clip(db, {.id = clip_id(4), .relative_path = "day9/d.mp4", .root = "/elsewhere", .archived = 1});
    insert_clip(db, {.id = clip_id(5), .relative_path = "e.mp4", .root = "/card"});
    db.run("UPDATE clips SET favourite=1, seconds=2.5 WHERE id=?", clip_id(1));
    db.run("UPDATE clips SET seconds=1.0, size=500 WHERE id=?", clip_id(3));
    db.run("UPDATE clips SET media_category='finished' WHERE id=?", clip_id(5));
  }
  catalogue.update_job({{"state", "paused"}, {"ids", {clip_id(1)}}, {"root", "/footage"}});

  Json state = catalogue.state();
  EXPECT_EQ(keys(state), (std::vector<std::string>{"revision", "counts", "media_counts", "media_totals", "totals",
                                                   "categories", "locations", "roots", "job", "can_resume",
                                                   "worker_active", "performance", "cache", "lists", "shoots", "theme", "folders",
                                                   "history", "luts", "lut_downloads"}));
  // Clips 1, 3 and 5 are ready and clip 2 is pending; the archived clip 4 is in neither figure.
  EXPECT_EQ(state["counts"], Json({{"pending", 1}, {"ready", 3}}));
  EXPECT_EQ(state["media_counts"], Json({{"video", 3}, {"photo", 1}}));
  EXPECT_EQ(state["media_totals"]["photo"], Json({{"total", 1}, {"ready", 1}, {"bytes", 500}, {"favourites", 0}}));
  // The three videos keep the inserted size of 1000 bytes each, while the photo's was set to 500,
  // which gives the 3500 of the totals.
  EXPECT_EQ(state["media_totals"]["video"], Json({{"total", 3}, {"ready", 2}, {"bytes", 3000}, {"favourites", 1}}));
  EXPECT_EQ(state["totals"], Json({{"total", 4}, {"bytes", 3500}, {"favourites", 1}, {"seconds", 3.5}}));
  EXPECT_EQ(state["categories"]["finished"], 1);
  // Summing the categories shows that each visible clip is counted in exactly one of them,
  // whatever the category rules decide for it.
  int categorised = 0;
  for (const auto& [_, n] : state["categories"].items()) categorised += n.get<int>();
  EXPECT_EQ(categorised, 4);
  // Clip 5 lies directly in its root and is listed under the root folder's name, card. day9 is
  // missing because its one clip is archived.
  EXPECT_EQ(state["locations"], Json::parse(R"([{"location":"card","count":1},{"location":"day1","count":2},
                                                 {"location":"day2","count":1}])"));
  EXPECT_EQ(state["roots"], Json({"/card", "/footage"}));
  // The ids saved with the job are left out of the view.
  EXPECT_EQ(state["job"], Json({{"state", "paused"}, {"root", "/footage"}}));
  EXPECT_EQ(state["theme"], "graphite");

  // The figures are kept between views, and any change of a clip row shows in the next one.
  EXPECT_EQ(catalogue.state()["counts"], state["counts"]);
  catalogue.connect().run("UPDATE clips SET status='error' WHERE id=?", clip_id(2));
  Json changed = catalogue.state();
  EXPECT_EQ(changed["counts"], Json({{"error", 1}, {"ready", 3}}));
  EXPECT_GT(changed["revision"].get<std::int64_t>(), state["revision"].get<std::int64_t>());
  // Clip 5 was the one clip under /card, so archiving it must take that root off the list.
  catalogue.connect().run("UPDATE clips SET archived=1 WHERE id=?", clip_id(5));
  EXPECT_EQ(catalogue.state()["roots"], Json({"/footage"}));

  // The activity view is a small part of the state; its job has to agree with the one there.
  Json activity = catalogue.activity();
  EXPECT_EQ(keys(activity),
            (std::vector<std::string>{"job", "revision", "can_resume", "worker_active", "performance"}));
  EXPECT_EQ(activity["job"], state["job"]);
  EXPECT_EQ(activity["worker_active"], false);
}

// The figures kept from the change log, after each kind of change, equal a full recount;
// the filter values equal SQLite's own distinct values.
TEST(StateView, KeptFiguresAndFilterValuesEqualAFullCountAfterEveryKindOfChange) {
  rwtest::TempDir dir;
  Catalogue catalogue(dir / "data");
  {
    auto db = catalogue.connect();
    for (int n = 1; n <= 6; ++n)
      insert_clip(db, {.id = clip_id(n), .relative_path = "day" + std::to_string(n % 3) + "/c" + std::to_string(n) + ".mp4"});
    // Multiples of 0.1 have no exact binary form, so a total kept by adding and subtracting them
    // could drift away from a fresh sum. The comparisons below ask for equality, not closeness.
    db.run("UPDATE clips SET seconds=0.1 * rowid, metadata=json_object('codec', 'h264', 'width', 1920, 'height', 1080, "
           "'fps', 25)");
  }
  const std::vector<std::string> expressions = {filters::CATEGORY_SQL, filters::CAMERA_SQL, filters::CODEC_SQL,
                                                filters::RESOLUTION_SQL, filters::FPS_SQL};
  // Matched by position with the expressions above; the two lists must keep the same order and
  // length.
  const char* const keys[] = {"category", "camera", "codec", "resolution", "fps"};
  // Run after each change. It compares the kept figures with a full recount, their revision with
  // the catalogue's, and the offered filter values with a plain DISTINCT query.
  auto expect_current = [&](const std::string& change) {
    SCOPED_TRACE(change);
    // The kept figures must be fetched before the forced recount. Fetched afterwards, they could
    // simply repeat its result and hide an error in the incremental update.
    Json kept = catalogue.clip_figures();
    EXPECT_EQ(kept, catalogue.clip_figures(true));
    EXPECT_EQ(kept["revision"], catalogue.revision());
    Json offered = filters::facets(catalogue);
    auto db = catalogue.connect();
    for (std::size_t i = 0; i < expressions.size(); ++i) {
      Json distinct = Json::array();
      // The cast gives numbers such as fps their text form, which is how the filters offer them,
      // and the sort makes the order part of the check.
      for (const auto& row : db.query("SELECT DISTINCT CAST(" + expressions[i] + " AS TEXT) AS v FROM clips "
                                      "WHERE archived = 0 ORDER BY v"))
        distinct.push_back(row[0].text());
      EXPECT_EQ(offered[keys[i]], distinct) << keys[i];
    }
  };
  expect_current("first count");
  // The changes run one after another on the same catalogue, so each starts from what the earlier
  // ones left: clip 4 stays deleted, and clip 2 stays archived until the last entry. Row ids
  // follow the order of insertion, 1 to 6.
  const std::pair<const char*, std::vector<std::string>> changes[] = {
      {"status", {"UPDATE clips SET status='error' WHERE rowid=1"}},
      // An outer conflict clause overrides the triggers' own; the log must not depend on it.
      {"status with a conflict clause", {"UPDATE OR IGNORE clips SET status='pending' WHERE rowid=1"}},
      {"archived and back", {"UPDATE clips SET archived=1 WHERE rowid IN (2, 3)", "UPDATE clips SET archived=0 WHERE rowid=3"}},
      {"deleted", {"DELETE FROM clips WHERE rowid=4"}},
      {"moved to a photo path and another folder",
       {"UPDATE clips SET path='/footage/Édition/p.jpg', relative_path='Édition/p.jpg', location='Édition' WHERE rowid=5"}},
      {"category, favourite, size", {"UPDATE clips SET media_category='finished', favourite=1, size=7 WHERE rowid=6"}},
      {"seconds gone and new", {"UPDATE clips SET seconds=NULL WHERE rowid=1", "UPDATE clips SET seconds=1e-3 WHERE rowid=6"}},
      {"metadata and camera", {"UPDATE clips SET metadata='not json', camera_override='A7S' WHERE rowid=6"}},
      {"new id", {"UPDATE clips SET id='" + std::string(20, 'f') + "' WHERE rowid=6"}},
      {"root", {"UPDATE clips SET root='/card' WHERE rowid=1"}},
      {"everything archived", {"UPDATE clips SET archived=1"}},
      {"all back", {"UPDATE clips SET archived=0"}},
  };
  for (const auto& [name, statements] : changes) {
    {
      // The block ends before the check so that the statements are committed; until then other
      // connections still see the old rows.
      auto db = catalogue.connect();
      for (const auto& sql : statements) db.run(sql);
    }
    expect_current(name);
  }
  // A clip added from another connection, as the inventory and tests write.
  {
    auto db = db::Connection::open(dir / "data" / "catalogue.sqlite3", register_sql_functions);
    insert_clip(db, {.id = clip_id(9), .relative_path = "day9/n.mov", .status = "pending"});
  }
  expect_current("inserted elsewhere");
}

// Clips whose path has no kept category, or another than the path rules give.
constexpr const char* UNCATEGORISED =
    "SELECT count(*) FROM clips c LEFT JOIN path_categories p ON p.path = c.path "
    "WHERE p.category IS NOT suggest_category(c.path)";

// The figures a start reads back (the stored copy brought up to date from the change log, or
// a full count where the copy cannot serve) equal a fresh count, and stay equal through the
// next change.
TEST(StateView, FiguresAfterAStartEqualAFreshCount) {
  // Takes a catalogue back to schema 14: no stored figures, no path categories.
  const std::string as_schema_14 =
      "DROP TABLE state_figures; DROP TABLE path_categories; DROP TRIGGER path_category_insert;"
      "DROP TRIGGER path_category_update; DELETE FROM settings WHERE key IN ('path_rules', 'start_checks');"
      "PRAGMA user_version=14;";
  // One way the file can change between two starts. The plain flag picks a connection without the
  // SQL functions, which can run a statement only if no trigger it fires calls one of them.
  struct Case {
    const char* name;
    std::string while_closed;  // run on the file between the two starts, without the catalogue
    bool plain = false;        // by a connection without the catalogue's SQL functions
  };
  // The cases fall into three groups: the stored copy can be used as it is or brought up to date,
  // the log no longer covers the changes, or the copy itself is absent or unreadable. The figures
  // must come out the same in all of them.
  const Case cases[] = {
      {"nothing changed", ""},
      {"a few clips changed", "UPDATE clips SET status='error', favourite=1 WHERE rowid=1; DELETE FROM clips WHERE rowid=2;"
                              "UPDATE clips SET path='/footage/exports/e.mp4', location='exports' WHERE rowid=3;"},
      {"a clip added", "INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, "
                       "fingerprint, status, seconds, updated) SELECT 'added', '/card/DCIM/IMG_0001.JPG', '/card', "
                       "'DCIM/IMG_0001.JPG', 'IMG_0001.JPG', 'DCIM', 9, 1, 'f', 'ready', 0.5, 1;"},
      {"more clips changed than the log serves", "UPDATE clips SET size=size+1;"},
      {"stored copy cut short", "UPDATE state_figures SET figures=substr(figures, 1, 9);", true},
      {"stored copy of another format", "UPDATE state_figures SET format='state-figures-0', revision=-5;", true},
      {"stored copy damaged, and a clip changed", "UPDATE clips SET favourite=1 WHERE rowid=1;"
                                                  "UPDATE state_figures SET figures=x'00', view='{}';", true},
      {"an upgraded schema-14 catalogue", as_schema_14, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rwtest::TempDir dir;
    auto file = dir / "data" / "catalogue.sqlite3";
    {
      Catalogue catalogue(dir / "data");
      {
        auto db = catalogue.connect();
        // The remainders mix folders, name styles, extensions and states. For n = 35 the path is
        // day3/final-35.jpg and the status ready, since 35 divides by 5 and 7 but not by 3.
        for (int n = 1; n <= 1200; ++n)
          insert_clip(db, {.id = clip_id(n),
                           .relative_path = "day" + std::to_string(n % 4) + (n % 5 ? "/C0" : "/final-") +
                                            std::to_string(n) + (n % 7 ? ".mp4" : ".jpg"),
                           .status = n % 3 ? "ready" : "pending"});
        db.run("UPDATE clips SET seconds=0.1 * rowid, favourite=rowid % 2 WHERE rowid % 3 = 0");
        db.run("UPDATE clips SET media_category='other' WHERE rowid % 11 = 0");
      }
      catalogue.clip_figures();  // counts everything and stores the copy
    }
    if (!c.while_closed.empty()) {
      // The first Catalogue is already destroyed here, so nothing in memory can notice the change;
      // the next start has to find it in the file.
      auto db = c.plain ? db::Connection::open_plain(file) : db::Connection::open(file, register_sql_functions);
      db.exec_raw(c.while_closed);
    }
    Catalogue reopened(dir / "data");
    // Read without forcing first, so that what the start itself worked out is tested. The forced
    // count then serves as the reference.
    Json read_back = reopened.clip_figures();
    EXPECT_EQ(read_back, reopened.clip_figures(true));
    EXPECT_EQ(read_back["revision"], reopened.revision());
    // A start can produce the right figures yet remember the wrong position in the change log. One
    // further change reveals that, because it would be applied twice or missed.
    reopened.connect().run("UPDATE clips SET status='sampled', root='/moved' WHERE rowid=5");
    EXPECT_EQ(reopened.clip_figures(), reopened.clip_figures(true));
    // Every clip's kept path category is the one its path suggests.
    auto db = reopened.connect();
    // IS NOT treats NULL as an ordinary value, so a path without a kept row is counted as well as
    // one with an outdated category. Zero rules out both.
    EXPECT_EQ(db.scalar(UNCATEGORISED).integer(), 0);
  }
}

// The category a clip's path suggests is kept per path and follows the clip: a move, a rebase
// of many paths, and a clip added where another was; the figures and the filters show it.
TEST(StateView, KeptPathCategoriesFollowMovesAndRebases) {
  rwtest::TempDir dir;
  Catalogue catalogue(dir / "data");
  {
    auto db = catalogue.connect();
    insert_clip(db, {.id = clip_id(1), .relative_path = "day1/A001C003_230714.MP4", .root = "/srv"});
    insert_clip(db, {.id = clip_id(2), .relative_path = "day1/holiday.mp4", .root = "/srv"});
    insert_clip(db, {.id = clip_id(3), .relative_path = "day1/photo.jpg", .root = "/srv"});
  }
  // The join goes by path and not by clip id, because categories are kept per path; a clip that
  // moves has to meet the row of its new path.
  auto category_of = [&](int n) {
    return catalogue.connect()
        .scalar("SELECT p.category FROM clips c JOIN path_categories p ON p.path = c.path WHERE c.id=?", clip_id(n))
        .text();
  };
  auto offered = [&] { return filters::facets(catalogue)["category"]; };
  // A category that is absent from the view reads as 0.
  auto counted = [&](const char* category) { return catalogue.state()["categories"].value(category, 0); };
  // The starting point: the camera-style file name and the photo are taken as camera, while
  // holiday.mp4 gives no hint and is unknown.
  EXPECT_EQ(category_of(1), "camera");
  EXPECT_EQ(category_of(2), "unknown");
  EXPECT_EQ(category_of(3), "camera");
  EXPECT_EQ(offered(), Json({"camera", "unknown"}));
  EXPECT_EQ(counted("finished"), 0);

  struct Move {
    const char* name;
    std::string sql;
    std::vector<std::string> expected;  // categories of clips 1-3
  };
  // Each move starts from the result of the one before. Clip 2 follows its folder, from Exports to
  // gfx, while clips 1 and 3 stay camera even in gfx. The last entry puts clip 4 at the Exports
  // path that clip 2 had left, so an old row for that path may meet a new clip.
  const Move moves[] = {
      {"one clip into an exports folder",
       "UPDATE clips SET path='/srv/Exports/holiday.mp4', relative_path='Exports/holiday.mp4', "
       "location='Exports' WHERE id='" + clip_id(2) + "'",
       {"camera", "finished", "camera"}},
      {"every path rebased onto a graphics folder",
       "UPDATE clips SET path='/archive/gfx/' || filename, root='/archive/gfx'",
       {"camera", "other", "camera"}},
      {"the path written as it was: nothing to work out again",
       "UPDATE clips SET path=path, status='error'",
       {"camera", "other", "camera"}},
      {"a clip added at a path another clip left",
       "INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
       "updated) VALUES('" + clip_id(4) + "', '/srv/Exports/holiday.mp4', '/srv', 'Exports/holiday.mp4', "
       "'holiday.mp4', 'Exports', 1, 1, 'f', 1)",
       {"camera", "other", "camera"}},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.name);
    catalogue.connect().run(m.sql);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(category_of(n), m.expected[n - 1]) << n;
    auto db = catalogue.connect();
    EXPECT_EQ(db.scalar(UNCATEGORISED).integer(), 0);
    // Moves change the figures by category and by folder together, so a full recount is compared
    // after each one.
    EXPECT_EQ(catalogue.clip_figures(), catalogue.clip_figures(true));
  }
  // After the last move clips 1 and 3 are camera, clip 2 in gfx is other and clip 4 in Exports is
  // finished. No visible clip is unknown any more, so that value has left the filter.
  EXPECT_EQ(offered(), Json({"camera", "finished", "other"}));
  EXPECT_EQ(counted("other"), 1);
  EXPECT_EQ(counted("finished"), 1);
}

// Figures grouped by a value found in the clips are empty objects, while totals and the fixed
// media kinds are present with zeros, so a reader need not test for them.
TEST(StateView, AnEmptyCatalogueReportsZeros) {
  rwtest::TempDir dir;
  Catalogue catalogue(dir / "data");
  Json state = catalogue.state();
  EXPECT_EQ(state["counts"], Json::object());
  EXPECT_EQ(state["media_counts"], Json::object());
  // Compared as text to fix the key order and to show that seconds is written as 0, neither null
  // nor 0.0.
  EXPECT_EQ(state["totals"].dump(), R"({"total":0,"bytes":0,"favourites":0,"seconds":0})");
  EXPECT_EQ(state["media_totals"]["photo"]["total"], 0);
  EXPECT_EQ(state["job"], Json({{"state", "idle"}}));
}

}  // namespace
}  // namespace reelwright
