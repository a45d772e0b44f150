// Folder summaries, folder labels, smart lists and clip notes on a real catalogue file, with
// the journal behind every change.

#include "reelwright/library/library.hpp"

#include <gtest/gtest.h>

#include "clip_rows.hpp"
#include "error_of.hpp"
#include "harness.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/library/editor_export.hpp"
#include "reelwright/store/clips.hpp"
#include "reelwright/store/filters.hpp"
#include "reelwright/store/lists.hpp"

namespace reelwright {
namespace {

using rwtest::clip_id;
using rwtest::error_of;
using rwtest::insert_clip;
using rwtest::TempDir;

// Clips are written with plain SQL, which leaves no journal entry, so the history holds only what
// a test does through the catalogue's own methods. Revisions do move with these writes, so tests
// compare them with a value read after the setup.
class Library : public ::testing::Test {
 protected:
  // A clip in folder (root, location) with its metadata and generated record.
  std::string add(const std::string& root, const std::string& location, const Json& metadata = Json::object(),
                  const Json& ai = Json::object(), const std::string& filename = "") {
    // The running number gives each clip its own id, and the id doubles as the file name when none
    // is given, which keeps relative paths apart.
    std::string id = clip_id(++clips_);
    auto db = catalogue.connect();
    insert_clip(db, {.id = id, .relative_path = location + "/" + (filename.empty() ? id + ".mp4" : filename),
                     .root = root});
    // Left-out arguments are stored as an empty JSON object, not as NULL.
    db.run("UPDATE clips SET metadata=?, ai=? WHERE id=?", dump_compact(metadata), dump_compact(ai), id);
    return id;
  }
  Json summary(const std::string& root, const std::string& location) {
    for (const Json& s : catalogue.folder_summaries())
      if (s["root"] == root && s["location"] == location) return s;
    // A null Json means the folder is not among the summaries, which tests check with is_null.
    return nullptr;
  }
  std::int64_t revision(const std::string& root, const std::string& location) {
    return catalogue.connect()
        .scalar("SELECT revision FROM folder_revisions WHERE root=? AND location=?", root, location)
        .integer();
  }
  std::string newest_label() { return catalogue.history()[0]["label"]; }

