// The organisation journal on a real catalogue file: what is recorded, what undo restores,
// and what it refuses.

#include "reelwright/store/organisation.hpp"

#include <gtest/gtest.h>

#include "clip_rows.hpp"
#include "error_of.hpp"
#include "harness.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/base/errors.hpp"

namespace reelwright {
namespace {

using organisation::Change;
using organisation::Scope;
using organisation::Table;
using organisation::Where;
using rwtest::clip_id;
using rwtest::error_of;
using rwtest::insert_clip;
using rwtest::TempDir;

// Fixture with a new catalogue holding three clips. Its helpers open their own connection on each
// call, so they read what has reached the file rather than what a test still holds open.
class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = catalogue.connect();
    for (int i = 1; i <= 3; ++i) insert_clip(db, {.id = clip_id(i)});
  }

  // Sets one clip column in a journalled action, as the organising operations do.
  std::optional<std::int64_t> set_clip(const std::string& label, const std::string& id,
                                       const char* column, const db::Value& value) {
    // There is no commit here: the tests count on the change being visible to other connections
    // once this one goes out of scope.
    auto db = catalogue.connect();
    // The scope names the rows and columns to compare before and after. It has to include the key
    // column "id", because rows are refused without their key.
    Scope scope{Table::clips, Where("id=?", id), {"id", column}};
    return organisation::track(db, label, scope, [&](db::Connection& c) {
      // A column name cannot be bound as a parameter, so each supported column has its own
      // statement. Any other name runs no update, and then nothing is journalled. The std::string
      // makes this a comparison of text, not of pointers.
      if (std::string(column) == "favourite") c.run("UPDATE clips SET favourite=? WHERE id=?", value, id);
      if (std::string(column) == "overrides") c.run("UPDATE clips SET overrides=? WHERE id=?", value, id);
      if (std::string(column) == "archived") c.run("UPDATE clips SET archived=? WHERE id=?", value, id);
    });
  }
  db::Value clip_value(const std::string& id, const std::string& column) {
    auto db = catalogue.connect();
    // The column is picked by name from the full row. value() throws if the clip does not exist,
    // so a wrong id fails the test instead of reading as null.
    return db.one("SELECT * FROM clips WHERE id=?", id).value()[column];
  }
  std::int64_t entries() { return catalogue.connect().scalar("SELECT count(*) FROM history").integer(); }
  std::string undo_message(const Json& id) {
    return rwtest::error_of([&] { catalogue.undo(id); });
  }

  // Members are built in this order and destroyed in reverse, so the directory exists before the
  // catalogue opens in it and outlives it.
  TempDir dir;
  Catalogue catalogue{dir / "data"};
};

// A table given by name is checked at run time and refused with InvalidValue, while a bad column
// list is a mistake in the calling code and gives std::logic_error.
TEST_F(Journal, RowsReadOnlyJournalledTablesAndKnownColumns) {
  auto db = catalogue.connect();
  // The inner catch checks the message and rethrows, so that EXPECT_THROW still sees the type.
  EXPECT_THROW(
      {
        try {
          organisation::rows(db, "settings");
        } catch (const InvalidValue& e) {
          EXPECT_STREQ(e.what(), "Unsupported organisation table");
          throw;
        }
      },
      InvalidValue);
  EXPECT_THROW(organisation::rows(db, Table::clips, {}, {"id", "nonsense"}), std::logic_error);
  // "favourite" is a real column, but the list lacks the key "id", without which a row could not
  // be matched with its later state.
  EXPECT_THROW(organisation::rows(db, Table::clips, {}, {"favourite"}), std::logic_error);
  auto rows = organisation::rows(db, "clips", Where("id=?", clip_id(2)), {"id", "favourite"});
  ASSERT_EQ(rows.size(), 1u);
  // The row holds just the requested columns, and the untouched favourite reads as the number 0.
  EXPECT_EQ(rows[0], (Json{{"id", clip_id(2)}, {"favourite", 0}}));
  // Without a condition or a column list, all three clips of the fixture come back.
  EXPECT_EQ(organisation::rows(db, Table::clips).size(), 3u);
}

