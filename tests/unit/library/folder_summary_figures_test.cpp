// The folder summary figures the clip triggers keep, against a recount that reads every clip of
// the folder as a summary once did, through every kind of change to clip rows.

#include "reelwright/library/folder_summary_figures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "clip_rows.hpp"
#include "harness.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/catalog.hpp"

namespace reelwright {
namespace {

using rwtest::clip_id;
using rwtest::TempDir;
using Facts = folder_summary_figures::Facts;

// The figures of one folder from its clips read in (relative path, id) order.
Facts recount(db::Connection& db, const std::string& root, const std::string& location) {
  // One pass over the rows fills the counts directly; titles and dates are set aside and reduced
  // after the loop, because ranking and extremes need the whole folder.
  Facts facts;
  struct Title {
    std::string title;
    int count = 0;
  };
  // A vector searched in order, not a map, because the position of a title's first appearance
  // decides ties in the sort below.
  std::vector<Title> titles;  // in order of first appearance
  std::vector<std::string> dates;
  // The summary_ functions are not built into SQLite, so the connection passed in must have them
  // registered. The ORDER BY matters only for titles: it fixes which one counts as seen first.
  for (const auto& row : db.query("SELECT status, summary_camera(metadata, camera_override), summary_resolution(metadata), "
                                  "summary_rate(metadata), summary_codec(metadata), summary_recorded(metadata), "
                                  "summary_shot(ai), summary_title(ai, overrides, filename) FROM clips "
                                  "WHERE root=? AND location=? AND archived=0 ORDER BY relative_path, id",
                                  root, location)) {
    ++facts.count;
    if (row[0].text() == "ready") ++facts.ready;
    // A null value is counted under "Unknown" instead of being skipped, so the counts in each of
    // the four maps add up to facts.count.
    auto counted = [&](std::map<std::string, std::int64_t>& counts, int column) {
      ++counts[row[column].is_null() ? "Unknown" : row[column].text()];
    };
    counted(facts.cameras, 1);
    counted(facts.resolutions, 2);
    counted(facts.rates, 3);
    counted(facts.codecs, 4);
    if (!row[5].is_null()) dates.push_back(row[5].text());
    facts.aerial = facts.aerial || row[6].text() == "aerial";
    facts.ground = facts.ground || row[6].text() == "ground";
    // A clip without a title has already been counted in everything above. Anything added below
    // this line would miss such clips.
    if (row[7].is_null()) continue;
    auto same = std::find_if(titles.begin(), titles.end(), [&](const Title& t) { return t.title == row[7].text(); });
    if (same == titles.end()) titles.push_back({row[7].text(), 1});
    else ++same->count;
  }
  // With no dated clip, earliest and latest keep their initial values, since min_element on an
  // empty range has nothing to dereference. The comparison is by text.
  if (!dates.empty()) {
    facts.earliest = *std::min_element(dates.begin(), dates.end());
    facts.latest = *std::max_element(dates.begin(), dates.end());
  }
  // The sort has to be stable: it orders by count alone, so equal counts stay in order of first
  // appearance. Titles met as A, B, B, A both count 2, and A stays first.
  std::stable_sort(titles.begin(), titles.end(), [](const Title& a, const Title& b) { return a.count > b.count; });
  for (std::size_t i = 0; i < titles.size() && i < 3; ++i) facts.titles.push_back(titles[i].title);
  return facts;
}

// Flattens the figures to one line, so a mismatch prints both sides readably. The maps iterate in
// key order, so equal counts give equal text, while titles keep their rank and a wrong order shows
// as a difference.
std::string text(const Facts& f) {
  auto counts = [](const std::map<std::string, std::int64_t>& m) {
    std::string out;
    for (const auto& [k, v] : m) out += k + "=" + std::to_string(v) + ",";
    return out;
  };
  std::string titles;
  for (const auto& t : f.titles) titles += t + ";";
  return std::to_string(f.count) + " ready " + std::to_string(f.ready) + " | " + counts(f.cameras) + " | " +
         counts(f.resolutions) + " | " + counts(f.rates) + " | " + counts(f.codecs) + " | " + f.earliest + ".." +
         f.latest + " | " + (f.aerial ? "aerial " : "") + (f.ground ? "ground" : "") + " | " + titles;
}

class FolderSummaryFigures : public ::testing::Test {
 protected:
  // The seed clips cover the awkward inputs too: no metadata (3), text that is not JSON (5), JSON
  // that is not an object (6) and an empty ai text (6).
  void SetUp() override {
    add(1, "day1/a.mp4", R"({"camera":"FX3","width":3840,"height":2160,"fps":29.97,"codec":"hevc",
                            "recorded_at":"2024-05-02T10:00:00Z"})",
        R"({"title":"Harbour at dawn","shot_type":"aerial"})");
    add(2, "day1/b.mp4", R"({"camera":"FX3","width":1920,"height":1080,"fps":25})", R"({"title":"Boats."})");
    add(3, "day1/c.mp4", "", R"({"title":"Harbour at dawn","shot_type":"ground"})");
    add(4, "day1/d.mp4", R"({"recorded_at":"2024-04-30"})", R"({"title":"Boats"})");
    add(5, "day2/e.mp4", "not json", R"({"title":"e"})");  // a title that only repeats the file name
    add(6, "day2/f.mp4", R"([1, 2])", "");
  }
  void add(int n, const std::string& relative, const std::string& metadata, const std::string& ai,
           const std::string& root = "/footage") {
    // The metadata goes in by a second statement, so each call exercises both the insert and the
    // update trigger.
    auto db = catalogue.connect();
    rwtest::insert_clip(db, {.id = clip_id(n), .relative_path = relative, .root = root, .ai = ai});
    // An empty string stands for no metadata and is stored as SQL NULL.
    db.run("UPDATE clips SET metadata=? WHERE id=?", metadata.empty() ? db::Value() : db::Value(metadata), clip_id(n));
  }
  // The assignments are pasted into the SQL as they are. Pass a value only when they hold one "?"
  // for it; a null value means there is no placeholder, so this helper cannot bind NULL.
  void set(int n, const std::string& assignments, const db::Value& value = db::Value()) {
    auto db = catalogue.connect();
    if (value.is_null()) db.run("UPDATE clips SET " + assignments + " WHERE id=?", clip_id(n));
    else db.run("UPDATE clips SET " + assignments + " WHERE id=?", value, clip_id(n));
  }
  void expect_current(const std::string& step) {
    SCOPED_TRACE(step);
    auto db = catalogue.connect();
    folder_summary_figures::Reader reader(db);
    // The list includes folders that hold no clips: day3 stays empty throughout, and /other has a
    // clip only between two of the steps. Reading them must give the same empty figures as a
    // recount.
    for (const auto& [root, location] : std::vector<std::pair<std::string, std::string>>{
             {"/footage", "day1"}, {"/footage", "day2"}, {"/footage", "day3"}, {"/other", "day1"}})
      EXPECT_EQ(text(reader.read(root, location)), text(recount(db, root, location))) << root << " " << location;
  }

