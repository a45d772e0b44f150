// Folder LUT rules on a real catalogue: resolving the effective LUT of clips, folder keys by
// mount, the folder view, journalled rule changes and their refusals, rules following a
// merged or rebased source, and with real ffmpeg the comparison image and grading a cached
// preview of a clip whose drive is gone.

#include "reelwright/library/folder_luts.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include "clip_rows.hpp"
#include "error_of.hpp"
#include "footage.hpp"
#include "harness.hpp"
#include "platform/process.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/storage/media.hpp"

namespace reelwright {
namespace {

namespace fs = std::filesystem;
using rwtest::clip_id;
using rwtest::error_of;
using rwtest::insert_clip;
using rwtest::TempDir;

// Source ids here are 32 characters long. The refusal table further down relies on it: the short
// "card" gets a different error from DISK, which has the right form but is not registered there.
const std::string CARD(32, 'c');
const std::string DISK(32, 'd');

// The average colour of the first picture of an image or video, as r, g, b.
std::array<int, 3> colour_of(const fs::path& file) {
  // Scaling the picture to one pixel lets ffmpeg do the averaging, and raw rgb24 output is then
  // exactly three bytes.
  auto r = platform::run_process({testing::MediaWorkspace::system_tool("ffmpeg").string(), "-v", "error", "-i",
                                  file.string(), "-frames:v", "1", "-vf", "scale=1:1", "-f", "rawvideo", "-pix_fmt",
                                  "rgb24", "-"},
                                 std::chrono::seconds(30));
  EXPECT_EQ(r.out.size(), 3u) << r.err;
  // EXPECT does not stop the function, so this return keeps the indexing below within the output.
  // The -1 in blue then fails the callers' "greater than 200" checks.
  if (r.out.size() != 3) return {-1, -1, -1};
  // char may be signed, in which case a level of 200 would come out as -56 without the cast.
  return {static_cast<unsigned char>(r.out[0]), static_cast<unsigned char>(r.out[1]),
          static_cast<unsigned char>(r.out[2])};
}

class FolderLuts : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue.set_builtin_lut_folder(fs::path(REELWRIGHT_TEST_SOURCE_DIR) / "packaging" / "preview-luts");
    // The ids are kept because rules, clips and graded file names all refer to a LUT by id. The
    // media tests use blue, whose effect shows in one averaged pixel as little red and much blue.
    red = catalogue.upload_lut("Red", testing::constant_cube_lut(1, 0, 0))["id"];
    green = catalogue.upload_lut("Green", testing::constant_cube_lut(0, 1, 0))["id"];
    blue = catalogue.upload_lut("Blue", testing::constant_cube_lut(0, 0, 1))["id"];
  }
  // The mount matters beyond display: its form decides whether folder names under this source
  // ignore case.
  void source(const std::string& id, const std::string& mount, const std::string& name = "CARD") {
    catalogue.connect().run("INSERT INTO storage_sources(id, name, mount, first_seen) VALUES(?, ?, ?, 1)", id, name,
                            mount);
  }
  // A clip registered under `source_id` at `relative` (volume-relative path).
  void clip(int n, const std::string& source_id, const std::string& relative, int archived = 0) {
    // A clip needs two rows: one in clips, and one in storage_files that ties it to a source and a
    // folder. Rules match on the second, so a clip without it would belong to no source.
    auto db = catalogue.connect();
    insert_clip(db, {.id = clip_id(n), .relative_path = relative, .archived = archived});
    db.run("UPDATE clips SET media_category='camera' WHERE id=?", clip_id(n));  // browsed by default
    // The parent is everything before the last slash: "Day1/Cam/b.mp4" gives "Day1/Cam", and
    // "top.mp4" gives "", the top of the source.
    auto slash = relative.rfind('/');
    db.run("INSERT INTO storage_files(clip_id, source_id, relative_path, parent) VALUES(?, ?, ?, ?)", clip_id(n),
           source_id, relative, slash == std::string::npos ? "" : relative.substr(0, slash));
  }
  // Effective LUT, where it comes from and the rule's folder, as the clip lookup sees them.
  Json effective(int n) {
    Json c = catalogue.clip(clip_id(n));
    // Three empty strings mean that nothing applies. An empty LUT with source "clip" is different:
    // the clip itself chose to have none, and folder rules must respect that.
    return Json{c["preview_lut"], c["preview_lut_source"], c["preview_lut_folder"]};
  }
  std::int64_t journal_size() { return catalogue.connect().scalar("SELECT count(*) FROM history").integer(); }