// Rows are paired by key, here list_id and clip_id together. "a" is equal on both sides and gives
// nothing, "b" differs in added (2.0 to 5.0), "c" is gone and "d" is new, so there are three
// changes.
TEST(JournalDiff, OneChangePerDifferingKey) {
  std::vector<Json> before = {{{"list_id", "l"}, {"clip_id", "a"}, {"added", 1.0}},
                              {{"list_id", "l"}, {"clip_id", "b"}, {"added", 2.0}},
                              {{"list_id", "l"}, {"clip_id", "c"}, {"added", 3.0}}};
  std::vector<Json> after = {{{"list_id", "l"}, {"clip_id", "a"}, {"added", 1.0}},
                             {{"list_id", "l"}, {"clip_id", "b"}, {"added", 5.0}},
                             {{"list_id", "l"}, {"clip_id", "d"}, {"added", 4.0}}};
  auto changes = organisation::diff(Table::list_clips, before, after);
  ASSERT_EQ(changes.size(), 3u);
  // Changes and removals come in the order of the rows before, and added rows follow.
  EXPECT_EQ(changes[0].key, (Json{{"list_id", "l"}, {"clip_id", "b"}}));
  EXPECT_EQ(changes[0].after["added"], 5.0);
  EXPECT_EQ(changes[1].key["clip_id"], "c");
  // A null row stands for "not there": null after means deleted, null before means created.
  EXPECT_TRUE(changes[1].after.is_null());
  EXPECT_EQ(changes[2].key["clip_id"], "d");
  EXPECT_TRUE(changes[2].before.is_null());
  EXPECT_TRUE(organisation::diff(Table::list_clips, before, before).empty());
}

// A stored change is accepted if its table is journalled, its key has exactly the key columns of
// that table, and at least one of before and after is a row object. The other one may be null.
TEST(JournalChange, StoredChangesMustNameAJournalledTableAndItsExactKey) {
  struct Case {
    const char* name;
    Json value;
    bool valid;
  };
  // The refused cases break one of these rules at a time. list_clips needs both list_id and
  // clip_id, so a key with list_id alone is too short, while clips takes id alone, so an added
  // path is too much.
  const Case cases[] = {
      {"clip change", {{"table", "clips"}, {"key", {{"id", "x"}}}, {"before", {{"id", "x"}}}, {"after", nullptr}}, true},
      {"other table", {{"table", "settings"}, {"key", {{"key", "x"}}}, {"before", nullptr}, {"after", {{"key", "x"}}}}, false},
      {"extra key column", {{"table", "clips"}, {"key", {{"id", "x"}, {"path", "p"}}}, {"before", nullptr}, {"after", {{"id", "x"}}}}, false},
      {"missing key column", {{"table", "list_clips"}, {"key", {{"list_id", "x"}}}, {"before", nullptr}, {"after", {{"list_id", "x"}}}}, false},
      {"both rows null", {{"table", "clips"}, {"key", {{"id", "x"}}}, {"before", nullptr}, {"after", nullptr}}, false},
      {"row not an object", {{"table", "clips"}, {"key", {{"id", "x"}}}, {"before", 3}, {"after", nullptr}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bad change gives an empty optional rather than an exception.
    EXPECT_EQ(Change::from_json(c.value).has_value(), c.valid);
  }
}

TEST_F(Journal, TrackRecordsTrackedColumnsAndSkipsNoChange) {
  auto id = set_clip("Change stock select", clip_id(1), "favourite", 1);
  // track returns no id when nothing changed, so this must hold before *id is read below.
  ASSERT_TRUE(id);
  auto db = catalogue.connect();
  auto entry = db.one("SELECT label, changes FROM history WHERE id=?", *id).value();
  EXPECT_EQ(entry["label"].text(), "Change stock select");
  // Both sides hold the key and the tracked column and nothing else of the clip. They are compared
  // as parsed JSON, so spacing in the stored text does not matter.
  EXPECT_EQ(entry["changes"].parse_json(),
            Json::parse(R"([{"table":"clips","key":{"id":")" + clip_id(1) +
                        R"("},"before":{"id":")" + clip_id(1) + R"(","favourite":0},"after":{"id":")" +
                        clip_id(1) + R"(","favourite":1}}])"));
  // Selecting it again changes nothing and journals nothing.
  EXPECT_FALSE(set_clip("Change stock select", clip_id(1), "favourite", 1));
  EXPECT_EQ(entries(), 1);
}