  TempDir dir;
  Catalogue catalogue{dir / "data"};
  int clips_ = 0;
};

TEST_F(Library, RevisionsFollowEveryClipChangeOfTheirFolders) {
  std::string a = add("/footage", "day1");
  add("/footage", "day2");
  // Adding the clips has already moved the revisions, so everything below is measured from here.
  std::int64_t one = revision("/footage", "day1"), two = revision("/footage", "day2");
  catalogue.connect().run("UPDATE clips SET status='error' WHERE id=?", a);
  // One changed row moves its own folder by one and leaves the neighbour alone.
  EXPECT_EQ(revision("/footage", "day1"), one + 1);
  EXPECT_EQ(revision("/footage", "day2"), two);
  catalogue.connect().run("UPDATE clips SET location='day2' WHERE id=?", a);
  // A move counts for both ends: day1 is now two past its start, by the status change and the
  // departure, and day2 one past, by the arrival.
  EXPECT_EQ(revision("/footage", "day1"), one + 2);
  EXPECT_EQ(revision("/footage", "day2"), two + 1);

  // A folder whose clips are all hidden leaves the summaries; its revision row stays.
  ASSERT_FALSE(summary("/footage", "day2").is_null());
  catalogue.connect().run("UPDATE clips SET archived=1 WHERE location='day2'");
  EXPECT_TRUE(summary("/footage", "day2").is_null());
  EXPECT_GT(revision("/footage", "day2"), two);

  // Folders that existed before the revision table get a row at the next start.
  catalogue.connect().run("DELETE FROM folder_revisions");
  Catalogue reopened(dir / "data");
  // Both clips are in day2 by now, so day1 gets no row. The hidden clips still earn their folder
  // one, and two clips give a single row.
  EXPECT_EQ(reopened.connect().scalar("SELECT group_concat(location) FROM folder_revisions").text(), "day2");
}

TEST_F(Library, SummariesDrawFactsFromPathsMediaAndShotTypes) {
  // A Windows path, so the client and the name must be found between backslashes.
  const std::string clients = "D:\\Clients\\Acme\\Shoot";
  add(clients, "Footage", {{"camera", "FX3"}, {"width", 3840}, {"height", 2160}, {"fps", 29.97}, {"codec", "hevc"}},
      {{"shot_type", "aerial"}, {"title", "Harbour at dawn."}});
  // Leaves out camera and size to fill the "Unknown" counts, and its title differs from the first
  // only by the closing full stop.
  add(clients, "Footage", {{"fps", 25.0}, {"codec", "h264"}}, {{"shot_type", "aerial"}, {"title", "Harbour at dawn"}});
  add(clients, "2024-05-01 Harbour", Json::object(), {{"shot_type", "ground"}});
  add("/srv/Stock Footage/Coast", "Waves", {{"recorded_at", "2023-03-04T10:00:00Z"}}, {{"shot_type", "aerial"}});
  add("/srv/Stock Footage/Coast", "Waves", {{"recorded_at", "2023-03-01 08:00"}}, {{"shot_type", "ground"}});
  // Were this date accepted, it would become the start of the range expected below. The clip has
  // no shot type, so it adds nothing to the footage type either.
  add("/srv/Stock Footage/Coast", "Waves", {{"recorded_at", "2023-02-30"}});  // no such day

  Json footage = summary(clients, "Footage");
  EXPECT_EQ(footage["client"], "Acme");
  // The name comes from the last part of the root, not from the location "Footage".
  EXPECT_EQ(footage["name"], "Shoot");
  EXPECT_EQ(footage["count"], 2);
  EXPECT_EQ(footage["footage_type"], "Aerial");
  EXPECT_EQ(footage["shoot_date"], "");
  EXPECT_EQ(footage["provenance"],
            Json::parse(R"({"client":"Folder path","place":"Unknown","shoot_date":"Unknown",)"
                        R"("footage_type":"AI shot classifications"})"));
  // Each group adds up to the folder's two clips. A whole rate loses its decimals, so 25.0 becomes
  // "25 fps", and codecs are shown in capitals.
  EXPECT_EQ(footage["technical"],
            Json::parse(R"({"camera":{"FX3":1,"Unknown":1},"resolution":{"3840 × 2160":1,"Unknown":1},)"
                        R"("frame_rate":{"25 fps":1,"29.97 fps":1},"codec":{"H264":1,"HEVC":1}})"));
  // The two titles count as one once the full stop is dropped, so it is not listed twice.
  EXPECT_EQ(footage["description"], "Harbour at dawn");
  EXPECT_EQ(footage["automatic"], true);

  Json dated = summary(clients, "2024-05-01 Harbour");
  // The clip has no recorded date, so the day can only come from the folder's name.
  EXPECT_EQ(dated["shoot_date"], "2024-05-01");
  EXPECT_EQ(dated["provenance"]["shoot_date"], "Folder date");
  EXPECT_EQ(dated["footage_type"], "Ground");
  // No clip here has a title yet, so the summary carries the placeholder text.
  EXPECT_EQ(dated["description"], PREPARING_DESCRIPTIONS);

  Json stock = summary("/srv/Stock Footage/Coast", "Waves");
  EXPECT_EQ(stock["place"], "Waves");
  EXPECT_EQ(stock["provenance"]["place"], "Stock folder name");
  // The earlier date belongs to the clip added second, so the range follows the dates and not the
  // order of adding. Both ways of writing the time are read, and only the day is kept.
  EXPECT_EQ(stock["shoot_date"], "2023-03-01 – 2023-03-04");
  EXPECT_EQ(stock["provenance"]["shoot_date"], "Embedded media date");
  // One aerial and one ground clip together make "Mixed".
  EXPECT_EQ(stock["footage_type"], "Mixed");
  EXPECT_EQ(stock["client"], "");
  EXPECT_EQ(stock["provenance"]["client"], "Unknown");
}

TEST_F(Library, ShootsBeatLabelsAndLabelsBeatPaths) {
  const std::string root = "/work/Clients/Acme/Launch";
  add(root, "day1");
  add(root, "day2");
  {
    auto db = catalogue.connect();
    // The shoot has a client but an empty place, so the two fields of one folder must be settled
    // separately. Only day1 is tied to it.
    db.run("INSERT INTO shoots(id, name, client, place) VALUES('s', 'Launch film', 'Acme Corp', '')");
    db.run("INSERT INTO shoot_folders VALUES(?, 'day1', 's')", root);
  }
  catalogue.save_folder(root, "day1", "Day one", "  Rockets.  ", Json{{"client", "Label client"}, {"place", "Pad 3"}});
  // The client is given but empty, which is not the same as leaving it out: it must hide the
  // "Acme" that the path would supply.
  catalogue.save_folder(root, "day2", "Day two", "", Json{{"client", ""}});

  Json one = summary(root, "day1");
  EXPECT_EQ(one["client"], "Acme Corp");
  EXPECT_EQ(one["provenance"]["client"], "Confirmed shoot record");
  EXPECT_EQ(one["place"], "Pad 3");  // the shoot's place is empty, so the label's wins
  EXPECT_EQ(one["provenance"]["place"], "Your entry");
  EXPECT_EQ(one["name"], "Day one");
  EXPECT_EQ(one["shoot_id"], "s");
  EXPECT_EQ(one["shoot_name"], "Launch film");
  // The spaces around the saved text are trimmed.
  EXPECT_EQ(one["description"], "Rockets.");
  EXPECT_EQ(one["automatic"], false);

  Json two = summary(root, "day2");
  EXPECT_EQ(two["client"], "");  // an empty entry of the user's beats the folder path
  EXPECT_EQ(two["provenance"]["client"], "Your entry");
  // Automatic follows the description: day2 has a saved name and details but no text of the
  // user's, while day1 above has one.
  EXPECT_EQ(two["automatic"], true);

  // Saving again without details keeps the stored ones; the label change is seen at once.
  catalogue.save_folder(root, "day1", "Day 1", "Rockets.");
  EXPECT_EQ(summary(root, "day1")["place"], "Pad 3");
  EXPECT_EQ(summary(root, "day1")["name"], "Day 1");
  EXPECT_EQ(newest_label(), "Edit folder description");
  // Undoing the second save brings back the first label, not the state before any label.
  catalogue.undo(catalogue.history()[0]["id"]);
  EXPECT_EQ(summary(root, "day1")["name"], "Day one");
}

TEST_F(Library, FolderLabelsRefuseBadInputAndChangeNothing) {
  add("/footage", "day1");
  add("/footage", "hidden");
  catalogue.connect().run("UPDATE clips SET archived=1 WHERE location='hidden'");
  struct Case {
    const char* name;
    Json location, label, description, details;
    std::string error;
  };
  // Each case spoils one argument and keeps the others valid, so the message can only come from
  // that one. A folder whose clips are all hidden is refused just like one that does not exist.
  const Case cases[] = {
      {"name not text", "day1", 3, "", nullptr, "Enter a list name"},
      {"name with a line break", "day1", "a\nb", "", nullptr, "Use a list name of 1–80 characters, without line breaks"},
      {"long description", "day1", "Day", std::string(501, 'd'), nullptr, FOLDER_DESCRIPTION_TOO_LONG},
      {"description not text", "day1", "Day", 5, nullptr, FOLDER_DESCRIPTION_TOO_LONG},
      {"unknown detail", "day1", "Day", "", Json{{"weather", "rain"}}, INVALID_FOLDER_DETAILS},
      {"long detail", "day1", "Day", "", Json{{"place", std::string(161, 'p')}}, INVALID_FOLDER_DETAILS},
      {"detail not text", "day1", "Day", "", Json{{"client", 1}}, INVALID_FOLDER_DETAILS},
      {"details not an object", "day1", "Day", "", Json::array(), INVALID_FOLDER_DETAILS},
      {"only hidden clips", "hidden", "Day", "", nullptr, FOLDER_NOT_FOUND},
      {"no such folder", "day9", "Day", "", nullptr, FOLDER_NOT_FOUND},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { catalogue.save_folder("/footage", c.location, c.label, c.description, c.details); }),
              c.error)
        << c.name;
  // A refused save must leave neither a label nor a journal entry. The setup wrote its clips by
  // SQL, so an empty history is the right expectation.
  EXPECT_EQ(catalogue.connect().scalar("SELECT count(*) FROM folder_labels").integer(), 0);
  EXPECT_TRUE(catalogue.history().empty());
  // 500 characters is the longest description accepted, and 501 was refused above. This save
  // succeeds and writes a label, so it has to come after the two checks for emptiness.
  EXPECT_EQ(error_of([&] { catalogue.save_folder("/footage", "day1", "Day", std::string(500, 'd')); }), "");
}

TEST_F(Library, SmartListRulesAreCheckedAndStoredWithEveryField) {
  // Validation fills in whatever is left out, so even empty rules come back with all seven fields.
  EXPECT_EQ(LibraryFeatures::validate_rules(Json::object()),
            Json::parse(R"({"query":"","location":"","root":"","kind":"","status":"","favourite":false,"filters":{}})"));
  struct Case {
    const char* name;
    Json rules;
    std::string error;
  };
  // The last case takes its expected message from the filter check itself, so it tests that the
  // error is passed on unchanged, whatever its wording.
  const Case cases[] = {
      {"not an object", Json::array(), INVALID_SMART_RULES},
      {"unknown key", Json{{"colour", "red"}}, INVALID_SMART_RULES},
      {"long query", Json{{"query", std::string(501, 'q')}}, INVALID_SMART_RULES},
      {"root not text", Json{{"root", 1}}, INVALID_SMART_RULES},
      {"favourite as a number", Json{{"favourite", 1}}, INVALID_FAVOURITE_RULE},
      {"bad footage filter", Json{{"filters", {{"duration_min", "ten"}}}},
       error_of([] { filters::validate(Json{{"duration_min", "ten"}}); })},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { LibraryFeatures::validate_rules(c.rules); }), c.error) << c.name;

