// Clip records: the public view, the embedding text, the user's edits with their journal, the
// theme, and the one-time clean-up of stored descriptions.

#include "reelwright/store/clips.hpp"

#include <gtest/gtest.h>

#include "clip_rows.hpp"
#include "error_of.hpp"
#include "harness.hpp"
#include "reelwright/scan/ai_quality.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/base/errors.hpp"

namespace reelwright {
namespace {

using rwtest::clip_id;
using rwtest::error_of;
using rwtest::insert_clip;
using rwtest::TempDir;

// Appends the whole string n times, so n counts characters and not bytes when s is one multi-byte
// character. repeat("港", 180) is 180 characters in 540 UTF-8 bytes, which lets the length cases
// below tell a limit on characters from a limit on bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PublicClip, MergesOverridesAndFillsDefaults) {
  // metadata, ai and overrides are given as JSON text, the form a row stores them in, so
  // public_clip has to parse them itself. There is no media_type member: the "photo" expected
  // below has to be worked out from the rest of the record.
  Json raw = {{"id", clip_id(1)},
              {"path", "/footage/day1/IMG_0001.HEIC"},
              {"relative_path", "day1/IMG_0001.HEIC"},
              {"filename", "IMG_0001.HEIC"},
              {"metadata", R"({"camera":"Sony FX3","width":1920})"},
              {"ai", R"({"title":"Generated","description":"Gen text","keywords":["a"],"shot_type":"wide","category_reason":"Looks like camera footage"})"},
              {"overrides", R"({"title":"Mine","shot_type":"close"})"},
              {"embedding", "[0.1,0.2]"},
              {"frame_times", nullptr},
              {"favourite", 1},
              {"camera_override", "Canon R5"},
              {"media_category", ""},
              {"category_manual", 0}};
  Json view = public_clip(raw);
  EXPECT_FALSE(view.contains("embedding"));
  // The title is in both ai and overrides, and the override wins. The description is only in ai,
  // so the generated text shows through: the merge goes member by member and does not replace ai
  // as a whole.
  EXPECT_EQ(view["title"], "Mine");
  EXPECT_EQ(view["description"], "Gen text");
  EXPECT_EQ(view["keywords"], Json::array({"a"}));
  EXPECT_EQ(view["shot_type"], "wide");  // overrides never change the shot type
  // The record holds the integer 1 and the view must hold a JSON boolean. Json does not count 1
  // and true as equal, so passing the number through would fail here.
  EXPECT_EQ(view["favourite"], true);
  EXPECT_EQ(view["media_type"], "photo");
  EXPECT_EQ(view["frame_times"], Json::array());
  // A camera_override replaces the camera read from the file and marks where the new value came
  // from. The other metadata members stay, as the width shows.
  EXPECT_EQ(view["metadata"]["camera"], "Canon R5");
  EXPECT_EQ(view["metadata"]["camera_source"], "Your confirmation");
  EXPECT_EQ(view["metadata"]["camera_status"], "confirmed");
  EXPECT_EQ(view["metadata"]["width"], 1920);
  EXPECT_EQ(view["category_reason"], "Looks like camera footage");
  EXPECT_EQ(view["overrides"]["title"], "Mine");

  // With category_manual at 0 the reason came from ai; at 1 the user's choice outranks it and the
  // fixed text takes its place, although the ai text still carries its own reason.
  raw["category_manual"] = 1;
  raw["media_category"] = "finished";
  EXPECT_EQ(public_clip(raw)["category_reason"], "Your category");
  EXPECT_EQ(public_clip(raw)["media_category"], "finished");

