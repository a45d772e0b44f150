// The local AI client against the model-server stand-in: real sentence embeddings, real
// object detection, and injected faults for every failure path.
#include "reelwright/scan/local_ai.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "support/footage.hpp"
#include "support/model_server.hpp"
#include "platform/process.hpp"
#include "reelwright/scan/ai_quality.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/http_client.hpp"

namespace reelwright::local_ai {
namespace {

namespace fs = std::filesystem;
using testing::ModelServer;
using testing::TempFolder;

// The fixtures folder is a macro set by the build, so the tests do not depend on the working
// directory.
fs::path photo(const std::string& name) { return fs::path(REELWRIGHT_FIXTURES_DIR) / "photos" / (name + ".jpg"); }

// The server's request log holds a SHA-256 digest in place of each image, so a test compares
// digests to prove which file was sent and in which position.
std::string sha256_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  std::string bytes = s.str();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Two hex digits per byte, high half first: 0xaf gives 'a' then 'f'. The element type must stay
  // unsigned, or bytes from 0x80 up would index with a negative number.
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// A clip cache folder whose stills are real photographs.
class AiClientTest : public ::testing::Test {
 protected:
  // The server is shared by the tests, so it is reset first: tests count requests from zero and
  // expect the Ollama pair to be listed again. The client's own state, such as its embedding
  // cache, is not touched here.
  void SetUp() override {
    server().reset();
    const char* names[] = {"dog", "horses", "person", "eagle", "giraffe"};
    // The order matters to later checks: frame-0 shows the dog and frame-4 the giraffe. The twelve
    // overview stills repeat the five photos in turn, so overview-11 is the horses again (11 % 5 =
    // 1).
    for (int i = 0; i < 5; ++i) fs::copy_file(photo(names[i]), cache() / ("frame-" + std::to_string(i) + ".jpg"));
    for (int i = 0; i < 12; ++i)
      fs::copy_file(photo(names[i % 5]), cache() / ("overview-" + std::to_string(i) + ".jpg"));
  }
  static ModelServer& server() { return ModelServer::shared(); }
  const fs::path& cache() const { return folder_.path(); }
  // Returns a copy of the newest log entry, or null when nothing was sent. Keep the result in a
  // variable before taking a reference into it, or the reference would dangle.
  Json last_request() {
    Json log = server().requests();
    return log.empty() ? Json() : log.back();
  }
  // Makes the model answer `answer` (an object, or text sent as it is) to the next generate.
  void next_answer(const Json& answer) {
    // With a count of 1 the fault is used up by one request, so the next generate call gets a real
    // answer again.
    server().fault({{"path", "/api/generate"}, {"kind", "response"}, {"response", answer}, {"count", 1}});
  }

  // gtest builds a new fixture object for each test, so the stills are copied into a folder of the
  // test's own; copy_file would throw if a name already existed there.
  TempFolder folder_;
};

// Turns a failure into its message so that tests can compare the wording. Only RuntimeFailure is
// caught: an exception of another type escapes and fails the test. The text returned when nothing
// was thrown matches no expected message.
template <typename F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const RuntimeFailure& e) {
    return e.what();
  }
  return "(no failure)";
}

