// The clip grid's routes through the running program, with query embeddings from the
// model-server stand-in (real sentence embeddings) and clip vectors made the same way.

#include <gtest/gtest.h>

#include "clip_rows.hpp"
#include "harness.hpp"
#include "model_server.hpp"
#include "reelwright/store/clips.hpp"
#include "reelwright/scan/local_ai.hpp"

namespace rwtest {
namespace {

using reelwright::testing::ModelServer;

// Percent-encodes a query value byte by byte: `{` is 0x7B and becomes %7B, and a three-byte
// character becomes three escapes. The bytes must be unsigned, since a negative char would give a
// wrong index into HEX and is not allowed in isalnum.
std::string encoded(const std::string& text) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// One program and one catalogue of three clips serve the whole suite, so changes made by a test
// stay visible to those after it. The test that edits clip 3 is defined last; put new tests that
// rely on the original texts before it.
class BrowseRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& models = ModelServer::shared();
    models.reset();
    // The folder is created before the program that keeps its workspace there, and teardown
    // deletes them in the opposite order.
    dir_ = new TempDir("rw-browse");
    app_ = new App({.workspace = dir_->path() / "ws",
                    .env = {{"REELWRIGHT_MODEL_PORT", std::to_string(models.port())}}});
    auto db = app_->open_db();
    const std::pair<int, std::string> clips[] = {
        {1, R"({"title":"Dog on the beach","description":"A brown dog runs along the sand.","keywords":["dog","beach"]})"},
        {2, R"({"title":"Harbour at dawn","description":"Fishing boats moored in a calm harbour.","keywords":["boat"]})"},
        {3, R"({"title":"City traffic","description":"Cars and buses at a busy junction at night.","keywords":["traffic"]})"},
    };
    for (const auto& [n, ai] : clips) {
      insert_clip(db, {.id = clip_id(n), .relative_path = "day1/clip" + std::to_string(n) + ".mp4", .ai = ai});
      // Reads the stored row back so that the embedded text is built from the catalogue's own
      // values, including the filename, which the insert above does not set.
      auto row = db.one("SELECT relative_path, filename, ai, overrides FROM clips WHERE id = ?", clip_id(n));
      Json clip = {{"relative_path", (*row)[0].text()}, {"filename", (*row)[1].text()}, {"ai", (*row)[2].text()}};
      Json vector = reelwright::local_ai::embed(reelwright::search_text(clip), false);
      // The placeholders are numbered because the arguments come in the other order: ?1 is the
      // vector as JSON text and ?2 is the clip id. A vector already stored for the clip is
      // replaced.
      db.run("INSERT INTO clip_vectors(clip_id, vector) VALUES (?2, pack_vector(?1)) ON CONFLICT(clip_id) DO UPDATE SET vector = excluded.vector", vector.dump(), clip_id(n));
    }
  }
  static void TearDownTestSuite() {
    delete app_;
    delete dir_;
  }
  void SetUp() override { ModelServer::shared().reset(); }

  static inline TempDir* dir_ = nullptr;
  static inline App* app_ = nullptr;
};

TEST_F(BrowseRoutes, MeaningSearchFindsTheDogForPuppy) {
  // No clip has all of these words; only the dog clip is close enough in meaning.
  auto r = app_->get("/api/clips?q=puppy%20playing%20on%20the%20sand&search_mode=broad");
  ASSERT_EQ(r.status, 200) << r.body;
  auto result = r.json();
  EXPECT_EQ(result["mode"], "semantic");
  EXPECT_EQ(result["warning"], "");
  // A single result also shows that weak matches are cut off: the harbour and traffic clips have
  // vectors too, yet are not listed.
  ASSERT_EQ(result["clips"].size(), 1u);
  EXPECT_EQ(result["total"], 1);
  EXPECT_EQ(result["clips"][0]["id"], clip_id(1));
  EXPECT_EQ(result["clips"][0]["match_reason"], "Related meaning only · subject not confirmed");
  EXPECT_EQ(result["clips"][0]["title"], "Dog on the beach");

  // Without search_mode=broad the same subject finds nothing, because no clip contains the word
  // puppy. With no query at all the mode is browse and all three clips come back.
  auto words = app_->get("/api/clips?q=puppy").json();
  EXPECT_EQ(words["mode"], "keyword");
  EXPECT_EQ(words["total"], 0);
  auto plain = app_->get("/api/clips").json();
  EXPECT_EQ(plain["mode"], "browse");
  EXPECT_EQ(plain["total"], 3);
  EXPECT_EQ(plain["clips"].size(), 3u);
  EXPECT_TRUE(plain["clips"][0].contains("storage"));
}

