// Lists and their members on a real catalogue file, with the journal behind every change.

#include "reelwright/store/lists.hpp"

#include <gtest/gtest.h>

#include "clip_rows.hpp"
#include "error_of.hpp"
#include "harness.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/base/errors.hpp"

namespace reelwright {
namespace {

using rwtest::clip_id;
using rwtest::error_of;
using rwtest::insert_clip;
using rwtest::TempDir;

TEST(ListName, TrimsAndRefusesBadNames) {
  struct Case {
    const char* name;
    Json value;
    // One string serves for both outcomes, because the loop below puts either the returned name or
    // the text of the exception into got.
    std::string result;  // the trimmed name, or the error
  };
  const std::string eighty(80, 'n');
  // Each "ж" takes two bytes in UTF-8, so this is 80 characters in 160 bytes and passes only if
  // characters are counted.
  std::string eighty_cyrillic;
  for (int i = 0; i < 80; ++i) eighty_cyrillic += "ж";
  // Trimming comes before the length check, so 80 characters with spaces and a tab around them are
  // accepted. A tab is dropped at the ends but refused inside. The C1 cases mark the upper edge of
  // the refused range: U+009F fails and U+00A0 passes.
  const Case cases[] = {
      {"80 characters inside spaces", "  " + eighty + "\t ", eighty},
      {"80 Cyrillic characters", eighty_cyrillic, eighty_cyrillic},
      {"81 characters", eighty + "n", "Use a list name of 1–80 characters, without line breaks"},
      {"tab inside", "Drone\tshots", "Use a list name of 1–80 characters, without line breaks"},
      {"line break inside", "Drone\nshots", "Use a list name of 1–80 characters, without line breaks"},
      {"spaces only", "   ", "Use a list name of 1–80 characters, without line breaks"},
      {"DEL inside", "Drone\x7Fshots", "Use a list name of 1–80 characters, without line breaks"},
      {"C1 control inside", "Drone\u0085shots", "Use a list name of 1–80 characters, without line breaks"},
      {"last C1 control", "Drone\u009Fshots", "Use a list name of 1–80 characters, without line breaks"},
      {"first character after C1", "Drone\u00A0shots", "Drone\u00A0shots"},
      {"not text", 5, "Enter a list name"},
      {"missing", nullptr, "Enter a list name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      got = list_name(c.value);
    } catch (const InvalidValue& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result);
  }
}

class Lists : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = catalogue.connect();
    // Clips 1 to 4 are visible and clip 9 is archived. Other ids, such as 77, have no row.
    for (int i = 1; i <= 4; ++i) insert_clip(db, {.id = clip_id(i)});
    insert_clip(db, {.id = clip_id(9), .archived = 1});
  }
  std::int64_t entries() { return catalogue.connect().scalar("SELECT count(*) FROM history").integer(); }
  // Maps each member's clip id to the time it was added. Comparing two of these therefore checks
  // the times as well as who is in the list.
  Json members(const std::string& list) {
    Json out = Json::object();
    for (const auto& r : catalogue.connect().query(
             "SELECT clip_id, added FROM list_clips WHERE list_id=? ORDER BY clip_id", list))
      out[r[0].text()] = r[1].real();
    return out;
  }
  // The changes of the latest journal entry, found by the highest id, as a list with one element
  // for each row touched.
  Json newest_changes() {
    return Json::parse(
        catalogue.connect().scalar("SELECT changes FROM history ORDER BY id DESC LIMIT 1").text());
  }

  TempDir dir;
  Catalogue catalogue{dir / "data"};
};

TEST_F(Lists, NamesCollideAfterFullCaseFolding) {
  auto drone = catalogue.save_list("drone Shots");
  EXPECT_EQ(drone["name"], "drone Shots");
  EXPECT_EQ(drone["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(error_of([&] { catalogue.save_list("Drone shots"); }), "A list with this name already exists");
  // Full case folding turns "ß" into "ss", so both spellings get the key "strasse". Plain
  // lower-casing would keep the "ß" and let the second name through.
  catalogue.save_list("Straße");
  EXPECT_EQ(error_of([&] { catalogue.save_list("STRASSE"); }), "A list with this name already exists");
  // Four calls but two entries: the refused names left nothing in the journal.
  EXPECT_EQ(entries(), 2);

  // A list may take its own name in another case; one journalled change.
  catalogue.save_list("Drone Shots", drone["id"]);
  EXPECT_EQ(entries(), 3);
  auto changes = newest_changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["before"]["name"], "drone Shots");
  EXPECT_EQ(changes[0]["after"]["name"], "Drone Shots");
  EXPECT_EQ(catalogue.history()[0]["label"], "Rename list");
  // An id of the right length that belongs to no list. Being refused, this call adds no entry
  // either, so the rename stays the newest one for the undo below.
  EXPECT_EQ(error_of([&] { catalogue.save_list("Other", std::string(32, 'f')); }), LIST_NOT_FOUND);

  auto summaries = catalogue.lists();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0]["name"], "Drone Shots");
  EXPECT_EQ(summaries[1]["name"], "Straße");

  // Undoing the creation removes the list again.
  catalogue.undo(catalogue.history()[0]["id"]);
  // The newest entry is the rename, so the undo brings back the old spelling and the list itself
  // stays.
  EXPECT_EQ(catalogue.lists()[0]["name"], "drone Shots");
}