  Json saved = catalogue.save_smart("  Aerials ", Json{{"kind", "aerial"}, {"favourite", true}});
  EXPECT_EQ(saved["name"], "Aerials");
  std::string id = saved["id"];
  EXPECT_EQ(newest_label(), "Create smart list");
  Json stored = catalogue.connect().scalar("SELECT rules FROM lists WHERE id=?", id).parse_json();
  EXPECT_EQ(stored["kind"], "aerial");
  // Only two rules were given; the other five are stored with their defaults.
  EXPECT_EQ(stored.size(), 7u);

  // Passing an id edits that list instead of making a new one, as the journal label shows.
  catalogue.save_smart("Aerial selects", Json{{"kind", "aerial"}}, id);
  EXPECT_EQ(newest_label(), "Edit smart list");
  std::string manual = catalogue.save_list("Hero shots")["id"];
  // An id that belongs to a manual list is refused, so a list cannot change its sort by being
  // saved.
  EXPECT_EQ(error_of([&] { catalogue.save_smart("Hero", Json::object(), manual); }), MANUAL_LIST_NOT_SMART);
  // Names clash regardless of case, and across both sorts of list: "Hero shots" is a manual one.
  EXPECT_EQ(error_of([&] { catalogue.save_smart("HERO SHOTS", Json::object()); }), "A list with this name already exists");
  EXPECT_EQ(error_of([&] { catalogue.save_smart("Gone", Json::object(), std::string(32, 'f')); }), LIST_NOT_FOUND);
  // The missing name is wrong as well, so the message shows which check runs first.
  EXPECT_EQ(error_of([&] { catalogue.save_smart(nullptr, Json{{"bogus", 1}}); }), INVALID_SMART_RULES);  // rules first
}

