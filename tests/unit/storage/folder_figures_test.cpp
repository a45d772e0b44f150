// The per-folder figures the registry's triggers keep, against a fresh recount of the files
// and clips they sum, through every kind of change the catalogue makes to those rows.

#include <gtest/gtest.h>

#include <functional>

#include "clip_rows.hpp"
#include "harness.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/storage/folder_figures.hpp"

namespace reelwright {
namespace {

using rwtest::clip_id;
using rwtest::TempDir;

// Applies one change after another to a small catalogue on two drives and, after each, compares
// the stored figures with a recount as text, then checks the readings built on them. add() and
// move() write the rows, triggers in the catalogue's database keep folder_figures in step, and
// expect_current() makes the comparison and asks subtree(), first_framed() and first_ready() about
// a grid of sources, folders and media types. The steps share one catalogue, so their order
// matters: each starts from the rows the earlier ones left. A second test takes the tables away
// and reopens the catalogue on the same data folder.
const std::string A(32, 'a'), B(32, 'b');

// What the figures must equal: the registry joined with its visible clips, grouped.
constexpr const char* RECOUNT =
    "SELECT f.source_id, f.parent, CASE WHEN is_photo(c.path) THEN 'photo' ELSE 'video' END AS media, count(*), "
    "sum(c.size), sum(c.status='ready'), "
    "min(CASE WHEN c.frame_times IS NOT NULL AND c.frame_times NOT IN ('', '[]') THEN c.id END) "
    "FROM storage_files f JOIN clips c ON c.id=f.clip_id WHERE c.archived=0 GROUP BY 1, 2, 3 ORDER BY 1, 2, 3";
// The columns stand in the same order as in RECOUNT and both sort by the first three, because the
// two results are compared as text, cell by cell and row by row.
constexpr const char* KEPT =
    "SELECT source_id, folder, media, clips, bytes, ready, thumbnail FROM folder_figures ORDER BY 1, 2, 3";

// Joins the cells of a row with "|" and ends each row with a newline, so that two different
// queries can be compared as one string and a mismatch prints as readable rows.
std::string rows_text(db::Connection& db, const char* sql) {
  std::string out;
  for (const auto& row : db.query(sql)) {
    for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i].text();
    out += "\n";
  }
  return out;
}

class FolderFigures : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [id, mount] : {std::pair{A, "/m/a"}, std::pair{B, "/m/b"}}) {
      auto db = catalogue.connect();
      // The mount is stored with a closing slash, the root below without one.
      db.run("INSERT INTO storage_sources(id, name, mount, kind, first_seen) VALUES(?, ?, ?, 'drive', 1)", id,
             "Drive " + id.substr(0, 1), std::string(mount) + "/");
      db.run("INSERT INTO storage_roots(root, source_id) VALUES(?, ?)", mount, id);
    }
    // Source A: Shoot/Day 1 (two videos and a photo), Shoot/Day 2/CLIPS, Other (in the
    // folder range of "Shoot" by bytes, not below it) and a file in the mount itself.
    add(1, A, "Shoot/Day 1/a.mp4", "ready");
    // The empty text becomes NULL in add(), while clip 5 gets "[]": two ways of having no stills,
    // and neither may supply a thumbnail.
    add(2, A, "Shoot/Day 1/b.mp4", "pending", "");
    add(3, A, "Shoot/Day 1/c.jpg", "ready");
    add(4, A, "Shoot/Day 2/CLIPS/d.mp4", "ready");
    add(5, A, "Shoot 2/e.mp4", "ready", "[]");
    add(6, A, "f.mp4", "ready");
    add(7, B, "Card/g.mp4", "ready");
  }
  // Size 0 stands for "not given" and becomes 1000 + n, so clip 7 has 1007 bytes. The sizes of the
  // first seven clips all differ, which makes a clip counted in the wrong folder show up in the
  // sum.
  void add(int n, const std::string& source, const std::string& relative, const std::string& status,
           const std::string& frames = "[1]", std::int64_t size = 0) {
    auto db = catalogue.connect();
    std::string root = source == A ? "/m/a" : "/m/b";
    rwtest::insert_clip(db, {.id = clip_id(n), .relative_path = relative, .root = root, .status = status});
    db.run("UPDATE clips SET frame_times=?, size=? WHERE id=?", frames.empty() ? db::Value() : db::Value(frames),
           size ? size : 1000 + n, clip_id(n));
    // The parent is everything before the last slash: "Shoot/Day 1/a.mp4" gives "Shoot/Day 1".
    // "f.mp4" has no slash and gives the empty folder, which is the mount itself.
    auto slash = relative.rfind('/');
    db.run("INSERT INTO storage_files(clip_id, source_id, relative_path, parent) VALUES(?, ?, ?, ?)", clip_id(n),
           source, relative, slash == std::string::npos ? "" : relative.substr(0, slash));
  }
  // Changes the registry row first and the clip row second, as two statements. The folder comes
  // from the first and the media type from the path in the second, so the figures have to follow
  // either change by itself.
  void move(int n, const std::string& relative) {
    auto db = catalogue.connect();
    std::string root = db.scalar("SELECT root FROM clips WHERE id=?", clip_id(n)).text();
    auto slash = relative.rfind('/');
    db.run("UPDATE storage_files SET relative_path=?, parent=? WHERE clip_id=?", relative,
           slash == std::string::npos ? "" : relative.substr(0, slash), clip_id(n));
    // Without a slash, npos + 1 wraps round to 0 and the whole relative path is the file name.
    db.run("UPDATE clips SET path=?, relative_path=?, filename=? WHERE id=?", root + "/" + relative, relative,
           relative.substr(slash + 1), clip_id(n));
  }
  // The figures equal the recount, and the subtree readings equal plain queries over the
  // recount's rows for every folder, media type and source.
  void expect_current(const std::string& step) {
    SCOPED_TRACE(step);
    auto db = catalogue.connect();
    // A failed ASSERT leaves only this function; the test goes on with its next step.
    ASSERT_EQ(rows_text(db, KEPT), rows_text(db, RECOUNT));
    for (const std::string& source : {A, B})
      for (const std::string media : {"", "video", "photo"}) {
        // Filled side by side in the folder loop: entry i of firsts holds the expected ids for
        // entry i of subtrees.
        std::vector<folder_figures::Subtree> subtrees;
        std::vector<std::vector<std::string>> firsts;
        for (const std::string folder : {"", "Shoot", "Shoot/Day 1", "Shoot/Day 2", "Shoot 2", "Card", "Elsewhere"}) {
          SCOPED_TRACE(source.substr(0, 1) + " '" + folder + "' " + media);
          // For the empty folder the condition is true for every row, so the whole source is
          // counted. Otherwise the parent must be the folder or start with the folder and a slash:
          // "Shoot" takes in "Shoot/Day 1" but not "Shoot 2".
          const std::string range =
              folder.empty() ? "?3=''" : "(f.parent=?3 OR substr(f.parent, 1, length(?3)+1)=?3||'/')";
          const std::string visible =
              "FROM storage_files f JOIN clips c ON c.id=f.clip_id WHERE c.archived=0 AND f.source_id=?1 AND "
              "(?2='' OR is_photo(c.path)=(?2='photo')) AND " + range;
          // A sum or minimum over no rows is NULL, as for "Elsewhere" before a file is moved
          // there; coalesce turns it into the 0 or empty text that subtree() is expected to
          // answer.
          auto expected = db.one("SELECT count(*), coalesce(sum(c.size), 0), coalesce(sum(c.status='ready'), 0), "
                                 "coalesce(min(CASE WHEN c.frame_times NOT IN ('', '[]') THEN c.id END), '') " +
                                     visible,
                                 source, media, folder);
          auto got = folder_figures::subtree(db, source, folder, media);
          EXPECT_EQ(got.clips, (*expected)[0].integer());
          EXPECT_EQ(got.bytes, (*expected)[1].integer());
          EXPECT_EQ(got.ready, (*expected)[2].integer());
          EXPECT_EQ(got.thumbnail, (*expected)[3].text());
          subtrees.push_back({folder, got.ready});
          firsts.emplace_back();
          // The limit of 2 has to match the 2 handed to first_ready() below. A subtree without
          // ready clips leaves its list empty, but the list is still there, so the positions stay
          // aligned.
          for (const auto& row : db.query("SELECT c.id " + visible + " AND c.status='ready' ORDER BY c.id LIMIT 2",
                                          source, media, folder))
            firsts.back().push_back(row[0].text());
        }
        // The source's first clips with stills, walked or sorted.
        std::vector<std::string> framed;
        // A NULL frame_times makes NOT IN yield NULL, which WHERE treats as false, so clips
        // without stills need no test of their own.
        for (const auto& row : db.query("SELECT c.id FROM storage_files f JOIN clips c ON c.id=f.clip_id "
                                        "WHERE c.archived=0 AND f.source_id=?1 AND (?2='' OR is_photo(c.path)=(?2='photo')) "
                                        "AND c.frame_times NOT IN ('', '[]') ORDER BY c.id LIMIT 2",
                                        source, media))
          framed.push_back(row[0].text());
        // Both settings of walk must give the same ids in the same order.
        for (bool walk : {true, false}) EXPECT_EQ(folder_figures::first_framed(db, source, media, walk, 2), framed);
        // Both ways of finding them: one walk of the source for all, and sorting each subtree.
        for (std::int64_t sort_up_to : {std::int64_t{-1}, std::int64_t{1000}})
          EXPECT_EQ(folder_figures::first_ready(db, source, media, subtrees, 2, sort_up_to), firsts)
              << source.substr(0, 1) << " " << media << " sorting up to " << sort_up_to;
      }
  }

  // Declared before the catalogue, which is built from its path and is destroyed first, while the
  // folder still exists.
  TempDir dir;
  Catalogue catalogue{dir / "data"};
};