TEST_F(Lists, DeletingJournalsMembersThenListAndUndoRestoresTheirTimes) {
  auto id = catalogue.save_list("Boats")["id"].get<std::string>();
  catalogue.bulk_membership(id, {clip_id(1), clip_id(2), clip_id(3)}, true);
  // Kept with the added times, so the check after the undo fails if members come back with new
  // ones.
  Json before = members(id);
  catalogue.delete_list(id);
  EXPECT_TRUE(catalogue.lists().empty());
  auto changes = newest_changes();
  // Three member rows and then the list row. The order is part of what is tested: members are
  // recorded first, the list last.
  ASSERT_EQ(changes.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(changes[i]["table"], "list_clips");
  EXPECT_EQ(changes[3]["table"], "lists");
  EXPECT_EQ(error_of([&] { catalogue.delete_list(id); }), LIST_NOT_FOUND);

  EXPECT_EQ(catalogue.undo(catalogue.history()[0]["id"]), "Delete list");
  EXPECT_EQ(members(id), before);
  EXPECT_EQ(catalogue.lists()[0]["count"], 3);
}

TEST_F(Lists, UndoThatWouldGiveBackATakenNameIsRefusedWithTheNameMessage) {
  // Builds a journal whose two newest entries would each give back a name: the deletion of "Boats"
  // on top, the renaming of "Gulls" to "Terns" beneath it.
  auto boats = catalogue.save_list("Boats")["id"].get<std::string>();
  catalogue.bulk_membership(boats, {clip_id(1)}, true);
  auto gulls = catalogue.save_list("Gulls")["id"].get<std::string>();
  catalogue.save_list("Terns", gulls);
  catalogue.delete_list(boats);
  // Both old names taken by a list the journal never saw (written by another program).
  auto take = [&](const char* id, const char* name) {
    // Goes past save_list, so nothing is journalled. The key still has to come from list_name_key,
    // or the names would not collide with the old ones.
    catalogue.connect().run("INSERT INTO lists(id, name, name_key, created) VALUES(?, ?, ?, 1)",
                            std::string(32, id[0]), name, list_name_key(name));
  };
  take("a", "BOATS");
  take("b", "gulls");
  // "Boats" and "BOATS" share a key, so the list cannot be restored. The caller gets the same
  // message as when saving a taken name.
  EXPECT_EQ(error_of([&] { catalogue.undo(catalogue.history()[0]["id"]); }), "A list with this name already exists");
  // A refused undo leaves its entry in place, so it can be tried again once the name is free.
  EXPECT_EQ(catalogue.history()[0]["label"], "Delete list");
  EXPECT_EQ(catalogue.lists().size(), 3u);  // Gulls/Terns and the two others; nothing restored

  catalogue.connect().run("DELETE FROM lists WHERE id=?", std::string(32, 'a'));
  // With "BOATS" gone the same undo succeeds, and the next entry moves to the front. That is the
  // rename, which would bring back "Gulls" and is still blocked by "gulls".
  EXPECT_EQ(catalogue.undo(catalogue.history()[0]["id"]), "Delete list");
  EXPECT_EQ(error_of([&] { catalogue.undo(catalogue.history()[0]["id"]); }), "A list with this name already exists");
  EXPECT_EQ(catalogue.history()[0]["label"], "Rename list");
}

TEST_F(Lists, BulkMembershipIsAllOrNothing) {
  auto id = catalogue.save_list("Boats")["id"].get<std::string>();
  catalogue.bulk_membership(id, {clip_id(1)}, true);
  Json first = members(id);
  auto history = entries();

  struct Case {
    const char* name;
    Json ids;
    Json value;
    const char* error;
  };
  // In the archived case a valid clip comes before the bad one, so adding clips one at a time
  // without rolling back would leave clip 2 behind. The unknown clip is tried with false, because
  // removal checks the ids too.
  const Case cases[] = {
      {"no ids", Json::array(), true, "Select between 1 and 500 clips"},
      {"501 ids", Json(std::vector<std::string>(501, clip_id(2))), true, "Select between 1 and 500 clips"},
      {"id not text", {clip_id(2), 7}, true, "Select between 1 and 500 clips"},
      {"ids not a list", clip_id(2), true, "Select between 1 and 500 clips"},
      {"value 1", {clip_id(2)}, 1, "Membership must be true or false"},
      {"archived clip among valid ones", {clip_id(2), clip_id(9), clip_id(3)}, true, "A selected clip no longer exists"},
      {"unknown clip", {clip_id(2), clip_id(77)}, false, "A selected clip no longer exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { catalogue.bulk_membership(id, c.ids, c.value); }), c.error);
    // Checked after each case against the one member added at the start, times included.
    EXPECT_EQ(members(id), first);
    EXPECT_EQ(entries(), history);
  }
  EXPECT_EQ(error_of([&] { catalogue.bulk_membership(std::string(32, 'e'), {clip_id(1)}, true); }), LIST_NOT_FOUND);

  // 500 ids with repeats are fine; an existing member keeps its time and is not journalled.
  std::vector<std::string> many;
  // 1 + i % 3 runs 1, 2, 3, 1 and so on: 500 ids, exactly the limit, but three clips. Clip 1 is a
  // member already, which leaves two rows to add and two changes to journal.
  for (int i = 0; i < 500; ++i) many.push_back(clip_id(1 + i % 3));
  catalogue.bulk_membership(id, many, true);
  Json after = members(id);
  EXPECT_EQ(after.size(), 3u);
  EXPECT_EQ(after[clip_id(1)], first[clip_id(1)]);
  auto changes = newest_changes();
  ASSERT_EQ(changes.size(), 2u);
  // A null before marks a row that did not exist, so both changes are additions and neither
  // touches clip 1.
  for (const auto& c : changes) EXPECT_TRUE(c["before"].is_null());
  EXPECT_EQ(catalogue.history()[0]["label"], "Change list membership");

  // An archived member no longer counts; removing works on the single-clip path too.
  catalogue.connect().run("UPDATE clips SET archived=1 WHERE id=?", clip_id(3));
  // The member row of clip 3 is still there; the count leaves it out because the clip is archived.
  // So count can be lower than the number of stored members.
  EXPECT_EQ(catalogue.lists()[0]["count"], 2);
  catalogue.set_membership(id, clip_id(2), false);
  EXPECT_FALSE(members(id).contains(clip_id(2)));
  catalogue.undo(catalogue.history()[0]["id"]);
  EXPECT_TRUE(members(id).contains(clip_id(2)));
}

TEST_F(Lists, SmartListsAreListedButHoldNoMembers) {
  // Inserted by SQL with a value in rules, which is what sets a smart list apart from a regular
  // one.
  catalogue.connect().run(
      "INSERT INTO lists(id, name, name_key, created, rules) VALUES(?, 'Night', 'night', 1, ?)",
      std::string(32, 'a'), R"({"filters":{}})");
  auto summaries = catalogue.lists();
  ASSERT_EQ(summaries.size(), 1u);
  // Rules are handed out as the stored text and not as a parsed object. The count is 0 whatever
  // the filters would match.
  EXPECT_EQ(summaries[0], (Json{{"id", std::string(32, 'a')}, {"name", "Night"}, {"rules", R"({"filters":{}})"}, {"count", 0}}));
  EXPECT_EQ(error_of([&] { catalogue.bulk_membership(std::string(32, 'a'), {clip_id(1)}, true); }),
            "Smart lists update from their filters; choose a regular list");
  // Renaming keeps its rules.
  catalogue.save_list("Night time", std::string(32, 'a'));
  EXPECT_EQ(catalogue.lists()[0]["rules"], R"({"filters":{}})");
}

TEST_F(Lists, ClipListsNeedAVisibleClip) {
  auto b = catalogue.save_list("B")["id"].get<std::string>();
  auto a = catalogue.save_list("A")["id"].get<std::string>();
  catalogue.set_membership(a, clip_id(1), true);
  catalogue.set_membership(b, clip_id(1), true);
  // The ids are made by save_list, so which one sorts first is not known here. The result is
  // ordered by id, not by name or by the time of joining.
  Json expected = a < b ? Json{a, b} : Json{b, a};
  EXPECT_EQ(catalogue.clip_lists(clip_id(1)), expected);
  // A visible clip in no list gives an empty array, while the archived clip below is an error.
  EXPECT_EQ(catalogue.clip_lists(clip_id(2)), Json::array());
  EXPECT_EQ(error_of([&] { catalogue.clip_lists(clip_id(9)); }), "Clip not found");
}

}  // namespace
}  // namespace reelwright