TEST_F(Library, NotesAreTimedWithinTheClipAndUndoable) {
  // Three limits for a note's time: the clip's 12 seconds, 0 for a photo, and one day (86400
  // seconds) for a clip whose length is not known.
  std::string video = add("/footage", "day1", {{"duration", 12.0}});
  std::string photo = add("/footage", "day1", {{"duration", 0}});
  std::string unprobed = add("/footage", "day1");
  struct Case {
    std::string clip;
    Json text, seconds;
    std::string error;
  };
  // 2000 characters, the longest note accepted; the cases below try it as it is and with one more.
  const std::string eighty_two_hundred(2000, 'n');
  // The limits are inclusive: 12.0 passes on the 12-second clip and 12.5 does not. The accepted
  // cases really add their notes, and the checks after the loop count on the four that the video
  // receives.
  const Case cases[] = {
      {video, "Wave", 12.0, ""},
      {video, "  Whole clip  ", nullptr, ""},
      {video, "Gull", 0.5, ""},
      {video, "late", 12.5, INVALID_NOTE_TIME},
      {video, "negative", -1, INVALID_NOTE_TIME},
      {video, "bool", true, INVALID_NOTE_TIME},
      {video, "text", "3", INVALID_NOTE_TIME},
      {video, "   ", nullptr, INVALID_NOTE_TEXT},
      {video, 5, nullptr, INVALID_NOTE_TEXT},
      {video, eighty_two_hundred + "n", nullptr, INVALID_NOTE_TEXT},
      {video, eighty_two_hundred, 5, ""},
      {photo, "start", 0, ""},
      {photo, "after", 0.5, INVALID_NOTE_TIME},
      {unprobed, "a day in", 86400, ""},
      {unprobed, "past a day", 86400.5, INVALID_NOTE_TIME},
      {clip_id(99), "missing clip", nullptr, CLIP_NOT_FOUND},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { catalogue.add_note(c.clip, c.text, c.seconds); }), c.error) << c.text.dump();

  Json notes = catalogue.notes(video);
  std::vector<std::string> order;
  // Cut to ten characters so that the 2000-character note can be compared easily.
  for (const Json& n : notes) order.push_back(n["text"].get<std::string>().substr(0, 10));
  // A note on the whole clip comes first, then the rest by time: 0.5, 5 and 12 seconds. They were
  // added as Wave, Whole clip, Gull and the long one, so this is not the order of adding.
  EXPECT_EQ(order, (std::vector<std::string>{"Whole clip", "Gull", "nnnnnnnnnn", "Wave"}));
  EXPECT_EQ(notes[1]["seconds"], 0.5);
  EXPECT_TRUE(notes[0]["seconds"].is_null());
  EXPECT_EQ(newest_label(), "Add clip note");

  std::string gull = notes[1]["id"];
  // The note exists, but deleting needs the matching clip as well.
  EXPECT_EQ(error_of([&] { catalogue.delete_note(photo, gull); }), NOTE_NOT_FOUND);  // another clip's note
  catalogue.delete_note(video, gull);
  EXPECT_EQ(newest_label(), "Delete clip note");
  EXPECT_EQ(catalogue.notes(video).size(), 3u);
  // The newest entry is the deletion; the refused attempt before it does not get in the way.
  catalogue.undo(catalogue.history()[0]["id"]);
  EXPECT_EQ(catalogue.notes(video).size(), 4u);
  EXPECT_EQ(error_of([&] { catalogue.delete_note(video, std::string(32, 'a')); }), NOTE_NOT_FOUND);
}