TEST_F(FolderFigures, StayEqualToARecountThroughEveryChange) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // The order carries meaning. Clip 2 gets its stills one step before clip 1 loses its own, so it
  // can take over as the thumbnail of the videos under "Shoot". Clip 6 moves to source B before
  // that drive is removed, which is why the removal counts two.
  const Case cases[] = {
      {"registered", [] {}},
      {"a file added to a folder that had none of its type",
       [&] { add(8, A, "Shoot/Day 2/CLIPS/h.JPG", "ready", "[2]", 50); }},
      {"a video moved to another folder", [&] { move(1, "Shoot/Day 2/CLIPS/a.mp4"); }},
      {"a file moved out of the subtree, leaving its folder empty", [&] { move(5, "Elsewhere/e.mp4"); }},
      {"a rename that makes a video a photo", [&] { move(4, "Shoot/Day 2/CLIPS/d.jpg"); }},
      {"analysis finished and stills taken",
       [&] { catalogue.connect().run("UPDATE clips SET status='ready', frame_times='[1,2]' WHERE id=?", clip_id(2)); }},
      {"the thumbnail clip lost its stills, the next one takes over",
       [&] { catalogue.connect().run("UPDATE clips SET frame_times='[]' WHERE id=?", clip_id(1)); }},
      {"stills removed altogether",
       [&] { catalogue.connect().run("UPDATE clips SET frame_times=NULL WHERE id=?", clip_id(8)); }},
      {"analysis started again and the size changed",
       [&] { catalogue.connect().run("UPDATE clips SET status='analysing', size=7 WHERE id=?", clip_id(3)); }},
      {"a change the figures do not read",
       [&] { catalogue.connect().run("UPDATE clips SET favourite=1, status='ready' WHERE id=?", clip_id(6)); }},
      {"registered again on the other drive by replacing its row",
       [&] {
         // SQLite runs delete triggers for a row that REPLACE pushes out only when recursive
         // triggers are on. This step checks that clip 6 still leaves the figures of source A when
         // it enters those of B.
         catalogue.connect().run("INSERT OR REPLACE INTO storage_files(clip_id, source_id, relative_path, parent) "
                                 "VALUES(?, ?, 'Card/f.mp4', 'Card')",
                                 clip_id(6), B);
       }},
      {"a folder removed from the catalogue",
       [&] { EXPECT_GT(catalogue.remove_folder("/m/a", "Shoot", A), 0); }},
      {"the removal undone", [&] { EXPECT_EQ(catalogue.undo(catalogue.history()[0]["id"]), "Remove folder from catalogue"); }},
      {"a drive removed", [&] { EXPECT_EQ(catalogue.remove_source(B)["removed"], 2); }},  // g and f
      {"the drive's removal undone",
       [&] { EXPECT_EQ(catalogue.undo(catalogue.history()[0]["id"]), "Remove source from catalogue"); }},
      {"a drive found at another mount",
       [&] {
         auto db = catalogue.connect();
         // Takes the write lock before the rebase changes rows.
         db.begin_immediate();
         catalogue._rebase_storage(db, A, storage::Mount("/m/a/"), storage::Mount("/m/new/"));
       }},
      {"a registry row deleted", [&] { catalogue.connect().run("DELETE FROM storage_files WHERE clip_id=?", clip_id(7)); }},
      {"a clip row deleted", [&] { catalogue.connect().run("DELETE FROM clips WHERE id=?", clip_id(3)); }},
  };
  for (const Case& c : cases) {
    c.change();
    expect_current(c.what);
  }
}