  // Declared before the catalogue that lives in it, so the catalogue is destroyed first.
  TempDir dir;
  Catalogue catalogue{dir / "data"};
};

TEST_F(FolderSummaryFigures, StayEqualToARecountThroughEveryChange) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // The steps build on each other in one catalogue, so their order matters: "shown again" reverses
  // the step before it, and "a folder emptied" deletes the clip that was moved to /other earlier.
  const Case cases[] = {
      {"inserted", [] {}},
      {"a tie between titles broken by the earlier path",
       [&] { add(7, "day1/0.mp4", "", R"({"title":"Boats"})"); }},
      {"the first clip of a title renamed later in order", [&] { set(7, "relative_path='day1/z.mp4'"); }},
      {"a title overridden by the user", [&] { set(1, "overrides=?", R"({"title":"Boats"})"); }},
      {"a camera named by the user", [&] { set(3, "camera_override='A7S'"); }},
      {"metadata probed", [&] { set(6, "metadata=?", R"({"codec":"prores","fps":50,"recorded_at":"2023-12-31"})"); }},
      {"analysis finished", [&] { set(2, "status='ready'"); }},
      {"a change no figure reads", [&] { set(2, "favourite=1, status='pending'"); }},
      {"moved to another folder", [&] { set(4, "location='day2'"); }},
      {"moved to another root", [&] { set(2, "root='/other'"); }},
      {"the only aerial clip hidden", [&] { set(1, "archived=1"); }},
      {"shown again", [&] { set(1, "archived=0"); }},
      {"a folder emptied", [&] { catalogue.connect().run("DELETE FROM clips WHERE root='/other'"); }},
      {"every clip of a folder removed and the removal undone",
       [&] {
         // The loop compares only after the whole step, when the undo has run, so the emptied
         // state needs its own check here.
         EXPECT_GT(catalogue.remove_folder("/footage", "day2", nullptr), 0);
         expect_current("removed");
         EXPECT_EQ(catalogue.undo(catalogue.history()[0]["id"]), "Remove folder from catalogue");
       }},
  };
  for (const Case& c : cases) {
    c.change();
    expect_current(c.what);
  }
}