  // Must stay above catalogue: members are initialised in declaration order, and the catalogue's
  // path is built from dir.
  TempDir dir;
  Catalogue catalogue{dir / "data"};
  std::string red, green, blue;
};

TEST(FolderKeys, KeysFollowTheMountAndBadFoldersAreRefused) {
  struct Case {
    Json folder;
    const char* mount;
    // Trailing and doubled slashes are dropped. Drive letters and network shares fold case, beyond
    // ASCII too, so "Ärger" becomes "ärger". The last mount only ends in "E:"; it is a Linux path,
    // so its folder keeps its case.
    const char* key;
  } cases[] = {{"", "/media/card", ""},
               {"Day1/Cam/", "/media/card", "Day1/Cam"},
               {"Day1//Cam", "/media/card", "Day1/Cam"},
               {"DAY1/Cam", "E:\\", "day1/cam"},
               {"Ärger/Cam", "\\\\nas\\footage", "ärger/cam"},
               {"DAY1", "/run/media/E:", "DAY1"}};
  for (const auto& c : cases) EXPECT_EQ(folder_luts::folder_key(c.folder, c.mount), c.key) << c.folder;
  // A folder with dot segments is refused, not normalised, even where "Day1/../x" would stay
  // inside the source. Absolute paths, backslashes, 4001 characters and values that are not
  // strings all get the same message.
  for (const Json& bad : {Json(".."), Json("Day1/../x"), Json("./Day1"), Json("Day1\\Cam"), Json("/media/card/Day1"),
                          Json(std::string(4001, 'a')), Json(7), Json(nullptr)})
    EXPECT_EQ(error_of([&] { folder_luts::folder_key(bad, "/media/card"); }), "Choose a folder from this source")
        << bad;

  // The arguments are the folder, the rule's folder and whether subfolders count, which they do by
  // default. An empty rule folder covers the whole source. Matching respects folder boundaries, so
  // "Day1" does not cover "Day10", and a rule never covers the folder above it.
  EXPECT_TRUE(folder_luts::contains("Day1", "Day1", false));
  EXPECT_FALSE(folder_luts::contains("Day1/Cam", "Day1", false));
  EXPECT_TRUE(folder_luts::contains("Day1/Cam", "Day1"));
  EXPECT_TRUE(folder_luts::contains("Day1", ""));
  EXPECT_FALSE(folder_luts::contains("Day10", "Day1"));
  EXPECT_FALSE(folder_luts::contains("", "Day1"));
}