TEST_F(Library, ExportsReadTheListInBrowseOrderWithNotes) {
  // The title begins with an equals sign and the file name has a space, to try the escaping of the
  // CSV and XML exports.
  std::string a = add("/footage", "day1", {{"duration", 10.0}, {"fps", 25.0}}, {{"title", "=cmd"}}, "a one.mp4");
  std::string b = add("/footage", "day2", {{"duration", 2.0}, {"fps", 29.97}}, {{"title", "Boats"}}, "b.mov");
  std::string list = catalogue.save_list("Selects")["id"];
  catalogue.bulk_membership(list, Json::array({a, b}), true);
  catalogue.add_note(a, "Open", 1.5);

  std::string csv = catalogue.export_list(list, "csv");
  // The apostrophe keeps a spreadsheet from running the title as a formula. The note follows its
  // time in the last column, and the row ends in CRLF.
  EXPECT_NE(csv.find("'=cmd,/footage/day1/a one.mp4,10.0,,1.5s: Open\r\n"), std::string::npos) << csv;
  EXPECT_LT(csv.find("=cmd"), csv.find("Boats"));
  // CRLF stands between the paths and not after the last one.
  EXPECT_EQ(catalogue.export_list(list, "paths"), "/footage/day1/a one.mp4\r\n/footage/day2/b.mov");
  std::string xml = catalogue.export_list(list, "xml");
  // The path becomes a file URL, so its space must be written as %20.
  EXPECT_NE(xml.find("<pathurl>file:///footage/day1/a%20one.mp4</pathurl>"), std::string::npos) << xml;
  EXPECT_EQ(error_of([&] { catalogue.export_list(list, "pdf"); }), INVALID_EXPORT_FORMAT);
  EXPECT_EQ(error_of([&] { catalogue.export_list(std::string(32, 'e'), "csv"); }), LIST_NOT_FOUND);

  std::string empty = catalogue.save_list("Empty")["id"];
  // An empty list gives an empty text for paths, but the XML export refuses it because it needs at
  // least one video clip.
  EXPECT_EQ(catalogue.export_list(empty, "paths"), "");
  EXPECT_EQ(error_of([&] { catalogue.export_list(empty, "xml"); }), editor_export::NO_VIDEO_CLIPS);
}

}  // namespace
}  // namespace reelwright