TEST_F(FolderSummaryFigures, AnExistingCatalogueIsFilledOnceAtUpgrade) {
  {
    auto db = catalogue.connect();
    // The triggers go before the tables and before the update below; one still in place would fire
    // on that update and write to a table that is gone.
    for (const auto& row : db.query("SELECT name FROM sqlite_master WHERE type='trigger' AND name LIKE 'summary_%'"))
      db.exec_raw("DROP TRIGGER \"" + row[0].text() + "\"");
    db.exec_raw("DROP TABLE summary_members; DROP TABLE summary_counts; DROP TABLE summary_facets; "
                "DROP TABLE summary_figures_state;");
    // Changed while no trigger exists, so only a fill from the clip rows at opening can get this
    // right.
    db.run("UPDATE clips SET archived=1 WHERE id=?", clip_id(2));
  }
  catalogue.close_connections();
  Catalogue reopened(dir / "data");
  auto db = reopened.connect();
  folder_summary_figures::Reader reader(db);
  EXPECT_EQ(text(reader.read("/footage", "day1")), text(recount(db, "/footage", "day1")));
  // Day1 was seeded with clips 1 to 4 and clip 2 is hidden, which leaves 3. The fixed number also
  // catches the reader and the recount being wrong in the same way.
  EXPECT_EQ(reader.read("/footage", "day1").count, 3);
}

// Triggers from before gave every clip a member row, of nulls for a clip with no value (an
// empty camera override counted as one). The upgrade makes them again and drops those rows.
TEST_F(FolderSummaryFigures, AnUpgradeDropsMembersWithoutValues) {
  auto members = [&](Catalogue& c) { return c.connect().scalar("SELECT count(*) FROM summary_members").integer(); };
  {
    auto db = catalogue.connect();
    for (const char* name : {"summary_figures_clip_insert", "summary_figures_clip_update"}) {
      // The older trigger is made from the current one's own SQL with a single condition swapped.
      // The assertion matters because a replacement that finds nothing would leave the trigger
      // unchanged and the test would prove nothing.
      std::string sql = db.scalar("SELECT sql FROM sqlite_master WHERE name=?", std::string(name)).text();
      ASSERT_NE(sql.find("camera_override <> ''"), std::string::npos) << name;
      db.exec_raw(std::string("DROP TRIGGER ") + name);
      db.exec_raw(text::replace_all(sql, "camera_override <> ''", "camera_override IS NOT NULL"));
    }
  }
  // Taken before the bare clips are added, so it counts only members that the upgrade must keep.
  std::int64_t with_values = members(catalogue);
  add(7, "day1/bare.mp4", "", "");
  add(8, "day2/bare.mp4", "", "");
  // One valueless row for each bare clip, although add both inserts and updates it: the update
  // does not leave a second row behind.
  EXPECT_EQ(members(catalogue), with_values + 2);
  catalogue.close_connections();
  {
    Catalogue reopened(dir / "data");
    EXPECT_EQ(members(reopened), with_values);
    auto db = reopened.connect();
    rwtest::insert_clip(db, {.id = clip_id(9), .relative_path = "day1/new.mp4", .root = "/footage", .ai = ""});
    db.run("UPDATE clips SET metadata=NULL WHERE id=?", clip_id(9));
    // The remade triggers write no row for a clip without values, neither on insert nor on update.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM summary_members").integer(), with_values);
    db.run("UPDATE clips SET camera_override='A7S' WHERE id=?", clip_id(9));
    // The first real value brings the member row into being.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM summary_members").integer(), with_values + 1);
    reopened.close_connections();
  }
  expect_current("upgraded");
}

}  // namespace
}  // namespace reelwright