TEST_F(BrowseRoutes, ModelFailuresFallBackOrFail) {
  // The fault is limited to one request. A failing model server must not fail the search: the
  // answer falls back to keyword matches and carries a warning.
  ModelServer::shared().fault({{"path", "/api/embed"}, {"kind", "status"}, {"status", 500}, {"body", "x"}, {"count", 1}});
  auto down = app_->get("/api/clips?q=harbour%20kitten%20boats&search_mode=broad").json();
  EXPECT_EQ(down["mode"], "keyword");
  EXPECT_EQ(down["warning"], "Local AI is unavailable; showing keyword matches only.");

  // Here the server does answer, but a vector of zeros has no direction to compare. That counts as
  // an error with status 400, not as an unavailable model, so there is no keyword fallback.
  ModelServer::shared().fault({{"path", "/api/embed"}, {"kind", "zero_embedding"}, {"count", 1}});
  auto invalid = app_->get("/api/clips?q=zebra%20crossing&search_mode=broad");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.json()["error"], "Invalid search embedding");
}

TEST_F(BrowseRoutes, BadParametersAreRefused) {
  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  // The first two values are not whole numbers, and their errors quote the parameter and its
  // value. The next three parse but lie outside the accepted range. The filter cases are valid
  // JSON of the wrong shape: true does not pass as a number, and an array is not a set of filters.
  // Only the well-formed but unknown list gives 404.
  const Case cases[] = {
      {"/api/clips?offset=abc", 400, "Invalid whole number for offset: 'abc'"},
      {"/api/clips?page_size=1.5", 400, "Invalid whole number for page_size: '1.5'"},
      {"/api/clips?page_size=0", 400, "Invalid results page"},
      {"/api/clips?page_size=501", 400, "Invalid results page"},
      {"/api/clips?offset=-1", 400, "Invalid results page"},
      {"/api/clips?search_mode=loose", 400, "Choose precise or broad search"},
      {"/api/clips?filters=" + encoded("{\"duration_min\":true}"), 400, "Duration must be a number of seconds"},
      {"/api/clips?filters=" + encoded("[1]"), 400, "Invalid footage filters"},
      {"/api/clips?filters=" + encoded("{\"source_direct\":\"yes\"}"), 400, "Choose a source for folder browsing"},
      {"/api/clips?list=" + std::string(32, 'e'), 404, "This list no longer exists"},
  };
  for (const auto& c : cases) {
    auto r = app_->get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_EQ(r.json().value("error", ""), c.error) << c.target;
  }
  auto not_json = app_->get("/api/clips?filters=" + encoded("{oops"));
  EXPECT_EQ(not_json.status, 400);
  EXPECT_NE(not_json.json().value("error", ""), "");
  // The wording is left open, but the JSON library's own exception text, which starts with this
  // prefix, must not reach the user.
  EXPECT_EQ(not_json.json()["error"].get<std::string>().find("[json.exception"), std::string::npos);
}

TEST_F(BrowseRoutes, LongQueriesInAnyScriptAreSafe) {
  std::string long_query;
  // Each repeat holds a non-Latin character, an unbalanced quote and full-text operators, which
  // would be a syntax error if passed to the index as they stand. It is 14 bytes long, so 400
  // repeats make 5,600 bytes, or 12,000 characters once encoded.
  for (int i = 0; i < 400; ++i) long_query += "港\" OR *NEAR(";
  for (const char* mode : {"precise", "broad"}) {
    auto r = app_->get("/api/clips?search_mode=" + std::string(mode) + "&q=" + encoded(long_query));
    EXPECT_EQ(r.status, 200) << mode << r.body;
  }
  // An ordinary search still works afterwards, and capitals match the title "Harbour at dawn".
  auto r = app_->get("/api/clips?q=" + encoded("HARBOUR"));
  EXPECT_EQ(r.json()["total"], 1);
}

TEST_F(BrowseRoutes, FilterValuesInOrder) {
  auto r = app_->get("/api/filters");
  ASSERT_EQ(r.status, 200);
  const Json facets = r.json();
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so this passes only while Json keeps keys in the order
  // they were inserted.
  for (const auto& [key, _] : facets.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"availability", "shoot", "category", "camera", "codec",
                                            "resolution", "fps", "client", "place", "footage_type"}));
  EXPECT_EQ(facets["camera"], Json({"__unknown__"}));
}

TEST_F(BrowseRoutes, EditWakesTheRefresherWhichStoresTheNewVector) {
  auto edit = app_->post("/api/clips/" + clip_id(3) + "/edit",
                         {{"title", "Night junction"}, {"description", "Buses at night."}, {"keywords", {"bus"}}});
  ASSERT_EQ(edit.status, 200) << edit.body;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  bool stored = false;
  while (!stored && std::chrono::steady_clock::now() < deadline) {
    auto db = app_->open_db();
    // Both conditions are needed. Suite setup already stored a vector for this clip, so its
    // presence alone proves nothing; an empty job table shows that the queued work is done, and
    // the vector shows that it was not simply dropped.
    stored = db.scalar("SELECT count(*) FROM embedding_jobs").integer() == 0 &&
             !db.scalar("SELECT vector FROM clip_vectors WHERE clip_id = ?", clip_id(3)).is_null();
    if (!stored) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(stored);
  auto found = app_->get("/api/clips?q=junction").json();
  EXPECT_EQ(found["total"], 1);
  // Before the edit the word stood only in the description, so a match in the title proves that
  // the search uses the new text.
  EXPECT_EQ(found["clips"][0]["match_reason"], "junction in title");
}

}  // namespace
}  // namespace rwtest