  // A record with members missing, ai text that does not parse and empty metadata must still give
  // a complete view and not throw. The title falls back to the filename without its last
  // extension, so "clip.v2.mov" gives "clip.v2" and not "clip".
  Json bare = {{"path", "/f/a/clip.v2.mov"}, {"filename", "clip.v2.mov"}, {"ai", "not json"},
               {"favourite", 0}, {"metadata", ""}};
  Json plain = public_clip(bare);
  EXPECT_EQ(plain["title"], "clip.v2");
  EXPECT_EQ(plain["description"], "");
  EXPECT_EQ(plain["keywords"], Json::array());
  EXPECT_EQ(plain["shot_type"], "uncertain");
  EXPECT_EQ(plain["ai"], Json::object());
  EXPECT_EQ(plain["metadata"], Json::object());
  EXPECT_EQ(plain["favourite"], false);
  EXPECT_EQ(plain["media_type"], "video");
}


// A page's views are made straight from its rows; each must be the view of the row read as a
// record, byte for byte and member for member in the same order.
TEST(PublicClip, ViewOfARowIsTheViewOfItsRecord) {
  // The columns have no declared type, so SQLite applies no conversion and a value keeps the kind
  // the INSERT gave it: '1' stays text and x'00' stays a blob. With an INTEGER column '1' would be
  // stored as the number 1, and the last case would no longer test anything of its own.
  auto db = db::Connection::open_memory();
  db.exec_raw(
      "CREATE TABLE c(id, path, filename, metadata, ai, overrides, frame_times, favourite, camera_override, "
      "media_category, category_manual, embedding, seconds, error)");
  struct Case {
    const char* name;
    // Spliced into the INSERT as it stands, so it must give 13 values in the order of the CREATE
    // TABLE. A column added there needs a value in each case here.
    const char* values;  // SQL values for the columns after id
  };
  const Case cases[] = {
      {"all parsed", R"('/f/d/A001C003.MP4', 'A001C003.MP4', '{"camera":"FX3","fps":25}',
                        '{"title":"T","description":"D","keywords":["k"],"shot_type":"wide","category_reason":"R"}',
                        '{"title":"Mine","keywords":["m","n"]}', '[1.5,3]', 1, '', 'camera', 0, '[0.1]', 2.5, NULL)"},
      {"unparsable and wrong kinds", R"('/f/final/cut.mov', 'cut.mov', '{bad', '[1,2]', '"text"', '{"x":1}', 2,
                                        'B cam', '', 1, NULL, 3, 'Probe failed')"},
      {"empty and null", R"('/f/Exports/é clip.MOV', 'é clip.MOV', '', NULL, '', NULL, 0, NULL, NULL, NULL,
                            NULL, NULL, NULL)"},
      {"blob and numbers as text", R"('/f/IMG_0001.JPG', 'IMG_0001.JPG', x'7b7d', '{"keywords":"no list"}',
                                      '{"description":7}', '[]', '1', 'Cam', 'other', '0', x'00', '1.25', 5)"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.exec_raw("INSERT INTO c VALUES(" + std::to_string(++id) + ", " + c.values + ")");
    auto row = db.prepare("SELECT * FROM c WHERE id = ?");
    row.bind(1, id);
    ASSERT_TRUE(row.step());
    // The reference: the current row copied column by column into a record under the column names,
    // then passed to the record form of public_clip. Both forms read the same stepped row, so a
    // difference can come only from how they build the view.
    Json record = Json::object();
    for (int i = 0; i < row.columns(); ++i) record[sqlite3_column_name(row.handle(), i)] = row.value(i).json();
    const std::string expected = public_clip(record).dump();
    // Comparing the dumped text is stricter than comparing Json values: 1 and 1.0 are equal as
    // Json but are written differently.
    EXPECT_EQ(public_clip(row, row.columns()).dump(), expected);
    // A row id read after the columns is left out of the view.
    auto with_rowid = db.prepare("SELECT *, rowid FROM c WHERE id = ?");
    with_rowid.bind(1, id);
    ASSERT_TRUE(with_rowid.step());
    // The second argument is how many leading columns belong to the clip. This query yields 15
    // columns, so 14 is passed and the rowid in the last place stays out; the output must equal
    // that of the query without it.
    EXPECT_EQ(public_clip(with_rowid, with_rowid.columns() - 1).dump(), expected);
  }
}
// The text has a fixed shape: title, description, keywords, folder, filename, one to a line.
// Missing details leave their lines blank rather than dropping them, so the second case starts
// with three line breaks. An override replaces the generated keywords and is not added to them:
// "mine" stands alone, without "sea" and "cliff".
TEST(SearchText, FiveLinesWithFolderContext) {
  struct Case {
    const char* name;
    Json clip;
    std::string expected;
  };
  const Case cases[] = {
      {"nested folder",
       {{"relative_path", "day1/drone/DJI_01.MP4"}, {"filename", "DJI_01.MP4"},
        {"ai", R"({"title":"Coast","description":"Cliffs.","keywords":["sea","cliff"]})"},
        {"overrides", R"({"keywords":["mine"]})"}},
       "Coast\nCliffs.\nmine\nFolder context: day1 / drone\nOriginal filename: DJI_01.MP4"},
      {"file in its root, no details",
       {{"relative_path", "a.mp4"}, {"filename", "a.mp4"}, {"ai", nullptr}},
       "\n\n\nFolder context: .\nOriginal filename: a.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search_text(c.clip), c.expected);
  }
  // The two-argument form takes details that are already parsed and uses them in place of the
  // clip's own. The ai of cases[1] is null, so "Given" can only come from the argument. Six
  // characters take in the line break, which proves that the title ends there.
  Json given_ai = {{"title", "Given"}};
  EXPECT_EQ(search_text(cases[1].clip, given_ai).substr(0, 6), "Given\n");
}

class ClipRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = catalogue.connect();
    // Three states that the tests rely on: clip 1 has the defaults of insert_clip and can be
    // edited, clip 2 is still in analysis, clip 3 is archived. Tests use clip_id(9) as an id with
    // no row, so do not insert it here.
    insert_clip(db, {.id = clip_id(1)});
    insert_clip(db, {.id = clip_id(2), .status = "sampled"});
    insert_clip(db, {.id = clip_id(3), .archived = 1});
  }
  // Reads the stored columns directly, past public_clip, so that a test can compare the row before
  // and after a call. An overrides column that is NULL comes back as a Json null, which the undo
  // test tells apart from an empty object.
  Json row(const std::string& id) {
    auto db = catalogue.connect();
    auto r = db.one("SELECT favourite, overrides, updated FROM clips WHERE id=?", id).value();
    return {{"favourite", r["favourite"].integer()}, {"overrides", r["overrides"].parse_json()},
            {"updated", r["updated"].real()}};
  }
  // The number of journal entries. Tests take it before and after a call to see whether the call
  // was journalled.
  std::int64_t entries() { return catalogue.connect().scalar("SELECT count(*) FROM history").integer(); }