// Either model pair makes the AI ready; the record names the runtime whose pair it found
// (Ollama's when both are there), else the expected one with what it lacks.
TEST_F(AiClientTest, HealthCountsModelsListedExactlyOrAsLatest) {
  struct Case {
    std::vector<std::string> listed;
    bool ready;
    Json missing;
    const char* runtime = "ollama";
  };
  // A name without a tag also matches its ":latest" listing, but "gemma3:4b" has a tag and must be
  // listed exactly, so "gemma3:latest" does not count. Half of each pair does not make a working
  // one: lite objects with embeddinggemma is reported as Ollama lacking gemma3:4b.
  const Case cases[] = {
      {{"gemma3:4b", "embeddinggemma:latest"}, true, Json::array()},
      {{"embeddinggemma", "gemma3:4b", "other:1b"}, true, Json::array()},
      {{"gemma3:latest", "embeddinggemma"}, false, {"gemma3:4b"}},
      {{}, false, {"gemma3:4b", "embeddinggemma"}},
      {{"reelwright-lite-objects:latest", "reelwright-lite-sentences:latest"}, true, Json::array(), "lite"},
      {{"reelwright-lite-objects:latest", "gemma3:4b", "embeddinggemma", "reelwright-lite-sentences"}, true,
       Json::array()},
      {{"reelwright-lite-objects", "embeddinggemma"}, false, {"gemma3:4b"}},
  };
  for (const auto& c : cases) {
    server().set_models(c.listed);
    Json h = health();
    EXPECT_EQ(h["ready"], c.ready);
    EXPECT_EQ(h["missing"], c.missing);
    EXPECT_EQ(h["runtime"], c.runtime);
    // The note goes with the lite runtime alone; a record for the Ollama pair must not have the
    // key at all.
    EXPECT_EQ(h.contains("note"), std::string(c.runtime) == "lite");
    auto sorted = c.listed;
    // health() returns the listed names sorted, whatever order the server gave them in.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(h["models"], Json(sorted));
    EXPECT_FALSE(h.contains("error"));
  }
}

TEST_F(AiClientTest, HealthReportsAnUnreachableSlowOrFailingServerWithoutThrowing) {
  const Json both = {"gemma3:4b", "embeddinggemma"};
  server().fault({{"path", "/api/tags"}, {"kind", "delay"}, {"delay_ms", 3000}, {"count", 1}});
  Json slow = health();  // the 2 s limit passes first
  // Comparing the whole record also proves that no further key, such as "models", appears when the
  // server could not be asked.
  EXPECT_EQ(slow, Json({{"ready", false}, {"missing", both}, {"runtime", "ollama"}, {"vision_model", "gemma3:4b"},
                        {"embed_model", "embeddinggemma"},
                        {"error", "Local AI is unavailable. Run setup (reelwright --setup) or restart ReelWright."}}));

  server().fault({{"path", "/api/tags"}, {"kind", "status"}, {"status", 503}, {"body", "busy"}, {"count", 1}});
  EXPECT_EQ(health()["error"], "Local AI returned 503: busy");

  server().fault({{"path", "/api/tags"}, {"kind", "invalid_body"}, {"count", 1}});
  EXPECT_EQ(health()["ready"], false);

  // The port belongs to the client as a whole, not to this test, so the real one is remembered and
  // put back before the results are checked.
  int real = port();
  set_port(1);  // nothing listens on port 1
  Json gone = health();
  set_port(real);
  EXPECT_EQ(gone["ready"], false);
  EXPECT_EQ(gone["missing"], both);
  EXPECT_EQ(gone["error"], "Local AI is unavailable. Run setup (reelwright --setup) or restart ReelWright.");
  // With the lite runtime expected, its models are the missing ones.
  expect_runtime(Runtime::Lite);
  // Without an answer there are no listed models to go by, so the expected runtime decides which
  // pair is reported missing. It is set back to Ollama afterwards, since later tests rely on that
  // default.
  set_port(1);
  gone = health();
  set_port(real);
  expect_runtime(Runtime::Ollama);
  EXPECT_EQ(gone["missing"], Json({"reelwright-lite-objects", "reelwright-lite-sentences"}));
  EXPECT_EQ(gone["runtime"], "lite");
}

// Requests use the pair the server was last found with, and a vector of one model is never
// served from the cache for the other.
TEST_F(AiClientTest, RequestsUseTheModelsOfTheRuntimeFound) {
  // Fills the cache under the Ollama model. The same sentence is embedded again below, so a cache
  // keyed by text alone would return this vector and send no request.
  auto ollama_vector = embed("A dog runs across the beach");
  server().set_models({"reelwright-lite-objects:latest", "reelwright-lite-sentences:latest"});
  // Changing the server's list is not enough: the client learns of the other pair through this
  // health check, which is the tags request in the log.
  ASSERT_EQ(health()["runtime"], "lite");
  embed("A dog runs across the beach");
  describe(cache());
  // The log has to be copied before the reset, which empties it. The second health check then
  // moves the client back to the Ollama pair, so the tests that follow do not go on asking for
  // lite models.
  Json log = server().requests();
  server().reset();
  ASSERT_EQ(health()["runtime"], "ollama");
  ASSERT_EQ(log.size(), 4u) << log;  // embed, tags, embed (not cached across models), generate
  EXPECT_EQ(log[0]["body"]["model"], "embeddinggemma");
  EXPECT_EQ(log[2]["body"]["model"], "reelwright-lite-sentences");
  EXPECT_EQ(log[3]["body"]["model"], "reelwright-lite-objects");
}