TEST_F(FolderFigures, AnExistingCatalogueIsFilledOnceAtUpgrade) {
  {
    // A catalogue from before the figures: their tables are not there yet.
    auto db = catalogue.connect();
    // The triggers go first: dropping a table removes only the triggers attached to that table,
    // and one left on clips would fail at the UPDATE below for want of its tables.
    for (const auto& row : db.query("SELECT name FROM sqlite_master WHERE type='trigger' AND name LIKE 'folder_figures_%'"))
      db.exec_raw("DROP TRIGGER \"" + row[0].text() + "\"");
    db.exec_raw("DROP TABLE folder_members; DROP TABLE folder_figures; DROP TABLE folder_figures_state;");
    // Archived while nothing keeps the figures, so the fill itself has to leave clip 4 out, as the
    // recount does.
    db.run("UPDATE clips SET archived=1 WHERE id=?", clip_id(4));
  }
  catalogue.close_connections();
  Catalogue reopened(dir / "data");
  {
    auto db = reopened.connect();
    EXPECT_EQ(rows_text(db, KEPT), rows_text(db, RECOUNT));
    // Two empty texts would also be equal; this makes sure that something was filled.
    EXPECT_NE(rows_text(db, KEPT), "");
    // A second start keeps what the triggers maintain instead of filling again.
    db.run("UPDATE folder_figures SET bytes=bytes+1 WHERE folder='Card'");
  }
  reopened.close_connections();
  Catalogue again(dir / "data");
  // "Card" holds only clip 7 with 1007 bytes, and the UPDATE added 1. A second fill would have put
  // 1007 back.
  EXPECT_EQ(again.connect().scalar("SELECT bytes FROM folder_figures WHERE folder='Card'").integer(), 1008);
}

}  // namespace
}  // namespace reelwright