  // The order of these two matters: the catalogue is built from dir, and members are destroyed in
  // reverse, so the catalogue goes before the directory that holds its file.
  TempDir dir;
  Catalogue catalogue{dir / "data"};
};

TEST_F(ClipRecords, EmbeddingDocumentFunctionIsTheSearchText) {
  auto db = catalogue.connect();
  // The SQL function and search_text have to agree, or text built inside a query would differ from
  // text built in C++. The literal below pins the result as well, since two equal answers could
  // both be wrong.
  auto text = db.scalar("SELECT embedding_document(relative_path, filename, ai, overrides) FROM clips WHERE id=?",
                        clip_id(1)).text();
  EXPECT_EQ(text, search_text(catalogue.clip(clip_id(1))));
  EXPECT_EQ(text, "Harbour at dawn\nBoats.\nboat\nFolder context: day1\nOriginal filename: clip.mp4");
}

TEST_F(ClipRecords, ArchivedOrMissingClipIsNotFoundEverywhere) {
  // One archived clip and one id that was never inserted. Both must give the same error, so a
  // caller cannot tell the two apart.
  for (const auto& id : {clip_id(3), clip_id(9)}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(catalogue.clip(id), NotFound);
    EXPECT_EQ(error_of([&] { catalogue.favourite(id, true); }), "Clip not found");
    EXPECT_EQ(error_of([&] { catalogue.edit(id, {{"title", "x"}, {"description", ""}, {"keywords", Json::array()}}); }),
              "Clip not found");
  }
  EXPECT_EQ(entries(), 0);
}

TEST_F(ClipRecords, StockSelectIsABooleanAndJournalledOnlyWhenItChanges) {
  // Values that could pass for a boolean are refused, not converted.
  for (const Json& v : {Json(1), Json("true"), Json(nullptr)}) {
    SCOPED_TRACE(v.dump());
    EXPECT_EQ(error_of([&] { catalogue.favourite(clip_id(1), v); }), "Selection must be true or false.");
  }
  catalogue.favourite(clip_id(1), true);
  // The repeated call changes nothing, so it must add no entry: one entry for two calls.
  catalogue.favourite(clip_id(1), true);
  EXPECT_EQ(row(clip_id(1))["favourite"], 1);
  ASSERT_EQ(entries(), 1);
  EXPECT_EQ(catalogue.history()[0]["label"], "Change stock select");
}