// The exception is caught while the connection still has its transaction open. track therefore has
// to take back its own part alone and leave the surrounding unit usable.
TEST_F(Journal, FailingActionLeavesNeitherRowsNorEntryEvenWhenCaughtInsideTheUnit) {
  auto db = catalogue.connect();
  EXPECT_THROW(organisation::track(db, "Change stock select",
                                   Scope{Table::clips, Where("id=?", clip_id(1)), {"id", "favourite"}},
                                   [&](db::Connection& c) {
                                     // The row is really updated before the throw, so there is
                                     // something to take back.
                                     c.run("UPDATE clips SET favourite=1 WHERE id=?", clip_id(1));
                                     throw InvalidValue("refused");
                                   }),
               InvalidValue);
  // The unit goes on and commits; the tracked change must not be part of it.
  db.run("INSERT INTO settings(key, value) VALUES('theme', 'light')");
  // This commit would also write any leftover of the failed action. The checks below use other
  // connections and so see what was committed.
  db.commit();
  EXPECT_EQ(clip_value(clip_id(1), "favourite").integer(), 0);
  EXPECT_EQ(entries(), 0);
}

TEST_F(Journal, KeepsTheNewestHundredEntries) {
  // The value alternates 1, 0, 1 and so on, because setting the same value twice would journal
  // nothing. 101 calls thus make 101 entries with ids 1 to 101.
  for (int i = 0; i < 101; ++i) set_clip("Change stock select", clip_id(1), "favourite", i % 2 == 0 ? 1 : 0);
  auto db = catalogue.connect();
  EXPECT_EQ(entries(), 100);
  // Entry 1 was dropped when the 101st came in, which leaves ids 2 to 101.
  EXPECT_EQ(db.scalar("SELECT min(id) FROM history").integer(), 2);
  EXPECT_EQ(catalogue.history().size(), 100u);
  // The history lists the newest entry first.
  EXPECT_EQ(catalogue.history()[0]["id"], 101);
}

// Both actions touch the same clip but different columns, so undoing the second must leave the
// first one's change in place.
TEST_F(Journal, UndoAfterUndoRestoresEachActionNewestFirst) {
  auto select = set_clip("Change stock select", clip_id(1), "favourite", 1);
  auto edit = set_clip("Edit clip description", clip_id(1), "overrides", R"({"title":"Mine"})");
  // The older entry is refused while a newer one exists. A successful undo removes its entry,
  // which makes the one before it the newest.
  EXPECT_EQ(undo_message(*select), "Undo the most recent action first");
  EXPECT_EQ(catalogue.undo(*edit), "Edit clip description");
  // The clip had no overrides before the edit, so undo puts back null and not an empty text.
  EXPECT_TRUE(clip_value(clip_id(1), "overrides").is_null());
  EXPECT_EQ(clip_value(clip_id(1), "favourite").integer(), 1);
  EXPECT_EQ(catalogue.undo(*select), "Change stock select");
  EXPECT_EQ(clip_value(clip_id(1), "favourite").integer(), 0);
  EXPECT_EQ(entries(), 0);
  // An id whose entry is gone gets the same answer as one that is not the newest.
  EXPECT_EQ(undo_message(*select), "Undo the most recent action first");
}

