// Scan review and visual review on real catalogue files and real full inventories of
// folder trees: pages, rules and choices, groups, the revision-guarded save with its undo,
// retries, exclusions that last through rescans.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "error_of.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/library/visual_review.hpp"
#include "storage_fixtures.hpp"

using namespace reelwright;
using namespace storage_test;
using rwtest::error_of;

namespace {

// Patterns turn a run of digits into one #, lower the case and drop copy marks: "take 12 copy
// 3.mp4" loses " copy 3" and becomes "take #.mp4". Files that differ only in their numbers thus
// share a pattern, which the grouping tests below build on.
TEST(ReviewNames, PatternsAndParentFolders) {
  const std::pair<std::string, std::string> patterns[] = {
      {"C0001.MP4", "c#.mp4"},
      {"DJI_0001 copy.MP4", "dji_#.mp4"},
      {"A001C002_220101_R1AB.mov", "a#c#_#_r#ab.mov"},
      {"Interview (2).MOV", "interview.mov"},
      {"take 12 copy 3.mp4", "take #.mp4"},
      {"noext", "noext"},
  };
  for (const auto& [name, pattern] : patterns) EXPECT_EQ(pattern_for(name), pattern) << name;

  // Both separator styles are split by their own rules, and doubled slashes inside a path stay as
  // written. A root keeps its closing separator: "/" and "D:\" would otherwise stop being valid
  // roots, and a network share is treated the same way.
  const std::pair<std::string, std::string> folders[] = {
      {"/media/card/DCIM/C0001.MP4", "/media/card/DCIM"},
      {"/C0001.MP4", "/"},
      {"/media//card//x.mp4", "/media//card"},
      {"D:\\Trip\\Card 2\\x.mp4", "D:\\Trip\\Card 2"},
      {"D:\\x.mp4", "D:\\"},
      {"\\\\nas\\share\\x.mp4", "\\\\nas\\share\\"},
  };
  for (const auto& [path, folder] : folders) EXPECT_EQ(parent_folder(path), folder) << path;
}

// Items for the grouping: one review row per name in one folder.
struct Rows {
  // The items made below hold pointers into this vector, so it must outlive them and must not grow
  // while they are in use.
  std::vector<ReviewRow> rows;
  // Call this after the last add and after any edit of a row: folder, category, pattern and title
  // are worked out here once and do not follow later changes.
  std::vector<InventoryItem> items() {
    std::vector<InventoryItem> out;
    for (auto& row : rows) {
      InventoryItem item;
      item.row = &row;
      item.folder = parent_folder(row.path);
      // A row without a stored category takes the one that classify derives from its path, so
      // tests may leave it empty.
      item.category = row.media_category.empty() ? classify(row.path).first : row.media_category;
      item.reason = "suggested";
      item.pattern = pattern_for(row.filename);
      // A name without a dot is kept whole, since rfind then gives npos and substr takes
      // everything.
      item.title = row.title.empty() ? std::string(row.filename.substr(0, row.filename.rfind('.'))) : row.title;
      out.push_back(item);
    }
    return out;
  }
  // The returned reference points into the vector and dies when a later add reallocates it; the
  // tests with several rows reserve room first.
  ReviewRow& add(const std::string& folder, const std::string& name, const std::string& category = "") {
    ReviewRow row;
    // Pads the row's index with "a" to 20 characters, so row 12 gets eighteen letters followed by
    // "12". The index keeps the ids distinct.
    row.id = std::string(20 - std::to_string(rows.size()).size(), 'a') + std::to_string(rows.size());
    row.path = folder + "/" + name;
    row.filename = name;
    row.media_category = category;
    row.size = 10;
    rows.push_back(row);
    return rows.back();
  }
};

// Covers how a numbered family is formed, ordered and sampled, and what becomes of files too few
// to form one.
TEST(ReviewGroups, NumberedFilesGroupInNaturalOrderWithSamples) {
  Rows set;
  set.rows.reserve(64);
  set.add("/shoot/A", "C0010.MP4");
  set.add("/shoot/A", "C0002.MP4");
  set.add("/shoot/A", "C0001.MP4");
  set.add("/shoot/B", "C0001.MP4");
  set.add("/shoot/B", "C0002.MP4");
  auto items = set.items();
  Json groups = group_items(items);
  // Five files with the same pattern give two groups, because the folder separates them: three in
  // A and two in B.
  ASSERT_EQ(groups.size(), 2u) << groups.dump();
  EXPECT_EQ(groups[0]["pattern"], "c#.mp4");
  // The rows were added as 10, 2, 1, so indexes 2, 1, 0 are the numeric order 1, 2, 10. A plain
  // text sort of unpadded names would not give this in general, which the larger set below checks.
  EXPECT_EQ(groups[0]["ids"], Json({set.rows[2].id, set.rows[1].id, set.rows[0].id}));
  EXPECT_EQ(groups[0]["samples"], Json({set.rows[2].id, set.rows[1].id, set.rows[0].id}));
  // Three files of 10 bytes, the size that add gives to a row.
  EXPECT_EQ(groups[0]["bytes"], 30);
  EXPECT_EQ(groups[0]["id"].get<std::string>().size(), 20u);
  EXPECT_EQ(groups[1]["pattern"], "Named MP4 videos");  // only two of the family
  EXPECT_EQ(groups[1]["samples"].size(), 2u);

  Rows many;
  many.rows.reserve(64);
  // The numbers have no leading zeros on purpose: as text, take10 would come before take2.
  for (int i = 1; i <= 51; ++i) many.add("/big", "take" + std::to_string(i) + ".mov");
  auto big = many.items();
  Json one = group_items(big);
  ASSERT_EQ(one.size(), 1u);
  const Json& ids = one[0]["ids"];
  EXPECT_EQ(ids[0], many.rows[0].id);
  EXPECT_EQ(ids[50], many.rows[50].id);  // take51 last: numbers, not text, decide
  // Four samples stand for a large group: both ends and two inner ones at the same distance from
  // them, 16 from the start and 50 - 16 = 34.
  EXPECT_EQ(one[0]["samples"], Json({ids[0], ids[16], ids[34], ids[50]}));
  // Unknown numbered videos of one folder are related.
  EXPECT_EQ(big[0].reason, "Related numbered videos in the same folder; included for analysis");

  Rows single;
  single.add("/x", "interview.mov");
  auto lone = single.items();
  // With one file the first and last picks are the same clip, and it is listed once rather than
  // repeated.
  EXPECT_EQ(group_items(lone)[0]["samples"].size(), 1u);
}

// Uses folders with one group apiece, so that a group's title, camera and description can be
// looked up by folder, and checks which items have their reason rewritten.
TEST(ReviewGroups, TitlesCameraDescriptionAndManualReasons) {
  Rows set;
  set.rows.reserve(16);
  set.add("D:\\Trip\\Card 2", "a.mp4");
  set.add("D:\\Trip\\Footage\\Clips", "b.mp4");
  set.add("/media/Trip/video", "c.mp4");
  set.add("/media", "d.mp4");
  // Three numbered files are enough to form a family; they become rows 4, 5 and 6, which the lines
  // below edit.
  for (int i = 1; i <= 3; ++i) set.add("/n", "shot" + std::to_string(i) + ".mp4");
  set.rows[4].camera = "FX3";
  // Two of the three rows name this camera and one names another, so the group is expected to
  // carry A7S although its first file says FX3.
  set.rows[5].camera = "A7S";
  set.rows[6].camera = "A7S";
  // The only title set on a row of this group; the other two items fall back to their file names,
  // and the group takes this one as its description.
  set.rows[5].title = "Harbour at dawn";
  set.rows[6].category_manual = 1;
  set.rows[6].media_category = "unknown";
  // Windows-rule folders keep their separators; the Linux ones use "/".
  for (auto& row : set.rows)
    if (row.path.starts_with("D:")) row.path[row.path.rfind('/')] = '\\';
  // Built only now, because an item copies its folder from the path and would otherwise keep the
  // one from before the separator was changed.
  auto items = set.items();
  Json groups = group_items(items);
  std::map<std::string, Json> by_folder;
  // A second group from the same folder would overwrite the first here, so the lookup relies on
  // one group per folder.
  for (const auto& g : groups) by_folder[g["folder"].get<std::string>()] = g;
  EXPECT_EQ(by_folder["D:\\Trip\\Card 2"]["title"], "Trip / Card 2");
  // The title joins two folder names but passes over "Footage", so the parent shown is Trip. A
  // folder directly under the root, as /media below, has only its own name to show.
  EXPECT_EQ(by_folder["D:\\Trip\\Footage\\Clips"]["title"], "Trip / Clips");
  EXPECT_EQ(by_folder["/media/Trip/video"]["title"], "Trip / video");
  EXPECT_EQ(by_folder["/media"]["title"], "media");
  EXPECT_EQ(by_folder["/n"]["camera"], "A7S");
  EXPECT_EQ(by_folder["/n"]["description"], "Harbour at dawn");
  EXPECT_EQ(items[4].reason, "Related numbered videos in the same folder; included for analysis");
  EXPECT_EQ(items[6].reason, "suggested");  // a manual category keeps its own reason
}

// A catalogue with a full inventory of a small folder tree, stopped for review.
class Review : public ::testing::Test {
 protected:
  // Opens the catalogue on first use and hands out the same one for the rest of the test, so
  // direct SQL and catalogue calls work on the same data.
  Catalogue& cat() {
    if (!catalogue_) catalogue_ = std::make_unique<Catalogue>(dir.path() / "data");
    return *catalogue_;
  }
  // Runs a full inventory with the automatic start off and expects it to stop for review. It can
  // be called again for a rescan. Its ASSERTs leave only this helper, so a test carries on after a
  // failure here.
  void inventory() {
    cat().start_scan(root.string(), 100, nullptr, true, false);
    ASSERT_TRUE(eventually([&] { return !cat().scan_worker_alive(); }, std::chrono::seconds(60)));
    ASSERT_EQ(cat().job_snapshot()["state"], "review") << cat().job_snapshot().dump();
  }
  std::string id_of(const std::string& relative) {
    return cat().connect().scalar("SELECT id FROM clips WHERE path=?", (root / relative).string()).text();
  }
  // The left join keeps clips that have no task yet; their "task" is then null. The clip itself
  // must exist, because the result is dereferenced unchecked.
  Json row(const std::string& relative) {
    auto db = cat().connect();
    auto r = db.one("SELECT c.*, t.state AS task FROM clips c LEFT JOIN scan_tasks t ON t.clip_id=c.id WHERE c.path=?",
                    (root / relative).string());
    Json out = Json::object();
    for (std::size_t i = 0; i < r->size(); ++i) out[r->names()[i]] = (*r)[i].json();
    return out;
  }
  void sql(const std::string& statement) { cat().connect().exec_raw(statement); }
  // Changes only the named fields of the job, under the catalogue's lock, and persists it so that
  // the stored copy agrees with the one in memory.
  void set_job(const Json& values) {
    std::lock_guard guard(cat().lock);
    for (const auto& [k, v] : values.items()) cat().job[k] = v;
    cat().persist_job();
  }
  // The task table of the current job, as if analysis had run: every clip settled as
  // `state`, the job counting them.
  void settle_all(const std::string& state) {
    // Needs an inventory first: the run key is computed from the current job, and the tasks are
    // copied from scan_queue with their sequence numbers.
    Json job = cat().job_snapshot();
    auto db = cat().connect();
    db.run("INSERT OR REPLACE INTO settings(key, value) VALUES('pipeline_run', ?)", pipeline_run_key(job));
    db.run("INSERT INTO scan_tasks(clip_id, seq, state) SELECT clip_id, seq, ? FROM scan_queue", state);
  }
  // Gives null for an id that is not listed, so a wrong id shows up in the caller's check and not
  // here.
  Json item(const Json& inventory, const std::string& id) {
    for (const auto& i : inventory["items"])
      if (i["id"] == id) return i;
    return nullptr;
  }