TEST_F(AiClientTest, DescribeSendsAllFramesWithTheFixedPromptSchemaAndOptions) {
  Json record = describe(cache());

  Json sent = last_request();
  EXPECT_EQ(sent["path"], "/api/generate");
  EXPECT_EQ(sent["content_type"], "application/json");
  EXPECT_TRUE(sent["images_base64_valid"].get<bool>());
  const Json& body = sent["body"];
  EXPECT_EQ(body["model"], "gemma3:4b");
  EXPECT_EQ(body["prompt"], PROMPT + "\n" + ai_quality::FACTUAL_GUIDANCE);
  ASSERT_EQ(body["images"].size(), 5u);
  // Matching by index checks the order as well as the content, since the model has to see the
  // frames in the order of the clip.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(body["images"][i], sha256_of(cache() / ("frame-" + std::to_string(i) + ".jpg")));
  EXPECT_EQ(body["format"], SCHEMA);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["keep_alive"], "15m");
  EXPECT_EQ(body["options"], Json({{"temperature", 0.1}, {"seed", 42}, {"num_ctx", 8192}, {"num_predict", 500}}));
  // The values were compared one by one, which says nothing about their order. Walking the object
  // does, because this Json type keeps keys as they were inserted.
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "prompt", "images", "format", "stream", "keep_alive", "options"}));

  // The record has its fields in order and describes what the detector really saw.
  std::vector<std::string> fields;
  for (auto it = record.begin(); it != record.end(); ++it) fields.push_back(it.key());
  EXPECT_EQ(fields, (std::vector<std::string>{"title", "description", "keywords", "shot_type", "media_category",
                                              "category_reason", "summary_scope"}));
  EXPECT_EQ(record["summary_scope"], "Five visual samples");
  EXPECT_EQ(record["media_category"], "camera");
  const Json& keywords = record["keywords"];
  // The dog is in the first frame and the giraffe in the last, so finding both shows that the
  // answer draws on the whole set and not on one image.
  EXPECT_NE(std::find(keywords.begin(), keywords.end(), "dog"), keywords.end()) << record.dump();
  EXPECT_NE(std::find(keywords.begin(), keywords.end(), "giraffe"), keywords.end()) << record.dump();

  // The second argument selects the finished-video variant: twelve overview stills in place of
  // five frames, another prompt and a larger answer limit.
  describe(cache(), true);
  const Json finished = last_request()["body"];
  EXPECT_EQ(finished["prompt"], FINISHED_PROMPT + "\n" + ai_quality::FACTUAL_GUIDANCE);
  EXPECT_EQ(finished["images"].size(), 12u);
  EXPECT_EQ(finished["images"][11], sha256_of(cache() / "overview-11.jpg"));
  EXPECT_EQ(finished["options"]["num_predict"], 750);
}

TEST_F(AiClientTest, DescribeCutsAndNormalisesTheModelsAnswer) {
  Json many = Json::array();
  for (int i = 0; i < 40; ++i) many.push_back("keyword " + std::to_string(i));
  // One keyword beyond the length limit and 40 in the list, so both the cut to 60 characters and
  // the cut to 25 entries are exercised.
  many[0] = std::string(100, 'k');
  next_answer({{"title", "Audi A4 Quattro " + std::string(200, 't')},
               {"description", "A Tesla Model 3 waits. No audio is present."},
               {"keywords", many},
               {"shot_type", "drone"},
               {"media_category", "graphics"},
               {"category_reason", 7}});
  Json record = describe(cache(), true);
  // "Audi A4 Quattro " has 16 characters, so the cut to 180 leaves 164 letters t, and cleaning
  // then shortens the front to "Audi ". Cleaning first would have left 175.
  EXPECT_EQ(record["title"], "Audi " + std::string(180 - 16, 't'));  // cut to 180 first, then cleaned
  EXPECT_EQ(record["description"], "A Tesla waits.");
  ASSERT_EQ(record["keywords"].size(), 25u);
  EXPECT_EQ(record["keywords"][0], std::string(60, 'k'));
  EXPECT_EQ(record["keywords"][24], "keyword 24");
  // Values outside the permitted choices are replaced by a neutral one instead of failing the
  // clip.
  EXPECT_EQ(record["shot_type"], "uncertain");
  EXPECT_EQ(record["media_category"], "unknown");
  // A reason that is not text is converted, so 7 becomes "7". Title and description are stricter:
  // a number there rejects the answer.
  EXPECT_EQ(record["category_reason"], "7");
  EXPECT_EQ(record["summary_scope"], "Twelve visual samples");
}