// A whole-source rule (red, with subfolders) and one on Day1 alone (green).
TEST_F(FolderLuts, DeepestCoveringRuleDecidesUnlessTheClipHasItsOwnChoice) {
  source(CARD, "/media/card");
  source(DISK, "/media/disk", "DISK");
  clip(1, CARD, "Day1/a.mp4");
  clip(2, CARD, "Day1/Cam/b.mp4");
  clip(3, CARD, "Day1/c.mp4");
  clip(4, CARD, "Day1/d.mp4");
  clip(5, CARD, "Day1/e.jpg");
  clip(6, DISK, "Day1/f.mp4");
  clip(7, CARD, "top.mp4");
  catalogue.set_lut(clip_id(3), blue);
  // An empty string is a choice of "no LUT" and shields the clip from folder rules; null, used
  // near the end of this test, withdraws the clip's choice.
  catalogue.set_lut(clip_id(4), "");
  catalogue.set_folder_lut(CARD, "", red, true);
  catalogue.set_folder_lut(CARD, "Day1", green, false);

  struct Case {
    int clip;
    // Clip 2 is in Day1/Cam: the Day1 rule is deeper but excludes subfolders, so red from the
    // whole-source rule applies. Clip 5 is a photo and gets nothing. Clip 6 has the same folder
    // name on another source, which the card's rules do not reach.
    Json expected;
  } cases[] = {{1, {green, "folder", "Day1"}}, {2, {red, "folder", ""}}, {3, {blue, "clip", ""}},
               {4, {"", "clip", ""}},          {5, {"", "", ""}},          {6, {"", "", ""}},
               {7, {red, "folder", ""}}};
  for (const auto& c : cases) EXPECT_EQ(effective(c.clip), c.expected) << c.clip;

  // Browse pages resolve through the storage decoration; the detail view resolves a looked-up
  // clip again and must keep the clip's own choice apart from the rule's.
  BrowseQuery q;
  // Large enough to bring all seven clips back on one page.
  q.page_size = 60;
  std::map<std::string, Json> page;
  // Held in a named variable because the loop takes a reference into it; iterating over a member
  // of a temporary would leave that reference dangling.
  Json browsed = catalogue.browse(q);
  for (const Json& c : browsed["clips"]) page[c["id"]] = c;
  EXPECT_EQ(page.size(), 7u);
  for (const auto& c : cases) {
    const Json& view = page.at(clip_id(c.clip));
    EXPECT_EQ((Json{view["preview_lut"], view["preview_lut_source"], view["preview_lut_folder"]}), c.expected) << c.clip;
  }
  Json detail = catalogue.decorate_storage(Json::array({public_clip(catalogue.clip(clip_id(1)))}))[0];
  EXPECT_EQ(detail["preview_lut"], green);
  // The LUT comes from a rule, so the clip's own choice stays empty and manual is false. Clip 4
  // below is the opposite case: no LUT, yet manual is true because that was chosen.
  EXPECT_EQ(detail["preview_lut_override"], "");
  EXPECT_EQ(detail["preview_lut_manual"], false);
  detail = catalogue.decorate_storage(Json::array({public_clip(catalogue.clip(clip_id(4)))}))[0];
  EXPECT_EQ((Json{detail["preview_lut"], detail["preview_lut_source"], detail["preview_lut_manual"]}),
            (Json{"", "clip", true}));

  // The preview is named by the effective LUT; handing a clip back gives it to the rules.
  EXPECT_EQ(catalogue.preview_path(catalogue.clip(clip_id(1))).filename(), "preview-" + green + ".mp4");
  catalogue.set_lut(clip_id(3), nullptr);
  EXPECT_EQ(effective(3), (Json{green, "folder", "Day1"}));
}

TEST_F(FolderLuts, DriveLetterAndShareSourcesIgnoreCaseOthersDoNot) {
  source(CARD, "E:\\");
  source(DISK, "/media/disk", "DISK");
  clip(1, CARD, "day1/a.mp4");
  clip(2, DISK, "day1/b.mp4");
  clip(3, DISK, "DAY1/c.mp4");
  // The drive-letter mount folds "DAY1" to "day1", which is both the key stored and the folder of
  // clip 1, so the rule finds it.
  Json view = catalogue.set_folder_lut(CARD, "DAY1", red, true);
  EXPECT_EQ(view["folder"], "day1");
  EXPECT_EQ(view["count"], 1);
  EXPECT_EQ(effective(1), (Json{red, "folder", "day1"}));

  // On /media/disk the same spelling is matched exactly: it reaches clip 3 in DAY1 and leaves clip
  // 2 in day1 alone.
  catalogue.set_folder_lut(DISK, "DAY1", green, true);
  EXPECT_EQ(effective(2), (Json{"", "", ""}));
  EXPECT_EQ(effective(3), (Json{green, "folder", "DAY1"}));
}