// Summaries are made from the state at the time of the action, so entries from before the rename
// keep saying "Hero shots" afterwards.
TEST_F(Journal, HistorySaysWhatEachActionChanged) {
  auto list = catalogue.save_list("Hero shots")["id"].get<std::string>();
  catalogue.bulk_membership(list, {clip_id(1), clip_id(2), clip_id(3)}, true);
  catalogue.set_membership(list, clip_id(2), false);
  // With the id of an existing list, save_list renames it; without one, as above, it creates a
  // list.
  catalogue.save_list("Hero selects", list);
  catalogue.favourite(clip_id(1), true);
  catalogue.bulk_membership(list, {clip_id(1), clip_id(3)}, false);
  // The new title is "Mine", yet the summary below names the clip by its file name.
  catalogue.edit(clip_id(3), {{"title", "Mine"}, {"description", "Boats."}, {"keywords", Json::array()}});
  catalogue.delete_list(list);
  std::vector<std::pair<std::string, std::string>> shown;
  for (const auto& h : catalogue.history()) shown.emplace_back(h["label"], h["summary"]);
  using P = std::pair<std::string, std::string>;
  // Newest first, so this reads in reverse order of the calls above. The counts follow the clips
  // changed: 3 added, then 1 removed, then the remaining 2.
  EXPECT_EQ(shown, (std::vector<P>{
                       {"Delete list", "Deleted list Hero selects"},
                       {"Edit clip description", "Edited the description of clip.mp4"},
                       {"Change list membership", "Removed 2 clips from Hero selects"},
                       {"Change stock select", "Marked clip.mp4 as stock select"},
                       {"Rename list", "Renamed Hero shots to Hero selects"},
                       {"Change list membership", "Removed 1 clip from Hero shots"},
                       {"Change list membership", "Added 3 clips to Hero shots"},
                       {"Create list", "Created list Hero shots"},
                   }));
  // Undo still answers the action's own label.
  EXPECT_EQ(catalogue.undo(catalogue.history()[0]["id"]), "Delete list");
}

// A history table without the summary column must still be readable, with the label standing in
// for the summary.
TEST(JournalHistory, EntriesFromBeforeSummariesShowTheirLabel) {
  TempDir dir;
  {
    // The inner block closes this catalogue before the file is opened again below.
    Catalogue old(dir / "data");
    // The table is rebuilt from a SELECT that leaves out summary, which gives a history table
    // without that column. The one entry is added after the swap.
    old.connect().exec_raw(
        "CREATE TABLE history_old AS SELECT id, label, created, changes FROM history; DROP TABLE history; "
        "ALTER TABLE history_old RENAME TO history; "
        "INSERT INTO history(id, label, created, changes) VALUES (7, 'Change list membership', 1, '[]');");
  }
  Catalogue catalogue(dir / "data");
  EXPECT_EQ(catalogue.history(), Json::parse(R"([{"id":7,"label":"Change list membership","created":1.0,)"
                                             R"("summary":"Change list membership"}])"));
}

// Undo compares the touched rows with the "after" state in the entry and refuses if they differ,
// since restoring would overwrite a later change.
TEST_F(Journal, UndoRefusedWhenATouchedRowChangedSince) {
  auto select = set_clip("Change stock select", clip_id(1), "favourite", 1);
  // Changed outside the journal (as a scan would), so this entry is still the newest.
  catalogue.connect().run("UPDATE clips SET favourite=0 WHERE id=?", clip_id(1));
  // The entry recorded favourite 1 after the action, but the row now holds 0. The refused entry
  // stays in the journal.
  EXPECT_EQ(undo_message(*select), "This item changed since the action; it cannot be undone safely");
  EXPECT_EQ(entries(), 1);

  // A row the action created that is gone again, and a deleted row that came back.
  auto db = catalogue.connect();
  db.run("DELETE FROM history");
  db.commit();
  // This scope has no column list, so the whole new row is recorded, with null as its state
  // before.
  auto created = organisation::track(db, "Create list", Scope{Table::lists, Where("id='l1'")},
                                     [](db::Connection& c) {
                                       c.run("INSERT INTO lists(id, name, name_key, created) VALUES('l1','A','a',1)");
                                     });
  db.commit();
  // The entry expects the row to be there after the action, so its absence counts as a change too.
  db.run("DELETE FROM lists WHERE id='l1'");
  db.commit();
  EXPECT_EQ(undo_message(*created), "This item changed since the action; it cannot be undone safely");
}