TEST_F(AiClientTest, DescribeRejectsIncompleteOrInvalidAnswers) {
  const std::string incomplete = "AI returned an incomplete description. Retry this clip.";
  const std::string bad_keywords = "AI returned invalid keywords. Retry this clip.";
  struct Case {
    Json answer;
    std::string message;
  };
  // A blank title counts as missing. One keyword that is not text rejects the whole list, unlike
  // clean_generated, which drops such an entry and keeps the rest.
  const Case cases[] = {
      {{{"title", "  "}, {"description", "d"}, {"keywords", Json::array()}}, incomplete},
      {{{"description", "d"}, {"keywords", Json::array()}}, incomplete},
      {{{"title", "t"}, {"description", 3}, {"keywords", Json::array()}}, incomplete},
      {{{"title", "t"}, {"description", "d"}, {"keywords", "one, two"}}, bad_keywords},
      {{{"title", "t"}, {"description", "d"}, {"keywords", {"one", 2}}}, bad_keywords},
      {Json::array({"not", "an", "object"}), incomplete},
  };
  for (const auto& c : cases) {
    next_answer(c.answer);
    EXPECT_EQ(failure_of([&] { describe(cache()); }), c.message) << c.answer.dump();
  }
  // An answer that is not JSON fails with the parser's message.
  server().fault({{"path", "/api/generate"}, {"kind", "invalid_json"}, {"count", 1}});
  // The parser's own text reaches the caller as a RuntimeFailure, since failure_of catches nothing
  // else. Only a fixed part of the message is looked for, because the rest depends on the input.
  EXPECT_NE(failure_of([&] { describe(cache()); }).find("parse error"), std::string::npos);
}

TEST_F(AiClientTest, ServerFailuresCarryTheLocalAiWords) {
  const std::string unavailable = "Local AI is unavailable. Run setup (reelwright --setup) or restart ReelWright.";
  server().fault({{"path", "/api/generate"}, {"kind", "status"}, {"status", 500}, {"body", "model crashed"}, {"count", 1}});
  EXPECT_EQ(failure_of([&] { describe(cache()); }), "Local AI returned 500: model crashed");

  // The detail is the first 400 characters of the body, bad bytes replaced.
  std::string body = std::string(398, 'x') + "\xff" + "\xc3\xa9" + std::string(50, 'y');
  // Sent as Base64 because a JSON string cannot hold the invalid byte. The limit counts
  // characters: 398 x, the replacement mark and é make 400, though they take 403 bytes, and the
  // letters y are cut off.
  server().fault({{"path", "/api/embed"}, {"kind", "status"}, {"status", 502}, {"body_base64", testing::base64(body)}, {"count", 1}});
  EXPECT_EQ(failure_of([&] { embed("failing text"); }),
            "Local AI returned 502: " + std::string(398, 'x') + "\xef\xbf\xbd" + "\xc3\xa9");

  server().fault({{"path", "/api/generate"}, {"kind", "drop"}, {"count", 1}});
  EXPECT_EQ(failure_of([&] { describe(cache()); }), unavailable);

  // The server waits 2 s against a limit of 0.3 s. request() is called directly because it takes
  // the time limit as an argument; a timeout has to read the same as a dropped connection.
  server().fault({{"path", "/api/generate"}, {"kind", "delay"}, {"delay_ms", 2000}, {"count", 1}});
  EXPECT_EQ(failure_of([&] { request("/api/generate", Json{{"model", "gemma3:4b"}, {"prompt", "x"}}, Seconds(0.3)); }),
            unavailable);

  // With the vision model gone from the list the server itself answers 404. Only the start is
  // compared, as the detail is the server's wording.
  server().set_models({"embeddinggemma"});
  EXPECT_NE(failure_of([&] { describe(cache()); }).find("Local AI returned 404: "), std::string::npos);
}