TEST_F(FolderLuts, FolderViewCountsWhatTheRuleDecides) {
  source(CARD, "/media/card");
  clip(1, CARD, "top.mp4");
  clip(2, CARD, "Day1/b.mp4");
  clip(3, CARD, "Day1/Cam/c.mp4");
  clip(4, CARD, "Day1/d.jpg");
  clip(5, CARD, "Day1/Cam/gone.mp4", 1);
  clip(6, CARD, "Day1/Cam/e.mp4");
  catalogue.set_lut(clip_id(2), blue);
  catalogue.set_folder_lut(CARD, "Day1/Cam", green, true);
  // Only clip 6 has a saved middle still, so it is the comparison sample.
  for (int n : {3, 6})
    catalogue.connect().run("UPDATE clips SET frame_times='[1,2,3,4,5]' WHERE id=?", clip_id(n));
  fs::path cache = catalogue.cache(catalogue.clip(clip_id(6)));
  fs::create_directories(cache);
  std::ofstream(cache / "frame-2.jpg") << "jpeg";

  Json whole = catalogue.folder_lut_info(CARD);
  EXPECT_EQ(whole["name"], "CARD");
  EXPECT_EQ(whole["folder"], "");
  EXPECT_EQ(whole["rule"], nullptr);
  // Counted are clips 1, 2, 3 and 6, since the photo and the archived clip are left out. Clip 2
  // has its own choice, and 3 and 6 fall under the deeper Day1/Cam rule, so a whole-source rule
  // would decide 4 - 1 - 2 = 1 clip.
  EXPECT_EQ((Json{whole["count"], whole["overrides"], whole["nested"], whole["affected"]}), (Json{4, 1, 2, 1}));
  // Clip 6 serves as the sample even though the nested rule decides its LUT.
  EXPECT_EQ(whole["sample"], clip_id(6));
  EXPECT_FALSE(whole["luts"].empty());

  Json cam = catalogue.folder_lut_info(CARD, "Day1/Cam");
  EXPECT_EQ(cam["name"], "Cam");
  EXPECT_EQ(cam["rule"]["lut"], green);
  EXPECT_EQ(cam["rule"]["recursive"], true);
  // Seen from Day1/Cam itself, its own rule is not nested, so clips 3 and 6 both count as
  // affected.
  EXPECT_EQ((Json{cam["count"], cam["overrides"], cam["nested"], cam["affected"]}), (Json{2, 0, 0, 2}));

  // Only the folder itself: clip 2 (own choice); the photo never counts.
  Json day = catalogue.folder_lut_info(CARD, "Day1", false);
  EXPECT_EQ((Json{day["count"], day["overrides"], day["affected"], day["sample"]}), (Json{1, 1, 0, ""}));
}

TEST_F(FolderLuts, RuleChangesAreJournalledOnlyWhenSomethingChangesAndCanBeUndone) {
  source(CARD, "/media/card");
  clip(1, CARD, "Day1/a.mp4");
  Json view = catalogue.set_folder_lut(CARD, "Day1", red, true);
  ASSERT_TRUE(view["history_id"].is_number());
  EXPECT_EQ(view["affected"], 1);
  EXPECT_EQ(catalogue.history()[0]["label"], "Apply folder preview LUT");
  // Repeating the same rule changes nothing, so there is no journal entry and the id is null.
  // Changing only the subfolder flag, as in the next call, does count as a change.
  EXPECT_EQ(catalogue.set_folder_lut(CARD, "Day1", red, true)["history_id"], nullptr);
  Json changed = catalogue.set_folder_lut(CARD, "Day1", red, false);
  EXPECT_TRUE(changed["history_id"].is_number());
  EXPECT_EQ(changed["rule"]["recursive"], false);

  // An empty LUT removes the folder's rule. The rule stored at this point has recursive false, and
  // the true passed here does not stop it from being removed.
  Json removed = catalogue.set_folder_lut(CARD, "Day1", "", true);
  EXPECT_TRUE(removed["history_id"].is_number());
  EXPECT_EQ(removed["rule"], nullptr);
  EXPECT_EQ(catalogue.history()[0]["label"], "Remove folder preview LUT");
  EXPECT_EQ(catalogue.set_folder_lut(CARD, "Day1", "", true)["history_id"], nullptr);
  EXPECT_EQ(effective(1), (Json{"", "", ""}));

  // Undo brings back the rule as it stood just before the removal, so recursive is false, from the
  // second change, and not true as first set or as passed to the removing call.
  catalogue.undo(removed["history_id"]);
  EXPECT_EQ(effective(1), (Json{red, "folder", "Day1"}));
  EXPECT_EQ(catalogue.folder_lut_info(CARD, "Day1")["rule"]["recursive"], false);
}