TEST_F(ClipRecords, EditChecksEveryMemberBeforeWriting) {
  const Json ok_keywords = Json::array({"a"});
  struct Case {
    const char* name;
    Json values;
    // The expected message, where "" means that the edit is accepted.
    const char* error;
  };
  // Title length is counted in characters and before trimming: 180 times "港" passes at 540 bytes,
  // while 180 letters with a space at either end count as 182 and are refused. Blankness is judged
  // separately, so three spaces fail although their length is within the range.
  const Case cases[] = {
      {"title of 180 non-Latin characters", {{"title", repeat("港", 180)}, {"description", ""}, {"keywords", ok_keywords}}, ""},
      {"title of 181 characters", {{"title", repeat("港", 181)}, {"description", ""}, {"keywords", ok_keywords}}, "Enter a title of 1–180 characters."},
      {"180 characters and spaces", {{"title", " " + repeat("a", 180) + " "}, {"description", ""}, {"keywords", ok_keywords}}, "Enter a title of 1–180 characters."},
      {"title of spaces", {{"title", "   "}, {"description", ""}, {"keywords", ok_keywords}}, "Enter a title of 1–180 characters."},
      {"title not text", {{"title", 5}, {"description", ""}, {"keywords", ok_keywords}}, "Enter a title of 1–180 characters."},
      {"description of 1601", {{"title", "t"}, {"description", repeat("é", 1601)}, {"keywords", ok_keywords}}, "Description must be at most 1,600 characters."},
      {"description missing", {{"title", "t"}, {"keywords", ok_keywords}}, "Description must be at most 1,600 characters."},
      {"31 keywords", {{"title", "t"}, {"description", ""}, {"keywords", Json(std::vector<std::string>(31, "k"))}}, "Use up to 30 keywords, each at most 60 characters."},
      {"keyword of 61", {{"title", "t"}, {"description", ""}, {"keywords", Json::array({repeat("k", 61)})}}, "Use up to 30 keywords, each at most 60 characters."},
      {"keyword not text", {{"title", "t"}, {"description", ""}, {"keywords", Json::array({1})}}, "Use up to 30 keywords, each at most 60 characters."},
      {"keywords not a list", {{"title", "t"}, {"description", ""}, {"keywords", "a, b"}}, "Use up to 30 keywords, each at most 60 characters."},
      {"unknown member", {{"title", "t"}, {"description", ""}, {"keywords", ok_keywords}, {"shot_type", "aerial"}}, "Edit only the title, description and keywords."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken afresh for each case, because the first case is accepted and does change the row and
    // the journal.
    Json before = row(clip_id(1));
    auto history = entries();
    EXPECT_EQ(error_of([&] { catalogue.edit(clip_id(1), c.values); }), c.error);
    // Tests the first character of the message, so the accepted case with its empty string skips
    // the checks for an unchanged row.
    if (*c.error) {
      EXPECT_EQ(row(clip_id(1)), before);
      EXPECT_EQ(entries(), history);
    }
  }
  // The same values were accepted for clip 1, so the refusal can only come from the state of clip
  // 2.
  EXPECT_EQ(error_of([&] { catalogue.edit(clip_id(2), cases[0].values); }),
            "Wait until this clip has finished analysis before editing its description.");
}

TEST_F(ClipRecords, EditStoresTrimmedOverridesAndUndoRestoresThem) {
  // Made first so that the journal holds two kinds of change, which are then undone from the
  // newest back.
  catalogue.favourite(clip_id(1), true);
  catalogue.edit(clip_id(1), {{"title", "  My title "}, {"description", " Mine. "}, {"keywords", {" x ", "x"}}});
  Json after = row(clip_id(1));
  // Title and description are stored trimmed. Keywords are stored as given, with their spaces and
  // the near-repeat, so code that reads overrides must not expect them tidied.
  EXPECT_EQ(after["overrides"], (Json{{"title", "My title"}, {"description", "Mine."}, {"keywords", {" x ", "x"}}}));
  EXPECT_GT(after["updated"].get<double>(), 1.5);
  Json view = public_clip(catalogue.clip(clip_id(1)));
  EXPECT_EQ(view["title"], "My title");
  EXPECT_EQ(view["ai"]["title"], "Harbour at dawn");  // generated text is kept

  auto history = catalogue.history();
  ASSERT_EQ(history.size(), 2u);
  // history() puts the newest entry first, so index 0 is the edit and index 1 the stock select.
  // The ids come from the list read before either undo.
  EXPECT_EQ(catalogue.undo(history[0]["id"]), "Edit clip description");
  // Back to null, the state of a clip that was never edited, and not to an empty object.
  EXPECT_TRUE(row(clip_id(1))["overrides"].is_null());
  EXPECT_EQ(catalogue.undo(history[1]["id"]), "Change stock select");
  EXPECT_EQ(row(clip_id(1))["favourite"], 0);
}

TEST_F(ClipRecords, ThemeReadsKnownValuesOnly) {
  EXPECT_EQ(catalogue.theme(), "graphite");
  // Written by SQL, past the check in set_theme. Reading has to cope with an unknown stored value
  // and falls back to the default.
  catalogue.connect().run("INSERT INTO settings(key, value) VALUES('theme', 'neon')");
  EXPECT_EQ(catalogue.theme(), "graphite");
  // Values are matched exactly, case included. The names in the message are not the accepted
  // values: "Charcoal" is refused as spelt there, while "light" is taken below.
  for (const Json& t : {Json("Charcoal"), Json("FOREST"), Json(1)}) {
    SCOPED_TRACE(t.dump());
    EXPECT_EQ(error_of([&] { catalogue.set_theme(t); }), "Choose Forest, Charcoal or Cream");
  }
  catalogue.set_theme("light");
  EXPECT_EQ(catalogue.theme(), "light");
}

// Constructing a Catalogue runs the clean-up when the stored description_policy is not the current
// one, then records the current one. The test constructs it three times on the same file: new,
// already current, and set back. Each object lives in its own block, so it is gone before the rows
// are read or changed directly.
TEST(DescriptionRepair, CleansStoredDescriptionsOncePerPolicy) {
  TempDir dir;
  // Two things to clean: the sentence about audio, and a keyword that repeats another in a
  // different case. The first spelling, "Boat", is the one kept.
  const std::string dirty = R"({"title":"Boat","description":"A boat. There is no audio.","keywords":["Boat","boat"]})";
  const std::string clean = R"({"title":"Boat","description":"A boat.","keywords":["Boat"]})";
  { Catalogue first(dir / "data"); }
  auto path = dir / "data" / "catalogue.sqlite3";
  {
    // The SQL functions must be registered on this connection too, since pack_vector below is not
    // one of SQLite's own.
    auto db = db::Connection::open(path, register_sql_functions);
    insert_clip(db, {.id = clip_id(1), .ai = dirty});
    insert_clip(db, {.id = clip_id(2), .status = "sampled", .ai = dirty});
    insert_clip(db, {.id = clip_id(3), .ai = "{broken"});
    // Each clip starts with a vector, so the checks at the end can tell which ones the clean-up
    // cleared.
    db.run("INSERT INTO clip_vectors(clip_id, vector) SELECT id, pack_vector('[1]') FROM clips");
  }
  EXPECT_EQ(db::Connection::open(path, register_sql_functions).scalar("SELECT value FROM settings WHERE key='description_policy'").text(),
            ai_quality::POLICY_VERSION);
  // Already at the current policy: construction leaves the rows alone.
  { Catalogue again(dir / "data"); }
  EXPECT_EQ(db::Connection::open(path, register_sql_functions).scalar("SELECT ai FROM clips WHERE id=?", clip_id(1)).text(), dirty);

  // Any row cleaned from here on is due to this change: the rows themselves are the same as for
  // the construction that left them alone.
  db::Connection::open(path, register_sql_functions).run("UPDATE settings SET value='1' WHERE key='description_policy'");
  { Catalogue upgraded(dir / "data"); }
  auto db = db::Connection::open(path, register_sql_functions);
  // Compared as parsed values, because the cleaned JSON may be written with other spacing than the
  // literal.
  EXPECT_EQ(Json::parse(db.scalar("SELECT ai FROM clips WHERE id=?", clip_id(1)).text()), Json::parse(clean));
  // The vector belonged to the text before cleaning, so it no longer fits this clip and is
  // dropped.
  EXPECT_TRUE(db.scalar("SELECT vector FROM clip_vectors WHERE clip_id=?", clip_id(1)).is_null());
  // Not ready: cleaned, but its vector stays until it is analysed.
  EXPECT_EQ(Json::parse(db.scalar("SELECT ai FROM clips WHERE id=?", clip_id(2)).text()), Json::parse(clean));
  EXPECT_EQ(unpack_vector(db.scalar("SELECT vector FROM clip_vectors WHERE clip_id=?", clip_id(2)).blob()),
            std::vector<float>{1});
  // Text that does not parse stays exactly as it was, and it does not keep the policy from being
  // recorded on the next line.
  EXPECT_EQ(db.scalar("SELECT ai FROM clips WHERE id=?", clip_id(3)).text(), "{broken");
  EXPECT_EQ(db.scalar("SELECT value FROM settings WHERE key='description_policy'").text(), ai_quality::POLICY_VERSION);
}

}  // namespace
}  // namespace reelwright