TEST_F(AiClientTest, PhotoAndMomentDescriptionsAskForOneEntryPerImage) {
  Json photo_record = describe_photo(photo("horses"));
  const Json sent = last_request()["body"];
  EXPECT_EQ(sent["prompt"], PHOTO_PROMPT + "\n" + ai_quality::FACTUAL_GUIDANCE + IMAGE_LIST_SUFFIX);
  EXPECT_EQ(sent["options"]["num_predict"], 500);
  // Both bounds equal the number of images sent, so the schema itself asks for exactly one entry
  // per image.
  EXPECT_EQ(sent["format"]["properties"]["images"]["minItems"], 1);
  EXPECT_EQ(sent["format"]["properties"]["images"]["maxItems"], 1);
  EXPECT_EQ(sent["format"]["required"], Json({"images"}));
  EXPECT_EQ(sent["format"]["properties"]["images"]["items"]["required"], Json({"title", "description", "keywords"}));
  // The image schema does not require these three fields, so for a photograph the client has to
  // supply them.
  EXPECT_EQ(photo_record["shot_type"], "uncertain");
  EXPECT_EQ(photo_record["media_category"], "camera");
  EXPECT_EQ(photo_record["summary_scope"], "One photograph");
  EXPECT_NE(photo_record["title"].get<std::string>().find("horse"), std::string::npos) << photo_record.dump();

  std::vector<fs::path> samples = {photo("eagle"), photo("dog"), photo("giraffe")};
  Json moments = describe_moments(samples);
  const Json moment_request = last_request()["body"];
  EXPECT_EQ(moment_request["prompt"], MOMENTS_PROMPT + "\n" + ai_quality::FACTUAL_GUIDANCE + IMAGE_LIST_SUFFIX);
  EXPECT_EQ(moment_request["options"]["num_predict"], 750);
  ASSERT_EQ(moments.size(), 3u);
  // The position ties a record to its sample: the eagle, which the detector calls a bird, comes
  // first and the giraffe third. A mix-up would attach descriptions to the wrong moments.
  EXPECT_NE(moments[0]["title"].get<std::string>().find("bird"), std::string::npos) << moments.dump();
  EXPECT_NE(moments[2]["title"].get<std::string>().find("giraffe"), std::string::npos) << moments.dump();
  EXPECT_FALSE(moments[0].contains("summary_scope"));

  const std::string incomplete = "AI returned incomplete image descriptions. Retry to continue from saved samples.";
  // For three samples the server returns two and then four entries. Both are refused, because with
  // a wrong count there is no telling which entry belongs to which image.
  for (int delta : {-1, 1}) {
    server().fault({{"path", "/api/generate"}, {"kind", "wrong_count"}, {"delta", delta}, {"count", 1}});
    EXPECT_EQ(failure_of([&] { describe_moments(samples); }), incomplete);
  }
  next_answer({{"images", Json::array()}});
  EXPECT_EQ(failure_of([&] { describe_photo(photo("dog")); }), incomplete);
  // Here the count is right but the entry has an empty title, which gives a different message from
  // a wrong count.
  next_answer({{"images", {{{"title", ""}, {"description", "d"}, {"keywords", Json::array()}}}}});
  EXPECT_EQ(failure_of([&] { describe_photo(photo("dog")); }), "AI returned an invalid image description. Retry to continue.");
}