TEST_F(FolderLuts, RefusedRuleChangesChangeNothing) {
  source(CARD, "/media/card");
  clip(1, CARD, "Day1/a.mp4");
  clip(2, CARD, "Photos/b.jpg");
  clip(3, CARD, "Old/c.mp4", 1);
  // The fields are Json so that rows can carry wrong types, such as "yes" for the flag or 5 for
  // the LUT. The folder "Old" holds only an archived clip and "Photos" only a photo, so both are
  // refused as having no video.
  struct Case {
    Json source, folder, lut, recursive;
    const char* error;
  } cases[] = {
      {"card", "Day1", red, true, "Choose a folder from your library"},
      {CARD, "Day1", red, "yes", "Choose whether to include subfolders"},
      {DISK, "Day1", red, true, "This source is no longer in your library"},
      {CARD, "../Day1", red, true, "Choose a folder from this source"},
      {CARD, "/media/card/Day1", red, true, "Choose a folder from this source"},
      {CARD, "Photos", red, true, "This folder has no video clips in your library"},
      {CARD, "Old", red, true, "This folder has no video clips in your library"},
      {CARD, "Nowhere", red, false, "This folder has no video clips in your library"},
      {CARD, "Day1", 5, true, "Choose a preview LUT"},
      {CARD, "Day1", "nope", true, "LUT not found"},
  };
  // The journal is compared before and after, and the rule table must stay empty, so a refusal may
  // not leave half of a change behind.
  auto before = journal_size();
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { catalogue.set_folder_lut(c.source, c.folder, c.lut, c.recursive); }), c.error)
        << c.source << " " << c.folder;
  EXPECT_EQ(journal_size(), before);
  EXPECT_EQ(catalogue.connect().scalar("SELECT count(*) FROM folder_luts").integer(), 0);
  // A rule on the folder alone is allowed where the clips are only in subfolders.
  clip(4, CARD, "Day2/Cam/d.mp4");
  // The count is 0 because the only clip is deeper down. "Nowhere" in the table above is refused
  // with the same flag because no clip lies beneath it at all.
  EXPECT_EQ(catalogue.set_folder_lut(CARD, "Day2", red, false)["count"], 0);
}