// Deleting a list also takes its memberships along. Undo must bring back the list first, because
// the membership rows refer to it.
TEST_F(Journal, UndoOfADeleteRecreatesParentsBeforeChildren) {
  auto db = catalogue.connect();
  // 10.25 here and 101.5 to 103.5 below are exact in binary, so the rows can be compared for
  // equality after their trip through the journal's JSON.
  db.run("INSERT INTO lists(id, name, name_key, created) VALUES('l1', 'Boats', 'boats', 10.25)");
  for (int i = 1; i <= 3; ++i)
    db.run("INSERT INTO list_clips(list_id, clip_id, added) VALUES('l1', ?, ?)", clip_id(i), 100.5 + i);
  db.commit();
  auto before_members = organisation::rows(db, Table::list_clips);
  auto before_list = organisation::rows(db, Table::lists);
  // Both tables must be in scope although the statement names just lists, or the memberships that
  // go with it would be lost to undo. The child table comes first.
  auto id = organisation::track(
      db, "Delete list",
      {Scope{Table::list_clips, Where("list_id=?", "l1")}, Scope{Table::lists, Where("id=?", "l1")}},
      [](db::Connection& c) { c.run("DELETE FROM lists WHERE id='l1'"); });
  // Undo works on another connection, which cannot see or change these rows until this one has
  // committed.
  db.commit();
  ASSERT_TRUE(id);
  auto changes = Json::parse(db.scalar("SELECT changes FROM history").text());
  // Three memberships and one list. The list is last, so going through the record backwards meets
  // it before its members.
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[3]["table"], "lists");

  EXPECT_EQ(catalogue.undo(*id), "Delete list");
  EXPECT_EQ(organisation::rows(db, Table::list_clips), before_members);
  EXPECT_EQ(organisation::rows(db, Table::lists), before_list);
}

// An undo that touches just a clip's metadata is allowed during an unfinished job, while one that
// changes which clips are in the catalogue has to wait.
TEST_F(Journal, UndoGuardDependsOnWhetherOnlyMetadataChanged) {
  auto archive = set_clip("Remove folder from catalogue", clip_id(2), "archived", 1);
  // Recorded second, so that it is the newest entry and can be undone first. That makes the
  // archive entry the newest in its turn.
  auto select = set_clip("Change stock select", clip_id(1), "favourite", 1);
  for (const char* state : {"paused", "review"}) {
    SCOPED_TRACE(state);
    catalogue.update_job({{"state", state}});
    ASSERT_TRUE(select);
    EXPECT_EQ(catalogue.undo(*select), "Change stock select");
    EXPECT_EQ(undo_message(*archive),
              "Finish or end the current scan and library check before changing folder links or "
              "undoing changes");
    EXPECT_EQ(clip_value(clip_id(2), "archived").integer(), 1);
    // Puts the undone entry back on top of the archive entry, so that the second state starts from
    // the same journal as the first.
    select = set_clip("Change stock select", clip_id(1), "favourite", 1);
  }
}

// Nothing is restored unless both the id and the stored record pass their checks.
TEST_F(Journal, UndoRefusesBadIdsAndTamperedRecords) {
  auto select = set_clip("Change stock select", clip_id(1), "favourite", 1);
  // The entry's id is 1, so true, 1.0 and "1" could all be converted to it. Only a JSON integer is
  // taken.
  for (const Json& id : {Json(true), Json(1.0), Json("1"), Json(nullptr)}) {
    SCOPED_TRACE(id.dump());
    EXPECT_EQ(undo_message(id), "Choose an undo action");
  }
  struct Case {
    const char* name;
    std::string changes;
  };
  const std::string key = R"("key":{"id":")" + clip_id(1) + R"("})";
  // The first record has a valid shape but names a table outside the journal. The second has a
  // column name that is really a piece of SQL: names cannot be bound as parameters, so they must
  // be known columns. The third is an object where a list is expected.
  const Case cases[] = {
      {"other table", R"([{"table":"settings","key":{"key":"theme"},"before":null,"after":{"key":"theme"}}])"},
      {"unknown column", R"([{"table":"clips",)" + key + R"(,"before":{"id":")" + clip_id(1) +
                             R"(","favourite=1;--":0},"after":{"id":")" + clip_id(1) + R"(","favourite":1}}])"},
      {"not a list", R"({"table":"clips"})"},
  };
  auto db = catalogue.connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the record of the same entry, which stays the newest because a refused
    // undo keeps it.
    db.run("UPDATE history SET changes=? WHERE id=?", c.changes, *select);
    db.commit();
    EXPECT_EQ(undo_message(*select), "Invalid undo record");
    // Still the value set by the action, so the refused record changed nothing.
    EXPECT_EQ(clip_value(clip_id(1), "favourite").integer(), 1);
  }
}