TEST_F(AiClientTest, ImageRecordsAreCutToTheirLimits) {
  Json keywords = Json::array();
  for (int i = 0; i < 30; ++i) keywords.push_back("k" + std::to_string(i));
  // Each field is over its limit: 200 against 180, 900 against 800, and 30 keywords against 20.
  // Clip descriptions allow 25 keywords, so the two limits must not be merged.
  next_answer({{"images", {{{"title", std::string(200, 'a')}, {"description", std::string(900, 'b')}, {"keywords", keywords}}}}});
  Json record = describe_photo(photo("dog"));
  EXPECT_EQ(record["title"], std::string(180, 'a'));
  EXPECT_EQ(record["description"], std::string(800, 'b'));
  EXPECT_EQ(record["keywords"].size(), 20u);
}

TEST_F(AiClientTest, GraphicsCheckTellsDrawnTitlesFromFilmedScenes) {
  EXPECT_EQ(classify_graphics(cache())["classification"], "live_action");
  const Json sent = last_request()["body"];
  EXPECT_EQ(sent["prompt"], GRAPHICS_PROMPT);
  EXPECT_EQ(sent["options"], Json({{"temperature", 0}, {"seed", 42}, {"num_ctx", 8192}, {"num_predict", 180}}));
  EXPECT_EQ(sent["format"]["required"], Json({"classification", "evidence"}));

  // Flat colour cards made with ffmpeg, the way a title sequence looks.
  TempFolder cards;
  const char* colours[] = {"navy", "white", "red", "navy", "black"};
  for (int i = 0; i < 5; ++i) {
    // The cards take the same names as a clip's stills, since classify_graphics gets a folder and
    // looks for its frames there.
    auto out = cards.path() / ("frame-" + std::to_string(i) + ".jpg");
    auto r = platform::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                    std::string("color=c=") + colours[i] + ":s=320x180", "-frames:v", "1", out.string()},
                                   std::chrono::seconds(30));
    ASSERT_TRUE(r.succeeded()) << r.err;
  }
  EXPECT_EQ(classify_graphics(cards.path())["classification"], "graphics_only");

  // An unknown classification discards the evidence too: "drawn" would otherwise back up a verdict
  // that was not accepted.
  next_answer({{"classification", "cartoon"}, {"evidence", "drawn"}});
  EXPECT_EQ(classify_graphics(cache()),
            Json({{"classification", "uncertain"}, {"evidence", "Visual classification was inconclusive"}}));
  // Evidence is cut but not cleaned.
  next_answer({{"classification", "live_action"}, {"evidence", "The video is silent. " + std::string(600, 'e')}});
  Json cut = classify_graphics(cache());
  // The opening sentence has 21 characters, so 479 letters e remain. Its presence shows that the
  // sound rules were not applied, as they would have removed it.
  EXPECT_EQ(cut["evidence"], ("The video is silent. " + std::string(600, 'e')).substr(0, 500));
}

TEST_F(AiClientTest, EmbeddingsFindTextsByMeaning) {
  auto query = embed("puppy", true);
  auto dog = embed("A dog runs across the beach at sunset");
  auto tax = embed("Quarterly tax forms lie on an office desk");
  // Holds the squared length, which is 1 for a unit vector just as the length itself is, so no
  // square root is needed.
  double length = 0;
  for (double v : query) length += v * v;
  EXPECT_NEAR(length, 1.0, 1e-9);
  // The margin of 0.1 demands a clear gap, so a tiny difference between two unrelated texts would
  // not pass.
  EXPECT_GT(similarity(query, dog), similarity(query, tax) + 0.1);

  Json log = server().requests();
  ASSERT_EQ(log.size(), 3u);
  // A query and a stored text get different prefixes, so the same words give two different inputs
  // depending on the second argument.
  EXPECT_EQ(log[0]["body"], Json({{"model", "embeddinggemma"}, {"input", "task: search result | query: puppy"}, {"keep_alive", "15m"}}));
  EXPECT_EQ(log[1]["body"]["input"], "title: Footage | text: A dog runs across the beach at sunset");
}