// A folder scanned before its drive was known (a provisional source at the folder) merges into
// the drive: rules move under the drive with their folders rebased, the drive's own rule wins
// a clash, and the journal follows the moved rules only.
TEST_F(FolderLuts, RulesAndTheirJournalFollowAMergedSource) {
  // Stands for the folder that was scanned first; its mount, /mnt/b/Day2, lies inside the drive's
  // mount, /mnt/b/.
  const std::string prov(32, 'e');
  {
    auto db = catalogue.connect();
    db.run("INSERT INTO storage_sources(id, name, identity, mount, kind, status, first_seen) "
           "VALUES(?, 'CARD', 'vol:card', '/mnt/b/', 'drive', 'offline', 1)",
           CARD);
    db.run("INSERT INTO storage_sources(id, name, mount, first_seen) VALUES(?, 'Day2', '/mnt/b/Day2', 1)", prov);
    db.run("INSERT INTO storage_roots VALUES('/mnt/b/Day2', ?)", prov);
    db.run("INSERT INTO settings VALUES('job', '{}')");
  }
  // These paths are relative to the scanned folder, not to the drive: "Cam/D.MP4" under the
  // provisional source has to become "Day2/Cam/D.MP4" under the drive for the rules to keep
  // matching.
  for (auto [n, relative] : {std::pair{1, "C.MP4"}, std::pair{2, "Cam/D.MP4"}}) {
    auto db = catalogue.connect();
    db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
           "source_key, updated) VALUES(?, ?, '/mnt/b/Day2', ?, ?, 'Day2', 1, 1, ?, 'k', 0)",
           clip_id(n), std::string("/mnt/b/Day2/") + relative, relative, fs::path(relative).filename().string(),
           clip_id(n) + "f");
    std::string parent = fs::path(relative).parent_path().string();
    db.run("INSERT INTO storage_files VALUES(?, ?, ?, ?)", clip_id(n), prov, relative, parent);
  }
  // Both rules are made through the catalogue so that each has a journal entry to follow. The
  // clashing row must be inserted afterwards and directly, which leaves it without one.
  Json top = catalogue.set_folder_lut(prov, "", red, true);
  Json cam = catalogue.set_folder_lut(prov, "Cam", green, true);
  // The drive already has a rule where the provisional source's whole-source rule lands.
  catalogue.connect().run("INSERT INTO folder_luts VALUES(?, 'Day2', ?, 1, 5)", CARD, blue);

  {
    // prepare_scan_source is called with the catalogue's lock held, and the block releases it
    // before the checks begin.
    std::lock_guard guard(catalogue.lock);
    storage_identity::StorageProbe drive;
    // Equals the identity stored for CARD, which is how the scanned folder is recognised as part
    // of that drive and why CARD's id comes back.
    drive.identity = "vol:card";
    drive.mount = "/mnt/b/";
    drive.name = "CARD";
    drive.kind = "drive";
    EXPECT_EQ(catalogue.prepare_scan_source("/mnt/b/Day2", drive), CARD);
  }
  auto db = catalogue.connect();
  Json rules = Json::array();
  for (const auto& row : db.query("SELECT source_id, folder, lut FROM folder_luts ORDER BY folder"))
    rules.push_back(Json{row[0].text(), row[1].text(), row[2].text()});
  // The provisional "" rule would become "Day2", where the drive already has blue, so red is
  // dropped. "Cam" becomes "Day2/Cam", where nothing is in the way, and moves.
  EXPECT_EQ(rules, (Json{{CARD, "Day2", blue}, {CARD, "Day2/Cam", green}}));
  EXPECT_EQ(effective(1), (Json{blue, "folder", "Day2"}));
  EXPECT_EQ(effective(2), (Json{green, "folder", "Day2/Cam"}));

  auto keys = [&](const Json& history_id) {
    // Reads the folder both from the key and from the "after" row, since an entry whose two halves
    // disagree could not be undone properly.
    Json changes = db.scalar("SELECT changes FROM history WHERE id=?", history_id.get<std::int64_t>()).parse_json();
    return Json{changes[0]["key"]["source_id"], changes[0]["key"]["folder"], changes[0]["after"]["folder"]};
  };
  EXPECT_EQ(keys(top["history_id"]), (Json{prov, "", ""}));  // blocked: left as it was
  EXPECT_EQ(keys(cam["history_id"]), (Json{CARD, "Day2/Cam", "Day2/Cam"}));
  // Works only because the entry was rewritten: under its old source and folder, undo would not
  // find the moved rule. With green gone, clip 2 falls back to blue on Day2, which includes
  // subfolders.
  catalogue.undo(cam["history_id"]);
  EXPECT_EQ(effective(2), (Json{blue, "folder", "Day2"}));
}

TEST_F(FolderLuts, RebasingFollowsTheVolumeAndKeepsFoldersTheNewMountDoesNotReach) {
  source(CARD, "/media/card/DCIM");
  auto db = catalogue.connect();
  // Two rules with different flags and a fixed updated value, so the checks can show that rebasing
  // alters the folder and nothing else.
  db.run("INSERT INTO folder_luts VALUES(?, '100', ?, 1, 5), (?, '', ?, 0, 5)", CARD, red, CARD, green);
  // Written by hand in the journal's own form, with the folder in both "key" and "after", because
  // the rules above were inserted without going through the catalogue.
  db.run("INSERT INTO history(label, created, changes, summary) VALUES('Apply folder preview LUT', 1, ?, '')",
         dump_compact(Json::array({{{"table", "folder_luts"},
                                    {"key", {{"source_id", CARD}, {"folder", "100"}}},
                                    {"before", nullptr},
                                    {"after", {{"source_id", CARD}, {"folder", "100"}, {"lut", red}}}}})));
  // The same id on both sides makes this a move within one source. The old mount was the DCIM
  // folder and the new one is its parent, so "" becomes "DCIM" and "100" becomes "DCIM/100".
  folder_luts::merge_folder_luts(db, CARD, CARD, storage::Mount("/media/card/DCIM/"), storage::Mount("/media/card"));
  Json rules = Json::array();
  for (const auto& row : db.query("SELECT folder, lut, recursive, updated FROM folder_luts ORDER BY folder"))
    rules.push_back(Json{row[0].text(), row[1].text(), row[2].integer(), row[3].real()});
  EXPECT_EQ(rules, (Json{{"DCIM", green, 0, 5.0}, {"DCIM/100", red, 1, 5.0}}));
  Json entry = db.scalar("SELECT changes FROM history").parse_json()[0];
  EXPECT_EQ(entry["key"]["folder"], "DCIM/100");
  EXPECT_EQ(entry["after"]["folder"], "DCIM/100");

  // A mount that shows another part of the volume reaches none of them: they stay.
  folder_luts::merge_folder_luts(db, CARD, CARD, storage::Mount("/media/card"), storage::Mount("/mnt/x", "/Other"));
  // The new mount shows only /Other of the volume. DCIM lies outside it and has no path relative
  // to that mount, so the rules keep their folders instead of being dropped or given a wrong one.
  EXPECT_EQ(db.scalar("SELECT group_concat(folder) FROM (SELECT folder FROM folder_luts ORDER BY folder)").text(),
            "DCIM,DCIM/100");
}