// The view is checked member by member: known names, the right JSON type and a range. A value of
// the wrong type is refused rather than converted.
TEST_F(Journal, SavedViewIsCheckedStrictly) {
  struct Case {
    const char* name;
    Json view;
    const char* error;  // empty: accepted
  };
  // Limits are tried on both sides: a scroll of 100000000 passes and 100000001 does not. Positions
  // must be integers, so 1.0 and true are refused as well as -1.
  const Case cases[] = {
      {"full view", {{"query", "boat"}, {"offset", 0}, {"scroll", 100000000}, {"favourite", true}}, ""},
      {"unknown member", {{"zoom", 1}}, "Invalid saved view"},
      {"not an object", Json::array(), "Invalid saved view"},
      {"long text", {{"query", std::string(1001, 'a')}}, "Invalid saved view"},
      {"text as number", {{"sort", 3}}, "Invalid saved view"},
      {"offset real", {{"offset", 1.0}}, "Invalid saved position"},
      {"offset boolean", {{"offset", true}}, "Invalid saved position"},
      {"scroll too large", {{"scroll", 100000001}}, "Invalid saved position"},
      {"offset negative", {{"offset", -1}}, "Invalid saved position"},
      {"favourite number", {{"favourite", 1}}, "Invalid saved selection"},
      // Filters pass the browse filter rules.
      {"unknown filter", {{"filters", {{"bogus", 1}}}}, "Invalid footage filters"},
      {"filters not an object", {{"filters", "{}"}}, "Invalid footage filters"},
      {"range backwards", {{"filters", {{"duration_min", 30}, {"duration_max", 10}}}},
       "The end of a filter range must follow its start"},
      {"duration as hexadecimal", {{"filters", {{"duration_min", "0x10"}}}}, "Duration must be a number of seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // InvalidValue alone is caught, so another kind of exception fails the test. If nothing is
    // thrown, the text stays empty, which is what the accepted case expects.
    try {
      catalogue.save_view_state(c.view);
    } catch (const InvalidValue& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
  // 1000 characters of a non-Latin script are within the limit; filters are always present.
  std::string long_text;
  // This character takes three bytes in UTF-8, so the text has 3000 bytes. It would be refused if
  // the limit of 1000 counted bytes.
  for (int i = 0; i < 1000; ++i) long_text += "船";
  catalogue.save_view_state({{"query", long_text}});
  EXPECT_EQ(catalogue.view_state(), (Json{{"query", long_text}, {"filters", Json::object()}}));
  // Stored in the validated form: numbers as numbers, empty values dropped.
  catalogue.save_view_state({{"filters", {{"duration_min", " 5 "}, {"camera", ""}}}});
  // " 5 " became the number 5.0 and the empty camera is gone. The query saved before is gone too,
  // since a save replaces the whole view.
  EXPECT_EQ(catalogue.view_state(), (Json{{"filters", {{"duration_min", 5.0}}}}));
}

// Two drives that both hold a folder scanned as /media/card: clips 1-2 on A (day1, day2),
// clip 3 on B (day1), clip 4 on A under another root.
class Removal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = catalogue.connect();
    for (const char* source : {"A", "B"})
      db.run("INSERT INTO storage_sources(id, name, mount, first_seen) VALUES(?, ?, '/media/card', 1)",
             source_id(source), std::string("Card ") + source);
    struct Clip {
      int n;
      const char* root;
      const char* relative;
      const char* source;
    };
    // The first three clips share one root path on two sources, so the path alone does not tell
    // which drive is meant.
    for (const Clip& c : {Clip{1, "/media/card", "day1/a.mp4", "A"}, Clip{2, "/media/card", "day2/b.mp4", "A"},
                          Clip{3, "/media/card", "day1/c.mp4", "B"}, Clip{4, "/media/other", "x/d.mp4", "A"}}) {
      insert_clip(db, {.id = clip_id(c.n), .relative_path = c.relative, .root = c.root});
      // Clips 1 and 2 give the same root and source, so the second insert is ignored. Three pairs
      // remain: the card on A, the card on B and the other root on A.
      db.run("INSERT OR IGNORE INTO storage_roots(root, source_id) VALUES(?, ?)", c.root, source_id(c.source));
      db.run("INSERT INTO storage_files(clip_id, source_id, relative_path, parent) VALUES(?, ?, ?, '')",
             clip_id(c.n), source_id(c.source), c.relative);
    }
  }
  // Source ids are 32 characters long: all "a" for A and all "b" for B.
  static std::string source_id(const char* name) { return std::string(32, name[0] == 'A' ? 'a' : 'b'); }
  std::string visible() {
    std::string ids;
    // Keeps just the tail of each id, so that the clips not archived read as a short text such as
    // "124" when clip 3 is hidden.
    for (const auto& r : catalogue.connect().query("SELECT id FROM clips WHERE archived=0 ORDER BY id"))
      ids += r[0].text().substr(19);
    return ids;
  }
  std::string registry() {
    auto db = catalogue.connect();
    // Source ids, number of roots and number of files in one text, so that the whole registry can
    // be compared at once. At the start the counts are 3 and 4.
    return db.scalar("SELECT group_concat(id) FROM (SELECT id FROM storage_sources ORDER BY id)").text() + "|" +
           db.scalar("SELECT count(*) FROM storage_roots").text() + "|" +
           db.scalar("SELECT count(*) FROM storage_files").text();
  }

  TempDir dir;
  Catalogue catalogue{dir / "data"};
};

TEST_F(Removal, LinkedFoldersAreCountedPerSourceRootAndLocation) {
  auto folders = catalogue.linked_folders();
  // One entry per combination of source, root and first folder: day1 and day2 of the card on A, x
  // of the other root on A, and day1 of the card on B.
  ASSERT_EQ(folders.size(), 4u);
  EXPECT_EQ(folders[0], (Json{{"root", "/media/card"}, {"location", "day1"}, {"source_id", source_id("A")},
                              {"source_name", "Card A"}, {"count", 1}, {"bytes", 1000}}));
  EXPECT_EQ(folders[3]["source_name"], "Card B");
}

TEST_F(Removal, FolderOnTwoDrivesNeedsItsSourceAndUndoShowsItAgain) {
  // Both sources have a day1 under this root, so without a source the call is refused instead of
  // removing from both.
  EXPECT_EQ(error_of([&] { catalogue.remove_folder("/media/card", "day1", nullptr); }),
            "This path belongs to several drives. Choose the source in Linked folders.");
  EXPECT_EQ(error_of([&] { catalogue.remove_folder("", nullptr, nullptr); }), "Choose a linked folder");
  EXPECT_EQ(error_of([&] { catalogue.remove_folder("/media/card", 3, nullptr); }), "Choose a linked folder");
  // An id of the right length that no source has, so the refusal is about the source being
  // unknown, not about its form.
  EXPECT_EQ(error_of([&] { catalogue.remove_folder("/media/card", nullptr, std::string(32, 'c')); }), "Source not found");
  EXPECT_EQ(visible(), "1234");

  // Of the two day1 folders just the one on B goes, which hides clip 3 and leaves clip 1.
  EXPECT_EQ(catalogue.remove_folder("/media/card", "day1", source_id("B")), 1);
  EXPECT_EQ(visible(), "124");
  EXPECT_EQ(error_of([&] { catalogue.remove_folder("/media/card", "day1", source_id("B")); }),
            "This folder is no longer linked");
  // This root belongs to A alone, so no source is needed.
  EXPECT_EQ(catalogue.remove_folder("/media/other", nullptr, nullptr), 1);
  EXPECT_EQ(visible(), "12");

  // Undoing a removal changes folder links and so is refused while a scan is paused. The refusal
  // keeps the entry, and the same id works once the job is idle.
  catalogue.update_job({{"state", "paused"}});
  auto newest = catalogue.history()[0]["id"];
  EXPECT_EQ(error_of([&] { catalogue.undo(newest); }),
            "Finish or end the current scan and library check before changing folder links or undoing changes");
  catalogue.update_job({{"state", "idle"}});
  EXPECT_EQ(catalogue.undo(newest), "Remove folder from catalogue");
  EXPECT_EQ(catalogue.undo(catalogue.history()[0]["id"]), "Remove folder from catalogue");
  EXPECT_EQ(visible(), "1234");
}

// While a scan waits for review folder removals are refused, except for the folder under review
// itself: removing it ends the scan and clears what the scan left behind.
TEST_F(Removal, RemovingTheFolderUnderReviewEndsThatScan) {
  auto db = catalogue.connect();
  // The queue, the folder list and the run setting are the three leftovers that must go with the
  // scan.
  db.run("INSERT INTO scan_queue(clip_id) VALUES(?)", clip_id(4));
  db.run("INSERT INTO scan_folders(path) VALUES('/media/other/x')");
  db.run("INSERT INTO settings(key, value) VALUES('pipeline_run', '{}')");
  db.commit();
  catalogue.update_job({{"state", "review"}, {"root", "/media/other"}, {"source_id", source_id("A")}});
  // Another folder is refused while the scan waits for review.
  EXPECT_EQ(error_of([&] { catalogue.remove_folder("/media/card", nullptr, source_id("A")); }),
            "Finish or end the current scan and library check before changing folder links or undoing changes");

  EXPECT_EQ(catalogue.remove_folder("/media/other", nullptr, nullptr), 1);
  // The job is checked both as the catalogue reports it and as it is stored, so the two cannot
  // drift apart.
  EXPECT_EQ(catalogue.job_snapshot(), (Json{{"state", "idle"}}));
  EXPECT_EQ(db.scalar("SELECT value FROM settings WHERE key='job'").text(), R"({"state":"idle"})");
  // Counts are never negative, so a sum of 0 means that all three are empty.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM scan_queue").integer() + db.scalar("SELECT count(*) FROM scan_folders").integer() +
                db.scalar("SELECT count(*) FROM settings WHERE key='pipeline_run'").integer(),
            0);
}