TEST_F(AiClientTest, EmbeddingCacheServesRepeatsButNotFailures) {
  // The cache outlives a single test, so this text must not be embedded by another one, or the
  // request counts below would be off.
  auto first = embed("harbour at dawn");
  EXPECT_EQ(embed("harbour at dawn"), first);
  EXPECT_EQ(server().requests().size(), 1u);
  embed("harbour at dawn", true);  // a query is a different entry
  EXPECT_EQ(server().requests().size(), 2u);

  for (const char* kind : {"zero_embedding", "infinite_embedding"}) {
    server().fault({{"path", "/api/embed"}, {"kind", kind}, {"count", 1}});
    EXPECT_EQ(failure_of([&] { embed(std::string("broken ") + kind); }), "Invalid search embedding");
    // The fault is used up, so this call reaches the model and succeeds. Had the bad vector been
    // cached, it would fail again or return the wrong numbers.
    EXPECT_EQ(embed(std::string("broken ") + kind).size(), first.size());  // not remembered
  }

  // 256 entries are kept: after 256 newer texts the first is asked for again.
  const size_t before = server().requests().size();
  // No new request means the entry is still there. This is also its latest use, so the 256 fillers
  // that follow are all newer than it.
  embed("harbour at dawn");
  EXPECT_EQ(server().requests().size(), before);
  // The count equals the number of fillers, so the fault is spent when the loop ends and the last
  // embed gets a real vector.
  server().fault({{"path", "/api/embed"}, {"kind", "hash_embedding"}, {"count", 256}});
  for (int i = 0; i < 256; ++i) embed("filler " + std::to_string(i));
  const size_t filled = server().requests().size();
  embed("harbour at dawn");
  EXPECT_EQ(server().requests().size(), filled + 1);
}

TEST_F(AiClientTest, UsageCountersAddTheServersDurationsPerKind) {
  // The counters run on for the whole process, so the test compares differences and not absolute
  // values.
  auto before = metrics();
  describe(cache());
  embed("a lighthouse on a cliff");
  auto after = metrics();
  EXPECT_EQ(after["vision"].calls, before["vision"].calls + 1);
  EXPECT_GT(after["vision"].seconds, before["vision"].seconds);
  EXPECT_NEAR(after["vision"].load_seconds - before["vision"].load_seconds, 0.001, 1e-9);  // stand-in reports 1 ms
  EXPECT_GT(after["vision"].tokens, before["vision"].tokens);
  EXPECT_EQ(after["search"].calls, before["search"].calls + 1);
  EXPECT_FALSE(after.count("tags"));
  Json json = metrics_json();
  EXPECT_EQ(json["vision"]["calls"], after["vision"].calls);
}

// The lite runtime answers requests it cannot serve with HTTP errors and keeps answering.
TEST_F(AiClientTest, TheLiteRuntimeRefusesMalformedAndOversizedRequests) {
  // The file is small enough to pass the limit on the request body, so the refusal has to come
  // from the size of the decoded picture.
  const fs::path huge = folder_.path() / "huge.jpg";  // 48 megapixels of one colour: a small file
  ASSERT_TRUE(platform::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=blue:s=8000x6000",
                                     "-frames:v", "1", "-update", "1", huge.string()},
                                    std::chrono::seconds(60))
                  .succeeded());
  std::ifstream in(huge, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string big_image = testing::base64(bytes.str());
  const std::string photo_image = testing::base64([&] {
    std::ifstream p(photo("dog"), std::ios::binary);
    std::ostringstream b;
    b << p.rdbuf();
    return b.str();
  }());
  auto images = [](int n, const std::string& one) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back(one);
    return list;
  };
  struct Case {
    const char* what;
    const char* path;
    std::string body;
    long status;
  };
  const Json model = {{"model", "gemma3:4b"}, {"prompt", "x"}};
  // Starts from a valid request and replaces or adds the given fields, so each of these cases is
  // wrong in one respect only.
  auto with = [&](Json fields) {
    Json body = model;
    body.update(fields);
    return body.dump();
  };
  // Limits are exceeded by a small step: 17 images, and a body of 65 MiB against 64. That one gets
  // 413, while a request that can be read but not served gets 400, or 404 for a model the server
  // does not have.
  const Case cases[] = {
      {"not JSON", "/api/generate", "{\"model\": ", 400},
      {"not an object", "/api/generate", "[1, 2]", 400},
      {"model not text", "/api/generate", Json{{"model", 5}}.dump(), 400},
      {"images not a list of text", "/api/generate", with({{"images", {1, 2}}}), 400},
      {"image not Base64", "/api/generate", with({{"images", {"not base64!"}}}), 400},
      {"image not a JPEG", "/api/generate", with({{"images", {testing::base64("GIF89a not a jpeg")}}}), 400},
      {"too many images", "/api/generate", with({{"images", images(17, photo_image)}}), 400},
      {"image too large", "/api/generate", with({{"images", {big_image}}}), 400},
      {"unknown model", "/api/generate", Json{{"model", "none:1b"}, {"prompt", "x"}}.dump(), 404},
      {"embed input not text", "/api/embed", Json{{"model", "embeddinggemma"}, {"input", {1}}}.dump(), 400},
      {"body over 64 MiB", "/api/generate", std::string(65 * 1024 * 1024, ' '), 413},
  };
  for (const auto& c : cases) {
    // Sent with the plain HTTP client, because the local AI functions would not build such
    // requests and turn error statuses into exceptions.
    http::Request request;
    request.method = "POST";
    request.url = server().url() + c.path;
    request.headers = {"Content-Type: application/json"};
    request.body = c.body;
    request.total_timeout = std::chrono::seconds(30);
    // Stays 0 when the connection breaks, which matches no expected status. The loop goes on, so
    // one bad case does not hide the others.
    long status = 0;
    try {
      status = http::perform(request).status;
    } catch (const http::TransportError& e) {
      ADD_FAILURE() << c.what << ": " << e.what();
    }
    EXPECT_EQ(status, c.status) << c.what;
  }
  // Refusing a request must not bring the server down or leave it stuck, so a health check and a
  // real detection follow.
  EXPECT_EQ(health()["ready"], true) << "the server still answers";
  EXPECT_EQ(describe_photo(photo("dog"))["keywords"].dump().find("dog") != std::string::npos, true);
}