class FolderLutMedia : public FolderLuts {
 protected:
  void SetUp() override {
    // Runs first because it uploads the LUTs that the tests below refer to.
    FolderLuts::SetUp();
    source(CARD, "/media/card");
    clip(1, CARD, "Day1/a.mp4");
    clip(2, CARD, "Day1/b.jpg");
    clip(3, CARD, "Day1/c.mp4");
    auto db = catalogue.connect();
    // Clips 1 and 3 get frame times and metadata but no files. A test that needs a saved frame or
    // a cached preview has to create it, and clip 3, which is never given either, serves the error
    // cases.
    db.run("UPDATE clips SET frame_times='[1,2,3,4,5]', metadata=? WHERE id IN (?, ?)",
           dump_compact(Json{{"duration", 3.0}, {"width", 320}, {"height", 180}, {"stream", 0}}), clip_id(1),
           clip_id(3));
  }
  testing::MediaWorkspace ws;
};

TEST_F(FolderLutMedia, ComparisonImageShowsTheLutOnTheSavedFrame) {
  fs::path cache = catalogue.cache(catalogue.clip(clip_id(1)));
  fs::create_directories(cache);
  // A flat mid-grey stands in for the clip's saved middle frame, so a strong colour in the result
  // can only come from the LUT.
  media::run({testing::MediaWorkspace::system_tool("ffmpeg").string(), "-v", "error", "-f", "lavfi", "-i",
              "color=c=0x808080:s=768x432", "-frames:v", "1", "-y", (cache / "frame-2.jpg").string()});

  Json sample = catalogue.folder_lut_sample(clip_id(1), blue);
  EXPECT_EQ(sample["before"], "/media/" + clip_id(1) + "/frame-2.jpg");
  std::string prefix = "data:image/jpeg;base64,", after = sample["after"];
  ASSERT_EQ(after.rfind(prefix, 0), 0u);
  std::string encoded = after.substr(prefix.size());
  std::string jpeg(encoded.size(), '\0');
  // Each four characters decode to three bytes, so the buffer is larger than needed.
  // EVP_DecodeBlock counts padding as zero bytes, which may leave up to two after the JPEG data,
  // and returns -1 on bad input, which the next check catches.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(jpeg.data()),
                          reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
  ASSERT_GT(n, 2);
  fs::path out = ws.root() / "after.jpg";
  // The temporary stream closes at the end of this statement, so the whole file is on disk when
  // ffmpeg opens it.
  std::ofstream(out, std::ios::binary) << jpeg.substr(0, static_cast<std::size_t>(n));
  auto rgb = colour_of(out);
  // Loose limits, not 0 and 255, because JPEG compression and colour conversion shift the values a
  // little.
  EXPECT_LT(rgb[0], 40);
  EXPECT_GT(rgb[2], 200);
  auto probe = media::probe(out);
  // The saved frame is 768 wide, so the comparison image has been scaled down.
  EXPECT_EQ(probe["width"], 640);

  // A real LUT from a film tool changes the grey frame too.
  Json teal = catalogue.upload_lut("Teal", [] {
    std::ifstream in(fs::path(REELWRIGHT_TEST_SOURCE_DIR) / "tests/fixtures/luts/TEAL_ORANGE.cube");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  EXPECT_NE(catalogue.folder_lut_sample(clip_id(1), teal["id"])["after"], sample["after"]);

  struct Case {
    int clip;
    Json lut;
    // An empty LUT is refused here, though set_lut and set_folder_lut accept one, because there
    // would be nothing to compare. Clip 2 is a photo, clip 3 has frame times but no saved picture,
    // and clip 9 does not exist.
    const char* error;
  } cases[] = {{1, "", "Choose a preview LUT"},
               {1, 7, "Choose a preview LUT"},
               {1, "nope", "LUT not found"},
               {2, blue, "Folder LUTs are for video previews"},
               {3, blue, "A sampled frame is not available yet"},
               {9, blue, "Clip not found"}};
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { catalogue.folder_lut_sample(clip_id(c.clip), c.lut); }), c.error) << c.clip;
  // The clip's own choice is untouched.
  EXPECT_EQ(effective(1), (Json{"", "", ""}));
}

