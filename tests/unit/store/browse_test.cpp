// Browse and search on a real catalogue file, with the query embedding replaced so that
// similarities are exact.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "error_of.hpp"
#include "harness.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/store/clips.hpp"
#include "reelwright/store/filters.hpp"
#include "reelwright/store/search.hpp"

namespace reelwright {
namespace {

using rwtest::TempDir;

// Tests fill this with designated initialisers, which C++ requires in declaration order, so moving
// a member breaks the calls that name it. The keywords, metadata and embedding are raw JSON text,
// which lets a test store malformed metadata on purpose.
struct Clip {
  std::string id;
  std::string relative_path = "day1/clip.mp4";
  std::string title = "Harbour at dawn";
  std::string keywords = "[]";
  std::string metadata = "{}";
  std::string category = "camera";
  // Without a value the clip gets no vector row at all, which differs from having a vector that
  // matches nothing.
  std::optional<std::string> embedding;
  std::string root = "/footage";
  std::string extra_ai;  // more members of the description record, e.g. moments
  std::int64_t size = 1;
};

// A unit vector whose similarity to the query vector {1, 0, 0} is `s`.
std::string at_similarity(double s) {
  // The second component makes the length 1: for s = 0.6 it is 0.8, since 0.36 + 0.64 = 1. The
  // numbers are printed with six decimals, so similarities are close to s but not exact; tests at
  // the threshold itself use other vectors.
  return "[" + std::to_string(s) + "," + std::to_string(std::sqrt(1 - s * s)) + ",0]";
}

// Runs browse on a real catalogue whose query embedding is a lambda. The lambda records the text,
// then throws or returns a vector as the fields below say, so a test can change the model's
// behaviour between two searches.
class Browse : public ::testing::Test {
 protected:
  void SetUp() override {
    cat_ = std::make_unique<Catalogue>(dir_ / "data");
    cat_->embed_query = [this](const std::string& text) {
      queries_.push_back(text);
      // The text is recorded before the failure is thrown, so queries_ also counts calls that
      // failed.
      if (!query_failure_.empty()) throw RuntimeFailure(query_failure_);
      return query_vector_;
    };
  }
  void add(const Clip& c) {
    auto db = cat_->connect();
    // The first path segment becomes the location and the last the filename: "day1/clip.mp4" gives
    // "day1" and "clip.mp4". A path without a slash would serve as both.
    auto slash = c.relative_path.rfind('/');
    std::string location = c.relative_path.substr(0, c.relative_path.find('/'));
    // The title passes through Json so that quotes and control characters are escaped. The
    // keywords and extra members are pasted in as they are and must already be valid JSON, without
    // a leading comma.
    std::string ai = "{\"title\":" + Json(c.title).dump() + ",\"keywords\":" + c.keywords +
                     (c.extra_ai.empty() ? "" : "," + c.extra_ai) + "}";
    db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, "
           "fingerprint, source_key, status, metadata, ai, media_category, updated) "
           "VALUES (?, ?, ?, ?, ?, ?, ?, 1, 'f', 'k', 'ready', ?, ?, ?, 1)",
           c.id, c.root + "/" + c.relative_path, c.root, c.relative_path,
           c.relative_path.substr(slash + 1), location, c.size, c.metadata, ai, c.category);
    if (c.embedding) set_vector(db, c.id, *c.embedding);
  }
  static void set_vector(db::Connection& db, const std::string& id, const std::string& embedding) {
    // The numbered parameters are bound by position, not by their order in the SQL: ?1 is the
    // embedding and ?2 the clip id. The upsert lets the same helper add a vector and replace one.
    db.run("INSERT INTO clip_vectors(clip_id, vector) VALUES (?2, pack_vector(?1)) ON CONFLICT(clip_id) DO UPDATE SET vector = excluded.vector", embedding, id);
  }
  Json run(BrowseQuery q) { return cat_->browse(q); }
  static std::vector<std::string> ids(const Json& result) {
    std::vector<std::string> out;
    for (const auto& clip : result["clips"]) out.push_back(clip["id"].get<std::string>());
    return out;
  }