TEST(VectorMath, SimilarityAndNormalize) {
  // Vectors of different lengths, as two models may produce, score 0 and are not compared over
  // their common part.
  EXPECT_EQ(similarity({1, 0}, {1, 0, 0}), 0);
  // For unit vectors the dot product is the cosine: 0.6 × 0.8 + 0.8 × 0.6 = 0.96.
  EXPECT_DOUBLE_EQ(similarity({0.6, 0.8}, {0.8, 0.6}), 0.96);
  // The length of (3, 4) is 5, which gives 0.6 and 0.8.
  auto unit = normalize({3, 4});
  EXPECT_DOUBLE_EQ(unit[0], 0.6);
  EXPECT_DOUBLE_EQ(unit[1], 0.8);
}

TEST(GpuQueries, ParseNvidiaSmiAnswersAndFallBackToNothing) {
  // One line per card, and the largest value is taken, not the sum or the first.
  EXPECT_EQ(parse_gpu_memory("8192\n24576\n"), 24576);
  EXPECT_EQ(parse_gpu_memory(""), 0);
  EXPECT_EQ(parse_gpu_memory("No devices were found\n"), 0);
  // Only the first card is reported. The name is kept as text and the other three columns become
  // numbers.
  EXPECT_EQ(parse_gpu_snapshot("NVIDIA GeForce RTX 4090, 37, 2048, 24564\nOther, 1, 2, 3\n"),
            Json({{"name", "NVIDIA GeForce RTX 4090"}, {"utilization", 37}, {"used_mb", 2048}, {"total_mb", 24564}}));
  EXPECT_EQ(parse_gpu_snapshot("garbage"), Json::object());
  // One column that is not a number empties the whole snapshot, so callers do not meet a record
  // with some fields absent.
  EXPECT_EQ(parse_gpu_snapshot("Card, [N/A], 1, 2"), Json::object());
  // This machine has no NVIDIA card (or tool): both queries come back empty, not failing.
  bool has_tool = false;
  // getenv returns null for an unset variable, and building a string from null is undefined, hence
  // the empty text instead.
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');) has_tool = has_tool || fs::exists(fs::path(dir) / "nvidia-smi");
  // Where the tool exists the answer depends on the hardware, so nothing is checked there.
  if (!has_tool) {
    EXPECT_EQ(gpu_memory_mb(), 0);
    EXPECT_EQ(gpu_snapshot(), Json::object());
  }
}

}  // namespace
}  // namespace reelwright::local_ai