TEST_F(Removal, UndoingASourceRemovalRecreatesTheSourceBeforeWhatHangsOnIt) {
  // Taken before the removal, to compare with the registry after undo.
  const std::string before = registry();
  EXPECT_EQ(error_of([&] { catalogue.remove_source(std::string(41, 'a')); }), "Choose a drive or folder source");
  EXPECT_EQ(error_of([&] { catalogue.remove_source(""); }), "Choose a drive or folder source");
  EXPECT_EQ(error_of([&] { catalogue.remove_source(std::string(32, 'c')); }), "Source not found");

  // The storage view was left on the source that goes: it returns to the home view.
  catalogue.storage_view(Json{{"mode", "folders"}, {"scope", "source"}, {"source", source_id("A")}, {"folder", "DCIM"}});
  // Clips 1, 2 and 4 are on A, which gives 3 removed.
  EXPECT_EQ(catalogue.remove_source(source_id("A")), (Json{{"removed", 3}, {"source", "Card A"}}));
  EXPECT_EQ(catalogue.storage_view()["mode"], "home");
  EXPECT_EQ(catalogue.storage_view()["source"], "");
  EXPECT_EQ(visible(), "3");
  EXPECT_EQ(registry(), source_id("B") + "|1|1");
  // The removal is the one action in this journal, so the query finds a single entry.
  auto changes = Json::parse(catalogue.connect().scalar("SELECT changes FROM history").text());
  std::vector<std::string> tables;
  for (const auto& c : changes) tables.push_back(c["table"]);
  // Clips come first and the source last. Undo has to recreate the source before the roots and
  // files that refer to it, which is the reverse of this order.
  EXPECT_EQ(tables.front(), "clips");
  EXPECT_EQ(tables.back(), "storage_sources");

  EXPECT_EQ(catalogue.undo(catalogue.history()[0]["id"]), "Remove source from catalogue");
  EXPECT_EQ(registry(), before);
  EXPECT_EQ(visible(), "1234");
}

}  // namespace
}  // namespace reelwright