  TempDir dir_;
  std::unique_ptr<Catalogue> cat_;
  // An empty list shows that a search never asked for an embedding, which the result alone could
  // not prove.
  std::vector<std::string> queries_;
  std::string query_failure_;
  std::vector<double> query_vector_ = {1, 0, 0};
};

using Ids = std::vector<std::string>;

TEST_F(Browse, PagesInFolderOrderAndRefusesBadPages) {
  add({.id = "c", .relative_path = "b/1.mp4"});
  add({.id = "b", .relative_path = "a/2.mp4"});
  add({.id = "a", .relative_path = "a/2.mp4", .root = "/other"});
  add({.id = "d", .relative_path = "a/1.mp4"});
  auto all = run({});
  // Folder order is location, then relative path, then id. Clips a and b share the path "a/2.mp4"
  // under different roots, and the id puts a first.
  EXPECT_EQ(ids(all), (Ids{"d", "a", "b", "c"}));
  EXPECT_EQ(all["total"], 4);
  EXPECT_EQ(all["mode"], "browse");
  EXPECT_EQ(all["warning"], "");
  auto page = run({.offset = 1, .page_size = 2});
  EXPECT_EQ(ids(page), (Ids{"a", "b"}));
  // The total counts the whole result, not the page, so a caller can work out how many pages there
  // are.
  EXPECT_EQ(page["total"], 4);
  EXPECT_EQ(page["offset"], 1);
  EXPECT_FALSE(page["clips"][0].contains("embedding"));
  EXPECT_FALSE(page["clips"][0].contains("match_reason"));

  // These lie just outside the limits: a size of 500 is accepted by other tests here and 501 is
  // not. A bad page is refused rather than clamped.
  for (auto [offset, size] : {std::pair{0, 0}, {0, 501}, {-1, 10}})
    EXPECT_EQ(rwtest::error_of([&] { run({.offset = offset, .page_size = size}); }),
              "Invalid results page");
  EXPECT_EQ(rwtest::error_of([&] { run({.search_mode = "fuzzy"}); }),
            "Choose precise or broad search");
}

TEST_F(Browse, FinishedAndMotionGraphicsHideUnlessAskedForOrListed) {
  add({.id = "cam", .relative_path = "a/1.mp4"});
  add({.id = "fin", .relative_path = "a/2.mp4", .category = "finished"});
  add({.id = "gfx", .relative_path = "a/3.mp4", .category = "other"});
  EXPECT_EQ(ids(run({})), (Ids{"cam"}));
  EXPECT_EQ(ids(run({.footage_filters = {{"category", "all"}}})), (Ids{"cam", "fin", "gfx"}));
  EXPECT_EQ(ids(run({.footage_filters = {{"category", "other"}}})), (Ids{"gfx"}));
  // Membership of a list is a choice in itself, so the finished clip appears there without a
  // category filter.
  auto list = cat_->save_list("Picks")["id"].get<std::string>();
  cat_->set_membership(list, "fin", true);
  EXPECT_EQ(ids(run({.list_id = list})), (Ids{"fin"}));
  // The id has the usual 32 characters but names no list, so the answer is an error and not an
  // empty result.
  EXPECT_EQ(rwtest::error_of([&] { run({.list_id = std::string(32, 'f')}); }),
            "This list no longer exists");
}

TEST_F(Browse, MeaningOnlyMatchesNeedTheThresholdAndRankBelowWordMatches) {
  // Stored vectors are 32-bit, so the similarities sit in the query: each clip's vector picks
  // components of it, and every stored component is exact.
  query_vector_ = {0.45, 0.44, 0.1, 0.9, 0.78, -0.33};
  add({.id = "near", .relative_path = "a/1.mp4", .title = "Gulls", .embedding = "[1,0,0,0,0,0]"});
  add({.id = "far", .relative_path = "a/2.mp4", .title = "Gulls", .embedding = "[0,1,0,0,0,0]"});
  add({.id = "word", .relative_path = "a/3.mp4", .title = "Puppy", .embedding = "[0,0,1,0,0,0]"});
  add({.id = "best", .relative_path = "a/4.mp4", .title = "Gulls", .embedding = "[0,0,0,1,0,0]"});
  // 0.78 - 0.33 is 0.45 in double precision, but just below 0.45 when summed in float.
  add({.id = "sum", .relative_path = "a/5.mp4", .title = "Gulls", .embedding = "[0,0,0,0,1,1]"});
  // The spaces around the query must be trimmed before it reaches the model, as the recorded
  // "puppy" shows.
  auto r = run({.query = " puppy ", .search_mode = "broad"});
  EXPECT_EQ(r["mode"], "semantic");
  EXPECT_EQ(queries_, (std::vector<std::string>{"puppy"}));
  // The clip "word" comes first with a similarity of only 0.1, because its title matches. Then 0.9
  // leads, and the two at 0.45 tie and fall back to folder order, a/1 before a/5. The threshold is
  // inclusive, so 0.45 stays while 0.44 is dropped.
  EXPECT_EQ(ids(r), (Ids{"word", "best", "near", "sum"}));
  EXPECT_EQ(r["total"], 4);
  EXPECT_EQ(r["clips"][0]["match_reason"], "puppy in title");
  EXPECT_EQ(r["clips"][2]["match_reason"], "Related meaning only · subject not confirmed");

  // Precise search never asks the model.
  auto precise = run({.query = "puppy"});
  EXPECT_EQ(precise["mode"], "keyword");
  EXPECT_EQ(ids(precise), (Ids{"word"}));
  // Still one recorded query, the one from the broad search.
  EXPECT_EQ(queries_.size(), 1u);
}

TEST_F(Browse, MeaningSearchSeesVectorChangesAtOnce) {
  add({.id = "a", .relative_path = "a/1.mp4", .title = "Gulls", .embedding = at_similarity(0.9)});
  add({.id = "b", .relative_path = "a/2.mp4", .title = "Gulls", .embedding = at_similarity(0.2)});
  EXPECT_EQ(ids(run({.query = "calm", .search_mode = "broad"})), (Ids{"a"}));
  {
    // The two clips swap sides of the threshold. A block of vectors kept from the first search
    // would still return a.
    auto db = cat_->connect();
    set_vector(db, "a", at_similarity(0.1));
    set_vector(db, "b", at_similarity(0.8));
  }
  EXPECT_EQ(ids(run({.query = "calm", .search_mode = "broad"})), (Ids{"b"}));
  {
    auto db = cat_->connect();
    db.run("UPDATE clips SET archived = 1 WHERE id = 'b'");
  }
  EXPECT_EQ(ids(run({.query = "calm", .search_mode = "broad"})), Ids{});
  // Adding the page size to this offset would overflow a signed 64-bit integer, so the end of the
  // page has to be worked out without that sum. An offset past the end is a valid request with an
  // empty page.
  EXPECT_EQ(ids(run({.query = "gulls", .offset = INT64_MAX, .page_size = 500})), Ids{});
  // Restored, removed, added: the block follows each change from the changed rows alone.
  auto block = [&] {
    auto db = cat_->connect();
    return cat_->vectors(db);
  };
  auto before = block();
  // Changing the favourite moves the revision but touches no vector, so a new block is issued that
  // reuses the old chunk.
  cat_->connect().run("UPDATE clips SET favourite = 1 WHERE id = 'a'");
  auto after = block();
  EXPECT_NE(after->revision, before->revision);
  ASSERT_EQ(after->chunks.size(), 1u);
  EXPECT_EQ(after->chunks[0], before->chunks[0]) << "a change without vectors keeps the block";
  cat_->connect().run("UPDATE clips SET archived = 0 WHERE id = 'b'");
  EXPECT_EQ(ids(run({.query = "calm", .search_mode = "broad"})), (Ids{"b"}));
  cat_->connect().run("DELETE FROM clips WHERE id = 'b'");
  add({.id = "c", .relative_path = "a/3.mp4", .title = "Gulls", .embedding = at_similarity(0.7)});
  EXPECT_EQ(ids(run({.query = "calm", .search_mode = "broad"})), (Ids{"c"}));
  // The clips a and c remain. The deleted b must not be counted, even if its place in the block
  // has not been reclaimed.
  EXPECT_EQ(block()->live, 2u);
}

TEST_F(Browse, BroadSearchFallsBackToWords) {
  add({.id = "a", .relative_path = "a/1.mp4", .title = "Puppy"});
  // With no stored vectors there is nothing to compare by meaning, so the model is not called and
  // no warning is due.
  auto no_vectors = run({.query = "puppy", .search_mode = "broad"});
  EXPECT_EQ(no_vectors["mode"], "keyword");
  EXPECT_EQ(no_vectors["warning"], "");
  EXPECT_TRUE(queries_.empty());

  // One stored vector is enough to make the next search ask the model.
  add({.id = "b", .relative_path = "a/2.mp4", .title = "Gulls", .embedding = at_similarity(0.9)});
  query_failure_ = "Local AI is unavailable. Run setup (reelwright --setup) or restart ReelWright.";
  auto down = run({.query = "puppy", .search_mode = "broad"});
  EXPECT_EQ(down["mode"], "keyword");
  EXPECT_EQ(down["warning"], "Local AI is unavailable; showing keyword matches only.");
  EXPECT_EQ(ids(down), (Ids{"a"}));

  // A model that answers in another size than the stored vectors can match nothing by
  // meaning: keyword matches, and the warning says so.
  query_failure_.clear();
  query_vector_ = {1, 0};
  auto resized = run({.query = "puppy", .search_mode = "broad"});
  EXPECT_EQ(resized["mode"], "keyword");
  EXPECT_EQ(resized["warning"], "Local AI is unavailable; showing keyword matches only.");
  EXPECT_EQ(ids(resized), (Ids{"a"}));

  // The lambda throws the same type as in the unavailable case, so only the message separates the
  // two. An unavailable model falls back to words, while an invalid embedding is an error the
  // caller must see.
  query_failure_ = "Invalid search embedding";
  EXPECT_EQ(rwtest::error_of([&] { run({.query = "puppy", .search_mode = "broad"}); }),
            "Invalid search embedding");
}

TEST_F(Browse, EqualScoresKeepFolderOrderAcrossPages) {
  // Ids run against the folders: c0 is in d6 and c6 in d0. Sorting ties by id would therefore give
  // the reverse of the expected order. One title is singular, and must still score the same as the
  // plurals.
  for (int i = 0; i < 7; ++i)
    add({.id = "c" + std::to_string(i), .relative_path = "d" + std::to_string(6 - i) + "/x.mp4",
         .title = i == 3 ? "Boat" : "Boats"});
  add({.id = "top", .relative_path = "z/x.mp4", .title = "x", .keywords = "[\"boat\"]",
       .extra_ai = "\"description\":\"boat\""});
  auto r = run({.query = "boat", .offset = 2, .page_size = 3});
  EXPECT_EQ(r["total"], 8);
  // Title matches (4) in folder order d0..d6, i.e. c6..c0; the keyword match (3) last.
  EXPECT_EQ(ids(r), (Ids{"c4", "c3", "c2"}));
  // The page asks for five but two remain, and the keyword match comes after the last title match.
  // An offset equal to the total gives an empty page.
  EXPECT_EQ(ids(run({.query = "boat", .offset = 6, .page_size = 5})), (Ids{"c0", "top"}));
  EXPECT_EQ(ids(run({.query = "boat", .offset = 8, .page_size = 5})), Ids{});
}

TEST_F(Browse, QueriesWithIndexSyntaxOrNoWordsAreSafe) {
  add({.id = "a", .relative_path = "a/1.mp4", .title = "Near the sea"});
  // Quotes, NEAR, the star, the column prefix, the minus and the capital operators all have a
  // meaning in FTS5 queries, and one entry holds bytes that are not valid UTF-8. None may reach
  // the index as syntax, where it would raise an SQL error or change the search.
  for (const char* q : {"\"", "NEAR(", "sea*", "title:sea", "-sea", "!!!", "ε\xff\xfe", "AND OR NOT"}) {
    auto r = run({.query = q});
    EXPECT_EQ(r["mode"], "keyword") << q;
  }
  // A query with no words matches nothing. Treating it as no query would list the whole catalogue.
  EXPECT_EQ(run({.query = "!!!"})["total"], 0);
  // The stray quote is dropped, and "ocean" finds the title with "sea" as its synonym.
  EXPECT_EQ(ids(run({.query = "ocean\""})), (Ids{"a"}));
  EXPECT_EQ(ids(run({.query = std::string(2000, 'x') + " sea"})), Ids{});
}

TEST_F(Browse, WordsOfEveryScriptAreFoundWholeHoweverTheyWereWritten) {
  // The name holds a plain e followed by a combining accent, while the first query below uses the
  // single accented letter. Both spellings must lead to the same word.
  add({.id = "fr", .relative_path = "a/Re\u0301union.mp4", .title = ""});
  add({.id = "hi", .relative_path = "a/2.mp4", .title = "नमस्ते"});
  struct Case {
    const char* query;
    Ids ids;
  };
  const Case cases[] = {
      {"réunion", {"fr"}},
      {"Re\u0301union", {"fr"}},
      {"union", {}},  // not a word of "Réunion"
      {"नमस्ते", {"hi"}},
      {"नमस", {}},  // a fragment cut before the vowel sign and virama
  };
  for (const auto& c : cases) EXPECT_EQ(ids(run({.query = c.query})), c.ids) << c.query;
  // The stored title is empty, so the word can come only from the file name, yet the reason still
  // says title.
  EXPECT_EQ(run({.query = "réunion"})["clips"][0]["match_reason"], "réunion in title");
}

TEST_F(Browse, MomentMatchesCarryTheirTime) {
  add({.id = "a", .relative_path = "a/1.mp4", .title = "Harbour",
       .extra_ai = R"("moments":[{"seconds":3725,"title":"Dog on the pier"}])"});
  auto r = run({.query = "dog"});
  ASSERT_EQ(ids(r), (Ids{"a"}));
  // 3725 seconds are 62 minutes and 5 seconds. Minutes run past 59 instead of turning into hours.
  EXPECT_EQ(r["clips"][0]["match_reason"], "Matching sample at 62:05");
  EXPECT_EQ(r["clips"][0]["matched_moment"], 3725.0);
}

TEST_F(Browse, SmartListAppliesItsRulesAndQuery) {
  // Clip a meets each rule and the others fail at least one: b is too short, c is in another
  // location, d does not match the query, and e is finished footage with no duration.
  add({.id = "a", .relative_path = "a/1.mp4", .title = "Boat", .metadata = R"({"duration":40})"});
  add({.id = "b", .relative_path = "a/2.mp4", .title = "Boat", .metadata = R"({"duration":5})"});
  add({.id = "c", .relative_path = "b/1.mp4", .title = "Boat", .metadata = R"({"duration":40})"});
  add({.id = "d", .relative_path = "a/3.mp4", .title = "Gull", .metadata = R"({"duration":40})"});
  add({.id = "e", .relative_path = "a/4.mp4", .title = "Boat", .category = "finished"});
  std::string list(32, 'a');
  {
    auto db = cat_->connect();
    // The stored rules make this a smart list, so its clips are found by search and none is added
    // as a member. The rule's own query sets the mode to keyword although the caller typed
    // nothing.
    db.run("INSERT INTO lists(id, name, name_key, created, rules) VALUES (?, 'Smart', 'smart', 1, ?)", list,
           R"({"query":"boats","location":"a","root":"","status":"","kind":"","favourite":false,)"
           R"("filters":{"duration_min":30}})");
  }
  auto r = run({.list_id = list});
  EXPECT_EQ(ids(r), (Ids{"a"}));
  EXPECT_EQ(r["mode"], "keyword");
  EXPECT_EQ(r["clips"][0]["match_reason"], "Smart list filters");
  // A typed query is applied on top of the list's rules. Clip d matches "gull" but not the stored
  // "boats", so nothing is left.
  auto narrowed = run({.query = "gull", .list_id = list});
  EXPECT_EQ(ids(narrowed), Ids{});
}

TEST_F(Browse, TechnicalFiltersUseEffectiveValues) {
  // The height is a real number and the frame rate an integer, but the filters compare formatted
  // values: "1920x1080" and "25.00".
  add({.id = "hd", .relative_path = "a/1.mp4",
       .metadata = R"({"width":1920,"height":1080.0,"fps":25,"codec":"h264","camera":"FX3",)"
                   R"("duration":12.5,"recorded_at":"2024-05-01T10:00:00"})"});
  // Metadata that cannot be parsed must not break the query. Its values count as unknown, and the
  // clip still appears when no technical value is asked for.
  add({.id = "bare", .relative_path = "a/2.mp4", .metadata = "not json"});
  // Undated, as the prober stores a file without a recorded time.
  add({.id = "photo", .relative_path = "a/3.JPG",
       .metadata = R"({"width":0,"height":10,"fps":29.97,"recorded_at":""})"});
  {
    auto db = cat_->connect();
    db.run("UPDATE clips SET camera_override = 'A7S' WHERE id = 'photo'");
  }
  struct Case {
    Json filters;
    Ids ids;
  };
  // Range ends are inclusive: a duration of 12.5 passes with both limits at 12.5, and a clip
  // recorded at 10:00 passes when that day is the last one. Undated clips fail even the widest
  // date limits. A width of 0 counts as unknown, and a filter with an empty value is ignored.
  const Case cases[] = {
      {{{"resolution", "1920x1080"}}, {"hd"}},
      {{{"resolution", "__unknown__"}}, {"bare", "photo"}},
      {{{"fps", "25.00"}}, {"hd"}},
      {{{"fps", "29.97"}}, {"photo"}},
      {{{"codec", "__unknown__"}}, {"bare", "photo"}},
      {{{"camera", "A7S"}}, {"photo"}},
      {{{"camera", "FX3"}}, {"hd"}},
      {{{"media_type", "photo"}}, {"photo"}},
      {{{"media_type", "video"}, {"camera", ""}}, {"hd", "bare"}},
      {{{"duration_min", "12.5"}, {"duration_max", 12.5}}, {"hd"}},
      {{{"duration_min", 13}}, {}},
      {{{"date_from", "2024-05-01"}, {"date_to", "2024-05-01"}}, {"hd"}},
      {{{"date_to", "2024-04-30"}}, {}},
      {{{"date_to", "9999-12-31"}}, {"hd"}},
      {{{"date_from", "0001-01-01"}}, {"hd"}},
      {{{"duration_min", "+1.25e1"}}, {"hd"}},
      {{{"client", "__unknown__"}}, {"hd", "bare", "photo"}},  // the folder has no client
      {{{"client", "Acme"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(run({.footage_filters = c.filters})), c.ids) << c.filters;

  auto facets = filters::facets(*cat_);
  // The choices come from the same effective values: the overriding camera A7S is offered, and the
  // zero width of the photo appears as unknown.
  EXPECT_EQ(dump_compact(facets),
            R"({"availability":["online","offline"],"shoot":[],"category":["camera"],)"
            R"("camera":["A7S","FX3","__unknown__"],"codec":["__unknown__","h264"],)"
            R"("resolution":["1920x1080","__unknown__"],"fps":["25.00","29.97","__unknown__"],)"
            R"("client":["__unknown__"],"place":["__unknown__"],"footage_type":["__unknown__"]})");

  // The folder-context filters follow the folder summaries: a client entered on the folder.
  cat_->save_folder(cat_->connect().scalar("SELECT root FROM clips WHERE id='hd'").text(), "a", "Shoot", "",
                    Json{{"client", "Acme"}});
  // The three clips share the root and the location "a", so one client saved on that folder
  // applies to each. No clip is left without a client, so the unknown choice disappears.
  EXPECT_EQ(ids(run({.footage_filters = Json{{"client", "Acme"}}})), (Ids{"hd", "bare", "photo"}));
  EXPECT_EQ(filters::facets(*cat_)["client"], Json::array({"Acme"}));
}

TEST(Filters, ValidationRefusesWithTheRuleBroken) {
  struct Case {
    Json filters;
    const char* error;
  };
  // The order of the checks shows in the messages: "inf" parses as a number and fails the range,
  // while hexadecimal text and true are no numbers at all. 2023 was not a leap year, so 29
  // February is refused. Text limits are tested one character over.
  const Case cases[] = {
      {Json::array(), "Invalid footage filters"},
      {{{"colour", "red"}}, "Invalid footage filters"},
      {{{"duration_min", true}}, "Duration must be a number of seconds"},
      {{{"duration_min", "ten"}}, "Duration must be a number of seconds"},
      {{{"duration_min", "0x10"}}, "Duration must be a number of seconds"},
      {{{"duration_max", "0x1p3"}}, "Duration must be a number of seconds"},
      {{{"duration_max", "+-5"}}, "Duration must be a number of seconds"},
      {{{"duration_max", 864001}}, "Duration must be between 0 and 864000 seconds"},
      {{{"duration_max", "inf"}}, "Duration must be between 0 and 864000 seconds"},
      {{{"duration_min", -1}}, "Duration must be between 0 and 864000 seconds"},
      {{{"duration_min", 30}, {"duration_max", 10}}, "The end of a filter range must follow its start"},
      {{{"date_from", "2024-05-02"}, {"date_to", "2024-05-01"}}, "The end of a filter range must follow its start"},
      {{{"date_from", "2023-02-29"}}, "Use a valid recorded date"},
      {{{"date_to", "2024-5-1"}}, "Use a valid recorded date"},
      {{{"camera", 5}}, "Invalid footage filter value"},
      {{{"camera", std::string(161, 'x')}}, "Invalid footage filter value"},
      {{{"source_folder", std::string(4001, 'x')}}, "Invalid footage filter value"},
      {{{"resolution", "1920x1080p"}}, "Invalid resolution"},
      {{{"resolution", "123456x1"}}, "Invalid resolution"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rwtest::error_of([&] { filters::validate(c.filters); }), c.error) << c.filters;

  std::string long_name;
  for (int i = 0; i < 160; ++i) long_name += "é";  // 160 characters, 320 bytes
  // Empty text and null mean "no filter" and are dropped rather than refused. The text " 5 "
  // becomes the number 5.0. The camera name passes because its length is counted in characters;
  // counted in bytes, its 320 would exceed the limit.
  EXPECT_EQ(filters::validate({{"codec", ""}, {"fps", nullptr}, {"duration_min", " 5 "},
                               {"date_from", "2024-02-29"}, {"camera", long_name}}),
            Json({{"duration_min", 5.0}, {"date_from", "2024-02-29"}, {"camera", long_name}}));
}

TEST_F(Browse, FilterConditionsRefuseImpossibleChoices) {
  struct Case {
    Json filters;
    const char* error;
  };
  // The flag source_direct is refused without a source, and also with one when its value is "no".
  // The folder "../up" would climb out of the source.
  const Case cases[] = {
      {{{"media_type", "audio"}}, "Choose footage or photos"},
      {{{"source_direct", "yes"}}, "Choose a source for folder browsing"},
      {{{"source", std::string(32, 'a')}, {"source_direct", "no"}}, "Choose a source for folder browsing"},
      {{{"availability", "maybe"}}, "Choose online or offline footage"},
      {{{"source_folder", "../up"}}, "Choose a folder from this source"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rwtest::error_of([&] { run({.footage_filters = c.filters}); }), c.error)
        << c.filters;
}

TEST_F(Browse, SortsPlainBrowsingWithMissingValuesLastAndSearchesByRank) {
  // Added in this order: "old" first.
  add({.id = "old", .relative_path = "b/Zulu.mp4", .metadata = R"({"recorded_at":"2023-01-02T08:00:00","duration":30})", .size = 50});
  // The sizes, dates, names and folders are chosen so that the sort keys give different orders,
  // and a key confused with another would show.
  add({.id = "new", .relative_path = "a/alpha.mp4", .metadata = R"({"recorded_at":"2024-06-01T08:00:00","duration":5})", .size = 900});
  add({.id = "none", .relative_path = "a/Mike.mp4", .metadata = "{}", .size = 400});
  add({.id = "mid", .relative_path = "c/beta.mp4", .title = "Harbour boats",
       .metadata = R"({"recorded_at":"2023-09-09T08:00:00","duration":12.5})", .size = 10});
  struct Case {
    const char* sort;
    Ids ids;
  };
  // The clip "none" has neither date nor duration and stays last in both directions, so descending
  // is not simply ascending reversed. Names ignore case, giving alpha, beta, Mike, Zulu. The
  // updated column is 1 for each clip, so the added order can come only from the order of
  // insertion.
  const Case cases[] = {
      {"", {"none", "new", "old", "mid"}},  // folder order (by bytes: "M" before "a")
      {"recorded_desc", {"new", "mid", "old", "none"}},
      {"recorded_asc", {"old", "mid", "new", "none"}},
      {"filename_asc", {"new", "mid", "none", "old"}},  // case does not decide
      {"filename_desc", {"old", "none", "mid", "new"}},
      {"duration_desc", {"old", "mid", "new", "none"}},
      {"duration_asc", {"new", "mid", "old", "none"}},
      {"size_desc", {"new", "none", "old", "mid"}},
      {"size_asc", {"mid", "old", "none", "new"}},
      {"added_desc", {"mid", "none", "new", "old"}},
      {"added_asc", {"old", "new", "none", "mid"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(run({.sort = c.sort})), c.ids) << c.sort;
  // Pages follow the order.
  EXPECT_EQ(ids(run({.offset = 1, .page_size = 2, .sort = "size_desc"})), (Ids{"none", "old"}));
  // A search keeps its ranking (equal scores in folder order), whatever the chosen order.
  EXPECT_EQ(ids(run({.query = "harbour", .sort = "added_desc"})), (Ids{"none", "new", "old", "mid"}));
  // The sort text is matched against known names and never becomes SQL. The list covers a missing
  // direction, an unknown direction, an unknown key, an empty key and a valid name with SQL behind
  // it.
  for (const char* bad : {"size", "size_up", "colour_asc", "_asc", "size_desc; DROP TABLE clips"})
    EXPECT_EQ(rwtest::error_of([&] { run({.sort = bad}); }), "Choose a sort order") << bad;
}

TEST_F(Browse, FolderNamesAndCamerasAreFoundWithTheirOwnReasons) {
  add({.id = "a", .relative_path = "A-Cam/Day2/C0001.MP4", .metadata = R"({"camera":"Sony FX3"})",
       .root = "/media/Coast_Shoot_2024"});
  add({.id = "d", .relative_path = "Drone/DJI_0001.MP4", .title = "Harbour from above", .root = "/media/Coast_Shoot_2024"});
  add({.id = "p", .relative_path = "Phone/IMG_1.MOV", .title = "Street", .metadata = R"({"camera":"Apple"})", .root = "/card"});
  {
    auto db = cat_->connect();
    db.run("UPDATE clips SET camera_override = 'iPhone 15' WHERE id = 'p'");
  }
  struct Case {
    const char* query;
    Ids ids;
    std::vector<std::string> reasons;
  };
  // Each query word needs a match: "drone harbour" leaves out clip a, whose default title has
  // "Harbour" but which has no "drone". The reasons name each word with its field, joined by
  // semicolons, and "a-cam" is split into two words.
  const Case cases[] = {
      {"day2", {"a"}, {"day2 in folder"}},
      {"a-cam", {"a"}, {"a in folder; cam in folder"}},
      {"coast", {"a", "d"}, {"coast in folder", "coast in folder"}},  // the scanned folder's own name
      {"fx3", {"a"}, {"fx3 in camera"}},
      {"iphone", {"p"}, {"iphone in camera"}},  // the confirmed camera wins over the probed one
      {"apple", {}, {}},
      {"drone harbour", {"d"}, {"drone in folder; harbour in title"}},
      {"c0001", {"a"}, {"c0001 in filename"}},  // a file name is not a folder
      {"media", {}, {}},  // folders above the scanned one are not the footage's own
  };
  for (const auto& c : cases) {
    auto result = run({.query = c.query});
    EXPECT_EQ(ids(result), c.ids) << c.query;
    std::vector<std::string> reasons;
    for (const auto& clip : result["clips"]) reasons.push_back(clip["match_reason"]);
    EXPECT_EQ(reasons, c.reasons) << c.query;
  }
  // The word index follows a changed camera at once.
  cat_->connect().run("UPDATE clips SET camera_override = 'Pocket 3' WHERE id = 'p'");
  // Both directions matter: the new camera must be found, and the words of the old one must leave
  // the index.
  EXPECT_EQ(ids(run({.query = "pocket"})), (Ids{"p"}));
  EXPECT_EQ(ids(run({.query = "iphone"})), Ids{});
}

// The ranking that the keyword index computes must be the word matcher's, clip for clip: the
// same clips, scores, order, reasons and moments as matching every public view in folder
// order. Generated clips put a small vocabulary (synonyms, plurals, words that are also
// folder or camera names) into every field, some with timed samples.
TEST_F(Browse, KeywordRankingFromTheIndexIsTheMatchersOwn) {
  const std::vector<std::string> words = {"car",   "cars",  "automobile", "sea",  "ocean", "dog",   "dogs",
                                          "bus",   "buses", "coastline",  "coastal", "pier", "Pier", "día",
                                          "sheep", "lamb",  "drone",      "aerial", "fx3",   "night"};
  // The seed is fixed and the raw generator output is used with a remainder, so the clips are the
  // same on each run and a failure can be repeated.
  std::mt19937 rng(3);
  // Gives from zero up to `most` words, so fields may be empty, which is a case the index and the
  // matcher must also agree on.
  auto pick = [&](int most) {
    std::string text;
    for (int n = static_cast<int>(rng() % (most + 1)); n > 0; --n) text += words[rng() % words.size()] + " ";
    return text;
  };
  std::vector<Json> clips;
  for (int n = 0; n < 160; ++n) {
    Json keywords = Json::array();
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) keywords.push_back(words[rng() % words.size()]);
    std::string extra = "\"description\":" + Json(pick(4)).dump();
    // Every fifth clip gets one to three samples, since the loop counts down to 0 inclusive. They
    // are stored latest first, so the choice of moment cannot lean on ascending times.
    if (n % 5 == 0) {
      Json moments = Json::array();
      for (int m = static_cast<int>(rng() % 3); m >= 0; --m)
        moments.push_back({{"seconds", 10 * m + n}, {"title", pick(2)}, {"description", pick(3)},
                           {"keywords", Json::array({words[rng() % words.size()]})}});
      extra += ",\"moments\":" + moments.dump();
    }
    char id[16];
    std::snprintf(id, sizeof id, "c%03d", n);
    // The folder names hold words of the vocabulary, so a query can match through the folder
    // alone. File numbers repeat: clips 1 and 10 both become "day/clip1.mp4", and their order then
    // rests on the id.
    std::string folder = n % 7 == 0 ? "Pier" : n % 3 == 0 ? "night shoot" : "day";
    add({.id = id, .relative_path = folder + "/" + (n % 4 ? "clip" : pick(1) + "x") + std::to_string(n % 9) + ".mp4",
         .title = n % 6 ? pick(3) : "", .keywords = keywords.dump(),
         .metadata = n % 2 ? R"({"camera":"FX3"})" : "{}", .extra_ai = extra});
  }
  // The reference is built from the public view of each row, in folder order. Matching them one by
  // one gives the ranking without help from the index.
  for (const auto& row : cat_->connect().query("SELECT * FROM clips ORDER BY location, relative_path, id")) {
    Json record = Json::object();
    for (std::size_t i = 0; i < row.size(); ++i) record[row.names()[i]] = row[i].json();
    clips.push_back(public_clip(record));
  }
  const char* queries[] = {"car",       "cars ocean", "dogs",        "bus",       "coastline pier", "DÍA",
                           "lamb fx3",  "night night", "drone sea dog", "automobile coastal", "pier"};
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    struct Expected {
      double score;
      std::size_t position;
      std::string id, reason;
      Json moment;
    };
    std::vector<Expected> expected;
    for (std::size_t i = 0; i < clips.size(); ++i) {
      auto m = search::match_clip(query, clips[i]);
      if (m.score > 0)
        expected.push_back({m.score, i, clips[i]["id"], m.reason, m.moment ? Json(*m.moment) : Json()});
    }
    // The sort must be stable: clips of equal score keep the folder order in which they were
    // collected, which is the tie rule browse follows.
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    // The page size exceeds the 160 clips, so the whole ranking arrives at once and can be
    // compared by position.
    Json got = run({.query = query, .page_size = 500});
    ASSERT_EQ(got["total"], expected.size());
    ASSERT_EQ(got["clips"].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const Json& clip = got["clips"][i];
      EXPECT_EQ(clip["id"], expected[i].id) << "at " << i;
      EXPECT_EQ(clip["match_reason"], expected[i].reason) << expected[i].id;
      // A clip without a matched moment lacks the member. Reading it with a null default lets
      // absence compare equal to the null kept in the reference.
      EXPECT_EQ(clip.value("matched_moment", Json()), expected[i].moment) << expected[i].id;
    }
    // A later page is the same ranking's slice.
    if (expected.size() > 7) {
      Json page = run({.query = query, .offset = 5, .page_size = 2});
      EXPECT_EQ(ids(page), (Ids{expected[5].id, expected[6].id}));
    }
  }
}

TEST_F(Browse, DeepPagesMatchTheirOffsetsAndCountsFollowChanges) {
  // Two full steps and a remainder, so the pages cross more than one mark and end between marks.
  // The literal offsets below follow from the step and need changing with it.
  const int n = 2 * static_cast<int>(BrowseFeatures::PAGE_MARK_STEP) + 37;
  {
    auto db = cat_->connect();
    // One write transaction covers the inserts, so they are not committed one by one.
    db.begin_immediate();
    for (int i = 0; i < n; ++i) {
      char id[16];
      // Multiplying by 7919, a prime, and reducing modulo n gives each row a different id as long
      // as n is not a multiple of it. The ids are spread, so insertion order and id order differ.
      std::snprintf(id, sizeof id, "d%05d", (i * 7919) % n);  // ids out of folder order
      // There are only 3 × 50 = 150 different paths for the rows, so many clips tie on folder and
      // path, and a page that starts inside such a group must also continue by id.
      db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, "
             "fingerprint, status, media_category, updated) VALUES (?, ?, '/f', ?, ?, ?, 1, 1, 'f', 'ready', "
             "'camera', 1)",
             std::string(id), "/f/x", "s" + std::to_string(i % 3) + "/c" + std::to_string(i % 50) + ".mp4",
             "c.mp4", "s" + std::to_string(i % 3));
    }
  }
  std::vector<std::string> all;
  for (const auto& row : cat_->connect().query(
           "SELECT id FROM clips WHERE archived = 0 ORDER BY location, relative_path, id"))
    all.push_back(row[0].text());
  // Stops at the end of the list, so offsets at or past the total expect an empty page.
  auto slice = [&](std::size_t from, std::size_t count) {
    Ids out;
    for (std::size_t i = from; i < all.size() && i < from + count; ++i) out.push_back(all[i]);
    return out;
  };
  // Each offset twice: once building the marks, once from them; around and past a mark.
  for (std::int64_t offset : {0, 999, 1000, 1001, 1990, 2000, 2030, 2036, 2037, 5000})
    for (int again = 0; again < 2; ++again) {
      SCOPED_TRACE(offset);
      Json page = run({.offset = offset, .page_size = 10});
      EXPECT_EQ(ids(page), slice(static_cast<std::size_t>(offset), 10));
      EXPECT_EQ(page["total"], n);
    }
  // A change of the revision is seen at once: by the count and by the marks.
  {
    auto db = cat_->connect();
    // Archiving the fourth clip moves each later one forward by one. A mark kept from before would
    // then start its page one clip off.
    db.run("UPDATE clips SET archived = 1 WHERE id = ?", all[3]);
  }
  all.erase(all.begin() + 3);
  EXPECT_EQ(run({.offset = 1500, .page_size = 3})["total"], n - 1);
  EXPECT_EQ(ids(run({.offset = 1500, .page_size = 3})), slice(1500, 3));
  // List membership does not change the revision: a list's count is never kept.
  auto list = cat_->save_list("Picks")["id"].get<std::string>();
  // Counted once while empty, so that a remembered count would show up as 0 after the clip is
  // added.
  EXPECT_EQ(run({.list_id = list})["total"], 0);
  cat_->set_membership(list, all[0], true);
  EXPECT_EQ(run({.list_id = list})["total"], 1);
}

// Vectors are held as half floats: similarities within rounding of the threshold are scored
// again exactly, and the order differs from the exact one only between clips whose exact
// similarities lie within the rounding bound of each other.
TEST_F(Browse, HalfFloatVectorsKeepTheResultsAndTheRankingWithinRounding) {
  constexpr int DIMS = 48, CLIPS = 300;
  auto name = [](int i) {
    char id[16];
    std::snprintf(id, sizeof id, "v%03d", i);
    return std::string(id);
  };
  std::mt19937 rng(9);
  std::normal_distribution<double> normal(0, 1);
  auto unit = [&](std::vector<double> v) {
    double s = 0;
    for (double x : v) s += x * x;
    for (double& x : v) x /= std::sqrt(s);
    return v;
  };
  std::vector<double> centre(DIMS);
  for (double& x : centre) x = normal(rng);
  centre = unit(centre);
  query_vector_ = centre;
  std::vector<std::vector<float>> stored;
  for (int i = 0; i < CLIPS; ++i) {
    std::vector<double> v(DIMS);
    // Weights from 0 to 0.9 mix the query's direction with noise, which spreads the similarities
    // on both sides of the threshold. Dividing by the root of DIMS keeps the noise at about unit
    // length, so the weight keeps its meaning.
    double weight = (i % 10) / 10.0;
    for (int d = 0; d < DIMS; ++d) v[d] = weight * centre[d] + (1 - weight) * normal(rng) / std::sqrt(DIMS);
    v = unit(v);
    if (i == 7) v = centre;  // similarity 1 to within float rounding
    add({.id = name(i), .relative_path = "a/" + std::to_string(i) + ".mp4", .title = "Untitled",
         .embedding = Json(v).dump()});
    // The reference keeps 32-bit floats, as the catalogue stores them. Comparing with the original
    // doubles would add a rounding difference that is not under test.
    stored.emplace_back(v.begin(), v.end());
  }
  const double threshold = 0.45;
  cat_->semantic_threshold = [&] { return threshold; };
  std::vector<std::pair<double, int>> exact;
  for (int i = 0; i < CLIPS; ++i) {
    double s = dot(centre.data(), stored[i].data(), DIMS);
    if (s >= threshold) exact.push_back({s, i});
  }
  std::stable_sort(exact.begin(), exact.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // The title "Untitled" holds neither query word, so the results come from meaning alone.
  Json got = run({.query = "calm water", .page_size = 500, .search_mode = "broad"});
  ASSERT_EQ(got["total"], exact.size());
  std::map<std::string, double> similarity;
  Ids expected_set;
  for (const auto& [s, i] : exact) {
    similarity[name(i)] = s;
    expected_set.push_back(name(i));
  }
  // Two neighbours can each be off by one error bound in opposite directions, so their exact
  // similarities may be out of order by up to twice the bound.
  const double bound = 2 * VectorSet::error_bound(1, 1, DIMS);
  for (std::size_t i = 0; i + 1 < got["clips"].size(); ++i) {
    double a = similarity[got["clips"][i]["id"]], b = similarity[got["clips"][i + 1]["id"]];
    EXPECT_GE(a, b - bound) << "at " << i;
  }
  Ids got_set = ids(got);
  // Ranking and membership are checked apart. The order may vary within the bound, but the set of
  // clips must be exact, including those close to the threshold.
  std::sort(got_set.begin(), got_set.end());
  std::sort(expected_set.begin(), expected_set.end());
  EXPECT_EQ(got_set, expected_set);
}

TEST(HalfFloats, ConvertByRoundingToNearestEven) {
  struct Case {
    float value;
    std::uint16_t bits;
  };
  // The largest finite half is 65504; 65520 lies midway to 65536 and rounds to infinity. At the
  // small end 2^-25 is a tie between zero and the smallest half, 2^-24, and goes to zero, while
  // 1.5 × 2^-25 is past the middle and goes up. Near 1 the step is 2^-10, so 1 + 3 × 2^-11 is a
  // tie that rounds up to the even 0x3c02.
  const Case cases[] = {{0.0f, 0x0000},     {-0.0f, 0x8000},         {1.0f, 0x3c00},   {-2.0f, 0xc000},
                        {65504.0f, 0x7bff}, {65520.0f, 0x7c00},      {1e9f, 0x7c00},   {0x1p-24f, 0x0001},
                        {0x1p-25f, 0x0000}, {0x1.8p-25f, 0x0001},    {0x1p-14f, 0x0400},
                        {1.0f + 0x1p-11f, 0x3c00},  // a tie: to the even neighbour
                        {1.0f + 0x1.8p-11f, 0x3c01}, {1.0f + 0x3p-11f, 0x3c02}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(to_half(c.value), c.bits);
  }
  // The counter is wider than 16 bits because a 16-bit one would wrap after 0xffff and the loop
  // would not end.
  for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
    auto half = static_cast<std::uint16_t>(bits);
    float value = from_half(half);
    if (std::isnan(value)) continue;
    ASSERT_EQ(to_half(value), half) << bits;  // every half float converts back to itself
  }
  EXPECT_TRUE(std::isnan(from_half(to_half(std::nanf("")))));
  // The dot product of every build adds in one order: the result is the exact sum of the
  // float products here, whatever the length's remainder.
  for (std::size_t n : {1u, 15u, 16u, 17u, 33u, 768u}) {
    std::vector<float> query(n);
    std::vector<std::uint16_t> stored(n);
    double expected = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // The values are multiples of 0.25 and whole numbers from -1 to 1, which floats hold
      // exactly. The sums have no rounding either, so the test can ask for equality.
      query[i] = static_cast<float>(i % 5) * 0.25f;
      stored[i] = to_half(static_cast<float>(i % 3) - 1.0f);
      expected += double(query[i]) * from_half(stored[i]);
    }
    EXPECT_EQ(dot_half(query.data(), stored.data(), n), expected) << n;
  }
}

TEST(BrowseUpgrade, AWordIndexWithoutFolderNamesIsRebuiltOnce) {
  TempDir dir;
  {
    Catalogue cat(dir / "data");
    auto db = cat.connect();
    db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, "
           "fingerprint, status, updated) VALUES ('x', '/m/Reel/Day2/a.mp4', '/m/Reel', 'Day2/a.mp4', "
           "'a.mp4', 'Day2', 1, 1, 'f', 'ready', 1)");
    // As an earlier version left it: one text of all words, without the folder names.
    db.exec_raw("DROP TRIGGER clip_words_update; DROP TRIGGER clip_index_insert; DROP TABLE clip_search; "
                "CREATE VIRTUAL TABLE clip_search USING fts5(clip_id UNINDEXED, words); "
                "INSERT INTO clip_search(rowid, clip_id, words) SELECT rowid, id, 'a mp4' FROM clips; "
                "CREATE TRIGGER clip_words_update AFTER UPDATE OF filename, ai, overrides ON clips "
                "BEGIN SELECT 1; END;");
    // Shows that the old index really misses the folder name, so the hits after reopening can only
    // come from the rebuild. The inner block then ends, closing this catalogue before the second
    // one opens the same data.
    EXPECT_EQ(cat.browse({.query = "day2"})["total"], 0);
  }
  Catalogue cat(dir / "data");
  EXPECT_EQ(cat.browse({.query = "day2"})["total"], 1);
  // "Reel" is the last part of the scanned root and not in the relative path, so the rebuilt index
  // must take in the root's own name as well.
  EXPECT_EQ(cat.browse({.query = "reel"})["total"], 1);
}

}  // namespace
}  // namespace reelwright