// The drive is gone (the clip's path does not exist) but its ungraded preview is cached: a
// folder rule grades it from the cache, the playback preview and a moment preview alike.
TEST_F(FolderLutMedia, CachedUngradedPreviewIsGradedWithoutTheDrive) {
  Json c = catalogue.clip(clip_id(1));
  fs::path folder = catalogue.cache(c);
  // Puts a real ungraded preview.mp4 in the clip's cache folder. The footage comes from elsewhere,
  // and the clip's own path still leads nowhere.
  media::make_preview(testing::footage(testing::Footage::H264Mp4), folder, Json{{"stream", 0}});
  // A copy under a moment's name is enough, because grading needs only a cached base to read.
  fs::copy_file(folder / "preview.mp4", folder / "preview-moment-7.mp4");
  catalogue.connect().run("UPDATE storage_sources SET status='offline' WHERE id=?", CARD);
  catalogue.set_folder_lut(CARD, "Day1", blue, true);

  fs::path graded = catalogue.preview(clip_id(1));
  EXPECT_EQ(graded, folder / ("preview-" + blue + ".mp4"));
  auto rgb = colour_of(graded);
  EXPECT_LT(rgb[0], 40);
  EXPECT_GT(rgb[2], 200);

  // Fetched again because the first copy was read before the folder rule existed and does not
  // carry the LUT it supplies.
  c = catalogue.clip(clip_id(1));
  fs::path moment = folder / ("preview-moment-7-" + blue + ".mp4");
  catalogue.render_cached_lut_preview(c, moment, "preview-moment-7.mp4");
  EXPECT_GT(colour_of(moment)[2], 200);
  // The temporary name must be gone afterwards, so that no partial render stays beside the
  // finished preview.
  EXPECT_FALSE(fs::exists(folder / ("preview-moment-7-" + blue + ".tmp.mp4")));
  // The base has to be one of the playback preview names; any other name is refused with an error,
  // unlike a valid name with no file, which is passed over quietly below.
  EXPECT_EQ(error_of([&] { catalogue.render_cached_lut_preview(c, folder / "x.mp4", "preview.mov"); }),
            "Choose a saved playback preview");
  // Without a cached base, or without an effective LUT, nothing is made.
  catalogue.render_cached_lut_preview(c, folder / ("preview-moment-8-" + blue + ".mp4"), "preview-moment-8.mp4");
  EXPECT_FALSE(fs::exists(folder / ("preview-moment-8-" + blue + ".mp4")));
  // The clip's own choice of no LUT overrides the Day1 rule, so nothing is rendered although the
  // cached base is still there.
  catalogue.set_lut(clip_id(1), "");
  catalogue.render_cached_lut_preview(catalogue.clip(clip_id(1)), folder / "none.mp4");
  EXPECT_FALSE(fs::exists(folder / "none.mp4"));
  // Without the cached preview, the missing drive is what the user hears about.
  catalogue.set_lut(clip_id(3), green);
  EXPECT_NE(error_of([&] { catalogue.preview(clip_id(3)); }).find("CARD is disconnected"), std::string::npos);
}

}  // namespace
}  // namespace reelwright