  // Declared first because root is built from it; the catalogue, declared last, is closed before
  // the directory goes away.
  TempDir dir{"rw-review"};
  fs::path root = dir.path() / "card";
  std::unique_ptr<Catalogue> catalogue_;
};

// Builds 260 camera names, one graphic and one unrecognised name, enough to need a second page, so
// the totals can be told apart from what a single page holds. The sound file must not show up in
// any count.
TEST_F(Review, PagesCountAndFilterTheWholeSet) {
  for (int i = 1; i <= 260; ++i) write_file(root / "DCIM" / ("C" + std::to_string(10000 + i) + ".MP4"), "v");
  write_file(root / "gfx" / "Lower-Thirds.mov", "v");
  write_file(root / "misc" / "holiday.mp4", "v");
  write_file(root / "misc" / "notes.wav", "a");
  inventory();
  // Stands in for a clip analysed earlier: it moves from the files to analyse to the ones already
  // catalogued.
  sql("UPDATE clips SET status='ready' WHERE filename='C10001.MP4'");

  Json page = cat().review_scan(nullptr, "", 250, "all");
  EXPECT_EQ(page["total"], 262);
  EXPECT_EQ(page["matched"], 262);
  // Starting at 250 leaves 262 - 250 = 12 clips, while total, counts and folders still describe
  // the whole set.
  EXPECT_EQ(page["clips"].size(), 12u);
  EXPECT_EQ(page["counts"], Json::parse(R"({"camera":260,"finished":0,"other":1,"unknown":1})"));
  // Graphics are provisional under the defaults: every file is included, one is catalogued.
  EXPECT_EQ(page["to_analyse"], 261);
  // Together with the 261 to analyse this makes up the 262 of the total.
  EXPECT_EQ(page["already_catalogued"], 1);
  EXPECT_EQ(page["folders"], Json::parse("[{\"path\":\"" + (root / "DCIM").string() + "\",\"count\":260},{\"path\":\"" +
                                         (root / "gfx").string() + "\",\"count\":1},{\"path\":\"" +
                                         (root / "misc").string() + "\",\"count\":1}]"));
  Json first = cat().review_scan(nullptr, "", 0, "all")["clips"][0];
  EXPECT_EQ(first["folder"], (root / "DCIM").string());
  EXPECT_EQ(first["reason"], "Recognised camera clip naming pattern");
  EXPECT_EQ(first["selection_reason"], "Included");
  // No duration is known at this stage, and null says so where a zero would look like a measured
  // length.
  EXPECT_EQ(first["duration"], nullptr);

  // The query matches the path and the category label.
  Json motion = cat().review_scan(nullptr, "motion graphics", 0, "all");
  // The words occur nowhere in the path of Lower-Thirds.mov, so the match has to come from the
  // category label.
  ASSERT_EQ(motion["matched"], 1);
  EXPECT_EQ(motion["clips"][0]["selection_reason"], "Included pending visual verification");
  EXPECT_EQ(cat().review_scan(nullptr, "HOLIDAY", 0, "attention")["matched"], 1);  // unknown needs attention
  // Rules handed to the call are used for this answer: with only camera allowed, the graphic and
  // the unrecognised file fall out, which makes two.
  EXPECT_EQ(cat().review_scan(Json{{"categories", {"camera"}}}, "", 0, "excluded")["matched"], 2);
  // A start beyond the last clip is an empty page and not an error, unlike the negative one
  // refused below.
  EXPECT_EQ(cat().review_scan(nullptr, "", 300, "all")["clips"].size(), 0u);

  // The page start has to be a whole number: true and 1.5 are refused and not converted to 1.
  // Likewise the query must be text.
  const std::pair<std::function<void()>, std::string> refusals[] = {
      {[&] { cat().review_scan(nullptr, "", -1, "all"); }, "Invalid review page"},
      {[&] { cat().review_scan(nullptr, "", true, "all"); }, "Invalid review page"},
      {[&] { cat().review_scan(nullptr, "", 1.5, "all"); }, "Invalid review page"},
      {[&] { cat().review_scan(nullptr, 3, 0, "all"); }, "Invalid review page"},
      {[&] { cat().review_scan(nullptr, "", 0, "mine"); }, "Choose a valid inventory view"},
      {[&] { cat().review_scan(Json{{"categories", {"films"}}}); }, "Choose valid video categories"},
  };
  for (const auto& [call, message] : refusals) EXPECT_EQ(error_of(call), message);
}

// Runs on a new catalogue in which no scan has been started, so there is no inventory to page
// through or edit.
TEST_F(Review, ReviewWaitsForTheInventory) {
  EXPECT_EQ(error_of([&] { cat().review_scan(); }), "Finish inventory discovery before reviewing candidates");
  EXPECT_EQ(error_of([&] { cat().visual_inventory(); }), "Finish inventory discovery before reviewing candidates");
}

// Sets up one file for each way that rules, a file choice, an earlier analysis and a known copy
// can meet, then reads the two flags that result. A choice on a file outranks the rules.
TEST_F(Review, ApplyingRulesMarksExcludedFilesAndHidesOnlyUncatalogued) {
  write_file(root / "DCIM" / "C0001.MP4", "v");
  write_file(root / "DCIM" / "C0002.MP4", "v");
  write_file(root / "DCIM" / "C0003.MP4", "v");
  write_file(root / "old" / "C0009.MP4", "v");
  write_file(root / "DCIM" / "C0004.MP4", "copy");
  write_file(root / "keep" / "C0004.MP4", "copy");
  inventory();
  sql("UPDATE clips SET status='ready' WHERE filename='C0002.MP4'");
  std::string kept = id_of("keep/C0004.MP4");
  // Writes the state of a detected copy by hand: the DCIM file points to the one in keep and is
  // hidden.
  sql("UPDATE clips SET duplicate_of='" + kept + "', archived=1 WHERE path LIKE '%DCIM/C0004.MP4'");
  // One choice goes against the folder rule below, the other leaves out a file that no rule
  // matches. Both are made before the rules are applied, which must respect them.
  cat().choose_scan_file(id_of("old/C0009.MP4"), true, nullptr);
  cat().choose_scan_file(id_of("DCIM/C0003.MP4"), false, "finished");

  // The bracket covers C0001 and C0002 but not C0003 or C0004, and the lower-case pattern still
  // matches the upper-case names.
  Json rules = {{"patterns", {"c000[12].mp4"}}, {"folders", {(root / "old").string() + "/"}}};
  Json page = cat().apply_scan_rules(rules);
  EXPECT_EQ(page["rules"]["patterns"], Json({"c000[12].mp4"}));
  // Two digits, scan_excluded and then archived: "10" is left out of the scan but still visible in
  // the library, "01" is hidden without being excluded.
  auto state = [&](const std::string& relative) {
    Json r = row(relative);
    return std::to_string(r["scan_excluded"].get<int>()) + std::to_string(r["archived"].get<int>());
  };
  EXPECT_EQ(state("DCIM/C0001.MP4"), "11");  // excluded and never catalogued: hidden
  EXPECT_EQ(state("DCIM/C0002.MP4"), "10");  // excluded but catalogued: stays visible
  EXPECT_EQ(state("DCIM/C0003.MP4"), "11");  // the file choice excludes it
  EXPECT_EQ(state("old/C0009.MP4"), "00");   // the file choice includes it despite the folder rule
  EXPECT_EQ(state("DCIM/C0004.MP4"), "01");  // a known copy is hidden, its exclusion follows the rules
  EXPECT_EQ(row("DCIM/C0003.MP4")["media_category"], "finished");
  Json job = cat().job_snapshot();
  EXPECT_EQ(job["review_rules"]["folders"], rules["folders"]);
  EXPECT_EQ(job["selection_applied"], true);
  // Rules are also stored per source folder, in the form that validate returns, hence the
  // comparison with that and not with the raw input.
  EXPECT_EQ(cat().connect().scalar("SELECT value FROM settings WHERE key=?", "scan_rules:" + root.string()).parse_json(),
            validate(rules));

  // The query finds both files named C0004, so the loop picks the copy by its full path.
  Json copy, copies = cat().review_scan(nullptr, "C0004", 0, "all");
  for (const auto& c : copies["clips"])
    if (c["path"] == (root / "DCIM" / "C0004.MP4").string()) copy = c;
  EXPECT_EQ(copy["selection_reason"], "Exact content duplicate; retained: " + (root / "keep" / "C0004.MP4").string());
  // Choosing 1 keeps a known duplicate visible.
  cat().choose_scan_file(id_of("DCIM/C0004.MP4"), true, nullptr);
  // The file choice takes effect on the archived flag when the rules are applied again: "01" turns
  // into "00".
  cat().apply_scan_rules(rules);
  EXPECT_EQ(state("DCIM/C0004.MP4"), "00");

  // Refusals change nothing.
  EXPECT_EQ(error_of([&] { cat().apply_scan_rules(Json{{"max_duration", 0}}); }), "Enter a positive duration limit");
  EXPECT_EQ(error_of([&] { cat().apply_scan_rules(nullptr); }), "Invalid scan rules");
  // An inclusion choice is a real boolean or null; the number 1 is not accepted in place of true.
  EXPECT_EQ(error_of([&] { cat().choose_scan_file(id_of("DCIM/C0001.MP4"), 1, nullptr); }), "Invalid file selection");
  EXPECT_EQ(error_of([&] { cat().choose_scan_file(id_of("DCIM/C0001.MP4"), nullptr, "film"); }), "Invalid category");
  EXPECT_EQ(error_of([&] { cat().choose_scan_file("aaaaaaaaaaaaaaaaaaaa", true, nullptr); }), "File is not in this scan");
  // The second argument asks for the automatic variant, which is refused to a caller outside the
  // discovery worker, as this test is.
  EXPECT_EQ(error_of([&] { cat().apply_scan_rules(rules, true); }), "Automatic choices require the discovery worker");
  // Rules can be applied only while the scan is paused for review, so the same rules that worked
  // above are now turned down.
  set_job({{"state", "complete"}});
  EXPECT_EQ(error_of([&] { cat().apply_scan_rules(rules); }), "There is no paused scan to review");
  EXPECT_EQ(state("DCIM/C0001.MP4"), "11");
}

// A category set by hand is stored along with a mark that it is manual, and the change goes into
// the general history, not the review's own undo.
TEST_F(Review, ManualCategoryIsJournalled) {
  write_file(root / "C0001.MP4", "v");
  inventory();
  std::string id = id_of("C0001.MP4");
  EXPECT_EQ(error_of([&] { cat().set_media_category(id, "films"); }), "Choose a video category");
  // Null does not clear a category here, although choose_scan_file accepts it as "no category
  // given".
  EXPECT_EQ(error_of([&] { cat().set_media_category(id, nullptr); }), "Choose a video category");
  EXPECT_EQ(error_of([&] { cat().set_media_category("bbbbbbbbbbbbbbbbbbbb", "camera"); }), "Clip not found");
  cat().set_media_category(id, "finished");
  EXPECT_EQ(row("C0001.MP4")["media_category"], "finished");
  EXPECT_EQ(row("C0001.MP4")["category_manual"], 1);
  Json history = cat().history();
  ASSERT_EQ(history[0]["label"], "Change video category");
  set_job({{"state", "complete"}});
  cat().undo(history[0]["id"]);
  // Undo has to bring back both fields: the empty category from before the change and the cleared
  // manual mark. With the mark left at 1, the empty value would count as the user's choice.
  EXPECT_EQ(row("C0001.MP4")["media_category"], "");
  EXPECT_EQ(row("C0001.MP4")["category_manual"], 0);
}

// Follows one review through its life: a stale save, a good save that puts an excluded clip back
// in the queue, the undo to the exact earlier state, and an undo that comes too late.
TEST_F(Review, SaveIsGuardedByTheRevisionAndUndoRestoresEverything) {
  write_file(root / "DCIM" / "C0001.MP4", "v");
  write_file(root / "DCIM" / "C0002.MP4", "v");
  write_file(root / "gfx" / "intro.mov", "v");
  inventory();
  // A finished scan: the graphic was left out by analysis, the rest analysed.
  settle_all("done");
  std::string graphic = id_of("gfx/intro.mov");
  sql("UPDATE clips SET status='ready'");
  // The graphic looks as analysis leaves an excluded clip: sampled, hidden, and with a skipped
  // task.
  sql("UPDATE clips SET status='sampled', media_category='other', scan_excluded=1, archived=1 WHERE id='" + graphic +
      "'");
  sql("UPDATE scan_tasks SET state='skipped' WHERE clip_id='" + graphic + "'");
  // The figures agree with the tasks: index 3 is 2 done plus 1 skipped. The save below adjusts
  // them, so they must start out consistent.
  set_job({{"state", "complete"}, {"index", 3}, {"done", 2}, {"skipped", 1}, {"finished", 1.5}});

  Json inventory = cat().visual_inventory();
  EXPECT_TRUE(inventory["editable"].get<bool>());
  EXPECT_EQ(item(inventory, graphic)["selection_reason"], "Category excluded");
  // Kept for the whole test: it is the revision a valid save must name, and the one that undo has
  // to lead back to.
  const std::string stamp = inventory["revision"];
  // "other" is missing, so the rules alone keep the graphic out and only the file choice in the
  // save can bring it back.
  Json rules = {{"categories", {"camera", "finished", "unknown"}}};

  // A stale draft changes nothing.
  Json stale = {{"revision", std::string(64, '0')}, {"rules", rules},
                {"choices", {{{"id", graphic}, {"include", true}, {"category", nullptr}}}}};
  EXPECT_EQ(error_of([&] { cat().save_visual_review(stale); }),
            "This inventory changed. Reload the review before saving; your draft has not been applied.");
  EXPECT_EQ(cat().visual_inventory()["revision"], stamp);

  // Taken just before the save as the reference for the fields that undo must restore.
  Json before_job = cat().job_snapshot();
  Json saved = cat().save_visual_review({{"revision", stamp}, {"rules", rules},
                                          {"choices", {{{"id", graphic}, {"include", true}, {"category", nullptr}}}}});
  // One choice was saved and one clip went back to the queue. The two counts are separate, since a
  // choice need not requeue anything.
  EXPECT_EQ(saved, Json::parse(R"({"saved":1,"requeued":1})"));
  EXPECT_EQ(row("gfx/intro.mov")["archived"], 0);
  EXPECT_EQ(row("gfx/intro.mov")["scan_excluded"], 0);
  EXPECT_EQ(row("gfx/intro.mov")["task"], "queued");
  Json job = cat().job_snapshot();
  EXPECT_EQ(job["state"], "paused");
  EXPECT_EQ(job["message"], "Your review added clips to the queue. Resume when ready.");
  // One clip is no longer settled: index drops from 3 to 2 and skipped from 1 to 0, while the 2
  // done stay.
  EXPECT_EQ(job["index"], 2);
  EXPECT_EQ(job["skipped"], 0);
  // The end time is removed, not set to null, because the job has work to do again.
  EXPECT_FALSE(job.contains("finished"));
  // Memory and database must hold the same job, or a restart would resume from different figures.
  EXPECT_EQ(cat().connect().scalar("SELECT value FROM settings WHERE key='job'").parse_json(), job);

  // The save answered for the old stamp; a second save against it is refused.
  EXPECT_EQ(error_of([&] { cat().save_visual_review({{"revision", stamp}, {"rules", rules}}); }),
            "This inventory changed. Reload the review before saving; your draft has not been applied.");

  cat().undo_visual_review();
  EXPECT_EQ(row("gfx/intro.mov")["archived"], 1);
  EXPECT_EQ(row("gfx/intro.mov")["scan_excluded"], 1);
  // Back to null, meaning no choice; a 0 would be an explicit decision to leave the file out.
  EXPECT_EQ(row("gfx/intro.mov")["scan_choice"], nullptr);
  EXPECT_EQ(row("gfx/intro.mov")["task"], "skipped");
  Json restored = cat().job_snapshot();
  for (const char* key : {"state", "index", "skipped", "finished", "message"}) EXPECT_EQ(restored[key], before_job[key]) << key;
  // The revision is the same as before the save, so a draft loaded back then matches again.
  EXPECT_EQ(cat().visual_inventory()["revision"], stamp);
  // An undo uses up its checkpoint, so a second one finds nothing to restore.
  EXPECT_EQ(error_of([&] { cat().undo_visual_review(); }), "There is no saved review to undo");

  // A save followed by progress of the scan cannot be undone.
  inventory = cat().visual_inventory();
  cat().save_visual_review({{"revision", inventory["revision"]}, {"rules", rules},
                            {"choices", {{{"id", graphic}, {"include", true}, {"category", "camera"}}}}});
  EXPECT_EQ(row("gfx/intro.mov")["media_category"], "camera");
  EXPECT_EQ(row("gfx/intro.mov")["category_manual"], 1);
  // Acts as the worker finishing the requeued clip. Restoring the checkpoint now would throw away
  // that result, so the undo is refused.
  sql("UPDATE scan_tasks SET state='done' WHERE clip_id='" + graphic + "'");
  sql("UPDATE clips SET status='ready' WHERE id='" + graphic + "'");
  EXPECT_EQ(error_of([&] { cat().undo_visual_review(); }), "The scan changed after this save; it cannot be undone safely");
}

// Checks the shape of the choices in a save: a bad entry is refused with the earlier choice left
// in place, and a null inclusion removes that choice.
TEST_F(Review, ChoicesOfASaveAndTheirRefusals) {
  write_file(root / "C0001.MP4", "v");
  write_file(root / "C0002.MP4", "v");
  inventory();
  std::string a = id_of("C0001.MP4"), b = id_of("C0002.MP4");
  cat().choose_scan_file(a, false, nullptr);
  // Read after the choice above, so that the refusals below fail for their own reasons and not
  // because the revision is out of date.
  Json stamp = cat().visual_inventory()["revision"];
  Json rules = Json::object();
  // Gives the error text, or an empty string when the save went through. Repeated use of one stamp
  // works as long as the saves are refused.
  auto save = [&](const Json& choices) {
    return error_of([&] { cat().save_visual_review({{"revision", stamp}, {"rules", rules}, {"choices", choices}}); });
  };
  auto entry = [](const std::string& id, Json include, Json category) {
    return Json{{"id", id}, {"include", include}, {"category", category}};
  };
  // An entry needs all three fields, even when they are null, and an id may appear once, even if
  // its entries differ. The first case has no category and the second names the same file twice.
  const std::pair<Json, std::string> refusals[] = {
      {"all", "Invalid batch selection"},
      {Json::array({Json{{"id", a}, {"include", nullptr}}}), "Invalid or repeated file selection"},
      {Json::array({entry(a, nullptr, nullptr), entry(a, true, nullptr)}), "Invalid or repeated file selection"},
      {Json::array({Json{{"id", 5}, {"include", nullptr}, {"category", nullptr}}}), "Invalid or repeated file selection"},
      {Json::array({entry(a, 1, nullptr)}), "Invalid inclusion choice"},
      {Json::array({entry(a, nullptr, "film")}), "Invalid category"},
      {Json::array({entry("cccccccccccccccccccc", true, nullptr)}), "A selected file is not in this scan"},
  };
  for (const auto& [choices, message] : refusals) EXPECT_EQ(save(choices), message) << choices.dump();
  // The rules must be sent with a save, while the choices may be left out, as other saves in this
  // file do.
  EXPECT_EQ(error_of([&] { cat().save_visual_review({{"revision", stamp}}); }), "Invalid scan rules");
  EXPECT_EQ(row("C0001.MP4")["scan_choice"], 0);  // nothing was written

  // A null include clears an earlier file choice.
  EXPECT_EQ(save(Json::array({entry(a, nullptr, nullptr), entry(b, false, nullptr)})), "");
  EXPECT_EQ(row("C0001.MP4")["scan_choice"], nullptr);
  // With the choice cleared the rules decide again, and empty rules do not exclude this file.
  EXPECT_EQ(row("C0001.MP4")["scan_excluded"], 0);
  EXPECT_EQ(row("C0002.MP4")["scan_choice"], 0);
  EXPECT_EQ(row("C0002.MP4")["archived"], 1);

  set_job({{"state", "discovering"}});
  // The stamp dates from before the successful save above, yet the answer is about the running
  // scan and not about the revision.
  EXPECT_EQ(error_of([&] { cat().save_visual_review({{"revision", stamp}, {"rules", rules}}); }),
            "Pause and wait for the scan before saving choices");
}

// Four clips cover the outcomes of a retry: queued, already queued, not failed, and failed but
// left out by the user.
TEST_F(Review, RetriesQueueOnlyEligibleFailedClips) {
  write_file(root / "C0001.MP4", "v");  // failed: retried
  write_file(root / "C0002.MP4", "v");  // failed, already queued again
  write_file(root / "C0003.MP4", "v");  // ready
  write_file(root / "C0004.MP4", "v");  // failed, then left out by the user
  inventory();
  settle_all("done");
  sql("UPDATE clips SET status='error', error='boom' WHERE filename IN ('C0001.MP4', 'C0002.MP4', 'C0004.MP4')");
  sql("UPDATE clips SET status='ready' WHERE filename='C0003.MP4'");
  sql("UPDATE clips SET scan_choice=0, scan_excluded=1, archived=1 WHERE filename='C0004.MP4'");
  sql("UPDATE scan_tasks SET state='error' WHERE clip_id IN (SELECT id FROM clips WHERE status='error')");
  // Has to follow the statement above, which marks the tasks of all failed clips as "error" and
  // would overwrite this one.
  sql("UPDATE scan_tasks SET state='queued' WHERE clip_id=(SELECT id FROM clips WHERE filename='C0002.MP4')");
  // Index 4 is 3 errors plus 1 done, the starting point for the arithmetic checked after the
  // retry.
  set_job({{"state", "complete"}, {"index", 4}, {"errors", 3}, {"done", 1}, {"finished", 2.0}});
  Json inventory = cat().visual_inventory();
  // An undo checkpoint that the retry replaces.
  cat().save_visual_review({{"revision", inventory["revision"]}, {"rules", Json::object()}});
  // Loaded again after the save, so that the retry below names the current revision.
  inventory = cat().visual_inventory();
  EXPECT_TRUE(item(inventory, id_of("C0002.MP4"))["retry_pending"].get<bool>());
  // The status is still "error", but the user's exclusion takes precedence over the failure.
  EXPECT_FALSE(item(inventory, id_of("C0004.MP4"))["retry_eligible"].get<bool>());

  Json ids = {id_of("C0001.MP4"), id_of("C0002.MP4"), id_of("C0003.MP4"), id_of("C0004.MP4")};
  // The first two bodies carry no revision and still get the message about the clips, so the list
  // is checked first. An unknown id is reported only once the revision matches.
  const std::pair<Json, std::string> refusals[] = {
      {Json{{"ids", Json::array()}}, "Choose distinct failed clips to retry"},
      {Json{{"ids", {ids[0], ids[0]}}}, "Choose distinct failed clips to retry"},
      {Json{{"ids", {ids[0]}}, {"revision", "old"}}, "This inventory changed. Reload the review before queueing retries."},
      {Json{{"ids", {"dddddddddddddddddddd"}}, {"revision", inventory["revision"]}}, "A selected file is not in this scan"},
  };
  for (const auto& [body, message] : refusals) EXPECT_EQ(error_of([&] { cat().queue_review_retries(body); }), message);

  Json answer = cat().queue_review_retries({{"ids", ids}, {"revision", inventory["revision"]}});
  // C0001 is queued, C0002 was waiting already, and C0003 (ready) and C0004 (left out) are not
  // eligible. Ineligible ids are counted and do not make the request fail.
  EXPECT_EQ(answer, Json::parse(R"({"queued":1,"already_queued":1,"not_eligible":2})"));
  EXPECT_EQ(row("C0001.MP4")["task"], "queued");
  EXPECT_EQ(row("C0004.MP4")["task"], "error");
  Json job = cat().job_snapshot();
  EXPECT_EQ(job["state"], "paused");
  // Only the newly queued clip is taken off: index goes from 4 to 3 and errors from 3 to 2. C0002
  // was waiting before and changes nothing.
  EXPECT_EQ(job["index"], 3);
  EXPECT_EQ(job["errors"], 2);
  EXPECT_EQ(job["message"], "1 failed clips queued for retry. Resume when ready.");
  EXPECT_EQ(error_of([&] { cat().undo_visual_review(); }), "There is no saved review to undo");

  // Resuming with retry goes through the same eligible items; nothing is left to queue.
  EXPECT_EQ(error_of([&] { cat().resume(true); }), "There are no eligible failed clips to queue in this scan.");
}

// Ties an exclusion to the version of the file: it survives a rescan of the same content but not a
// change of that content.
TEST_F(Review, ExclusionsLastThroughRescansUntilTheFileChanges) {
  write_file(root / "C0001.MP4", "v");
  write_file(root / "gfx" / "Logo animation.mov", "v");
  inventory();
  // Only camera clips are allowed, which leaves out the graphic but keeps C0001.
  cat().apply_scan_rules(Json{{"categories", {"camera"}}});
  ASSERT_EQ(row("gfx/Logo animation.mov")["archived"], 1);
  // Closes the paused review so that the next inventory is a scan of its own and not a
  // continuation.
  cat().end_scan();

  // A plain rescan of the same folder: the left-out file stays hidden and excluded.
  inventory();
  Json again = row("gfx/Logo animation.mov");
  EXPECT_EQ(again["archived"], 1);
  EXPECT_EQ(again["scan_excluded"], 1);
  EXPECT_EQ(row("C0001.MP4")["archived"], 0);
  Json listed = cat().visual_inventory();
  EXPECT_FALSE(item(listed, again["id"])["included"].get<bool>());
  // The rules are not applied again after the rescan, so the exclusion and its reason were carried
  // over.
  EXPECT_EQ(item(listed, again["id"])["selection_reason"], "Category excluded");
  cat().end_scan();

  // Once the file changes it is a new version and is judged afresh.
  write_file(root / "gfx" / "Logo animation.mov", "a new cut");
  // The file grew from 1 to 9 bytes, so this scan sees a different version and the old exclusion
  // no longer holds.
  inventory();
  EXPECT_EQ(row("gfx/Logo animation.mov")["archived"], 0);
  EXPECT_EQ(row("gfx/Logo animation.mov")["scan_excluded"], 0);
}

// The counterpart to the inventories that stop on request: here the automatic start is on, and a
// single doubtful file is enough to hold the whole scan at review.
TEST_F(Review, AutomaticStartWaitsForDecisions) {
  write_file(root / "DCIM" / "C0001.MP4", "v");
  write_file(root / "misc" / "holiday.mp4", "v");
  write_file(root / "gfx" / "Lower-Thirds.mov", "v");
  // Called directly because the inventory helper turns the automatic start off.
  cat().start_scan(root.string(), 100, nullptr, true, true);
  ASSERT_TRUE(eventually([&] { return !cat().scan_worker_alive(); }, std::chrono::seconds(60)));
  Json job = cat().job_snapshot();
  // The graphic is "other" by its name only: the user decides.
  EXPECT_EQ(job["state"], "review");
  // Only the graphic counts. The unrecognised holiday.mp4 is listed in the attention view but does
  // not hold up the start.
  EXPECT_EQ(job["review_attention"], 1);
  // The field is missing altogether, since no rules have been applied on the user's behalf.
  EXPECT_FALSE(job.contains("selection_applied"));
}

// Checks thumbnail requests without decoding anything: the source is plain text, so a call that
// got as far as reading pictures from it would fail differently.
TEST_F(Review, ReviewThumbnailsNeedAClipOfTheScan) {
  write_file(root / "C0001.MP4", "not a video");
  inventory();
  std::string id = id_of("C0001.MP4");
  sql("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
      "source_key, updated) VALUES('ffffffffffffffffffff', '" + (root / "IMG_0001.JPG").string() +
      "', '/', 'IMG_0001.JPG', 'IMG_0001.JPG', 'card', 1, 1, 'ff', 'ff', 1)");
  // Being in the scan depends on this queue entry; the clip row alone would not be enough for the
  // photo to be found.
  sql("INSERT INTO scan_queue(clip_id) VALUES('ffffffffffffffffffff')");
  EXPECT_EQ(error_of([&] { cat().review_frame(id, 5); }), "Invalid frame");
  // As with the page start, a boolean is not taken as the number 1.
  EXPECT_EQ(error_of([&] { cat().review_frame(id, true); }), "Invalid frame");
  EXPECT_EQ(error_of([&] { cat().review_frame("eeeeeeeeeeeeeeeeeeee", 1); }), "File is not in this scan");
  // Without the third argument no extraction is asked for, so a path comes back even though the
  // source is not a video.
  EXPECT_EQ(cat().review_frame(id, 3).filename(), "frame-3.jpg");
  // The photos of a scan have only their one frame, and archived clips still belong to it.
  sql("UPDATE clips SET archived=1");
  // Frame 3 was asked for, but a photo answers with frame-2 whatever valid number is given.
  EXPECT_EQ(cat().review_frame("ffffffffffffffffffff", 3).filename(), "frame-2.jpg");

  {
    // Held here while another thread asks for a frame, which is how a competing request looks. The
    // request must give up at once: if it waited for the lock, the join inside this block would
    // not return.
    std::lock_guard busy(cat()._review_frames_lock);
    std::string other;
    std::thread([&] { other = error_of([&] { cat().review_frame(id, 1, true); }); }).join();
    EXPECT_EQ(other, "Another thumbnail is loading. Try again shortly.");
  }
  // The new text is longer than what the inventory recorded. The message shows that the source is
  // compared with that record before its content is decoded.
  write_file(root / "C0001.MP4", "changed since the inventory");
  EXPECT_EQ(error_of([&] { cat().review_frame(id, 1, true); }), "Source changed. Rescan to refresh the preview.");
}

}  // namespace
