// The request frame of the running program: host, origin and token checks, body rules,
// static files and the fixed headers, over real sockets.

#include <gtest/gtest.h>

#include "harness.hpp"

namespace rwtest {
namespace {

// One running instance of the program serves the whole suite, and the tests send it requests over
// sockets and compare status, error text, headers and body. They share that instance and its
// workspace through two static pointers, so a test has to leave it running; the requests to
// /api/quit here are ones the frame must refuse. Several tests are tables of cases run in a loop,
// where SCOPED_TRACE names the failing row. The refusals also fix the order of the checks, by
// sending requests that break two rules and expecting the error of the one judged first.
class Frame : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite. The folder is made first
  // because the workspace path is built from it.
  static void SetUpTestSuite() {
    dir_ = new TempDir("rw-frame");
    app_ = new App({.workspace = dir_->path() / "ws"});
  }
  // Reverse order of the set-up: the program goes first, so its folder is not removed while App
  // still uses it.
  static void TearDownTestSuite() {
    delete app_;
    delete dir_;
  }
  static std::string host() { return "127.0.0.1:" + std::to_string(app_->port()); }
  // Static because GoogleTest builds a new Frame object for each test while these must outlast
  // them. Both are null until SetUpTestSuite has run.
  static inline TempDir* dir_ = nullptr;
  static inline App* app_ = nullptr;
};

TEST_F(Frame, OriginChecks) {
  struct Case {
    const char* name;
    std::string method;
    // A nullopt value asks for the header to be left out, as in the missing-host row. That differs
    // from an empty value, as in the empty-origin row.
    std::vector<std::pair<std::string, std::optional<std::string>>> headers;
    int status;
    std::string error;  // empty: no error expected
  };
  const std::string port = std::to_string(app_->port());
  const std::string token = app_->token();
  const std::vector<Case> cases = {
      {"plain get", "GET", {}, 200, ""},
      {"localhost with port", "GET", {{"Host", "localhost:" + port}}, 200, ""},
      {"localhost without port", "GET", {{"Host", "localhost"}}, 403, "Invalid local host"},
      {"missing host", "GET", {{"Host", std::nullopt}}, 403, "Invalid local host"},
      {"other host", "GET", {{"Host", "example.com:" + port}}, 403, "Invalid local host"},
      {"other port", "GET", {{"Host", "127.0.0.1:1"}}, 403, "Invalid local host"},
      {"null origin", "GET", {{"Origin", "null"}}, 403, "Cross-origin access is not allowed"},
      {"foreign origin", "GET", {{"Origin", "http://evil.example"}}, 403,
       "Cross-origin access is not allowed"},
      {"https own origin", "GET", {{"Origin", "https://127.0.0.1:" + port}}, 403,
       "Cross-origin access is not allowed"},
      {"own origin", "GET", {{"Origin", "http://localhost:" + port}}, 200, ""},
      {"empty origin", "GET", {{"Origin", ""}}, 200, ""},
      {"post without token", "POST", {{"Content-Type", "application/json"}}, 403,
       "Refresh ReelWright before trying again"},
      {"post with wrong token", "POST",
       {{"Content-Type", "application/json"}, {"X-ReelWright-Token", token + "x"}}, 403,
       "Refresh ReelWright before trying again"},
      {"post with foreign origin and token", "POST",
       {{"Content-Type", "application/json"}, {"X-ReelWright-Token", token},
        {"Origin", "http://evil.example"}},
       403, "Cross-origin access is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GET goes to a route that exists, so 200 means the frame let it through. POST goes to an
    // unknown route, so a request that wrongly passed would get 404 and change nothing.
    RequestSpec spec{.method = c.method,
                     .target = c.method == "GET" ? "/api/state" : "/api/no-such-route",
                     .headers = c.headers,
                     .body = c.method == "POST" ? std::optional<std::string>("{}") : std::nullopt};
    auto r = request(app_->port(), spec);
    EXPECT_EQ(r.status, c.status);
    // A row that expects 200 receives the state, which has no error to compare. value() gives ""
    // when the field is absent, so a refusal without a message fails the comparison instead of
    // throwing.
    if (!c.error.empty()) {
      EXPECT_EQ(r.json().value("error", ""), c.error);
    }
  }
}

// Each row carries a valid token and names an unknown route. A 404 therefore shows that the body
// was accepted and routing was reached, while a 400 shows that the request stopped before it.
TEST_F(Frame, PostBodyRules) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::optional<std::string> length;  // overrides the real length
    int status;
    std::string error;
  };
  // The limit is 20000 bytes and goes by the declared length: 20001 is refused although only two
  // bytes are sent. A negative length gets the same message. The media type may carry parameters
  // but must match in case, and an empty body is read as an empty object, while an array or a
  // number is refused.
  const std::vector<Case> cases = {
      {"one byte over the limit", "application/json", "{}", "20001", 400, "Request is too large"},
      {"negative length", "application/json", "{}", "-1", 400, "Request is too large"},
      {"text/plain", "text/plain", "{}", std::nullopt, 400, "Expected JSON request"},
      {"media type is case-sensitive", "Application/JSON", "{}", std::nullopt, 400,
       "Expected JSON request"},
      {"array body", "application/json", "[]", std::nullopt, 400, "Expected a JSON object"},
      {"number body", "application/json", "3", std::nullopt, 400, "Expected a JSON object"},
      {"charset parameter accepted", "application/json; charset=utf-8", "{}", std::nullopt, 404,
       "Not found"},
      {"empty body is an object", "application/json", "", std::nullopt, 404, "Not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestSpec spec{.method = "POST", .target = "/api/no-such-route", .body = c.body};
    spec.headers = {{"Content-Type", c.content_type}, {"X-ReelWright-Token", app_->token()}};
    if (c.length) spec.headers.emplace_back("Content-Length", *c.length);
    auto r = request(app_->port(), spec);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json().value("error", ""), c.error);
  }
}

// No token is sent, yet the length error is expected and not the 403, which fixes the order of the
// two checks.
TEST_F(Frame, OversizedBodyIsRefusedBeforeTheTokenIsChecked) {
  RequestSpec spec{.method = "POST", .target = "/api/quit", .body = "{}"};
  spec.headers = {{"Content-Type", "application/json"}, {"Content-Length", "20001"}};
  auto r = request(app_->port(), spec);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "Request is too large");
}

TEST_F(Frame, InvalidJsonGetsTheParserMessage) {
  // The body option sends JSON cut off after the colon in place of the empty object.
  auto r = app_->post("/api/quit", Json::object(), {.body = "{\"a\": "});
  EXPECT_EQ(r.status, 400);
  std::string error = r.json()["error"];
  EXPECT_FALSE(error.empty());
  // The JSON library starts its exception texts with a tag such as
  // [json.exception.parse_error.101]. The answer must carry the message without that tag.
  EXPECT_EQ(error.find("[json.exception"), std::string::npos);
  // The program must still be serving: nothing was acted on.
  EXPECT_EQ(app_->get("/api/state").status, 200);
}

TEST_F(Frame, UnknownPathsAndUnservedFiles) {
  // Near misses of served paths: /app.js, /index.html and /api/state exist, but not with a folder
  // in front or a slash behind. The path that climbs out with ".." gets the same answer as an
  // unknown one.
  for (const char* target : {"/api/nothing", "/web/app.js", "/../CMakeLists.txt", "/data/x",
                             "/api/state/", "/index.html/"}) {
    SCOPED_TRACE(target);
    auto r = app_->get(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json()["error"], "Not found");
  }
  auto p = app_->post("/api/nothing");
  EXPECT_EQ(p.status, 404);
  EXPECT_EQ(p.json()["error"], "Not found");
}

TEST_F(Frame, OtherMethodsAre501) {
  for (const char* method : {"PUT", "DELETE", "HEAD", "OPTIONS"}) {
    SCOPED_TRACE(method);
    // GET on this target gives 200, so the 501 comes from the method alone. No token or content
    // type is sent, so PUT and DELETE are turned down for their method before the token matters.
    auto r = request(app_->port(), {.method = method, .target = "/api/state"});
    EXPECT_EQ(r.status, 501);
  }
}

TEST_F(Frame, MalformedRequestsGet400AndTheServerKeepsServing) {
  // Three separate parse failures: a request line of one word, an unknown HTTP version, and a
  // header line without a colon.
  for (const char* raw : {"GARBAGE\r\n\r\n", "GET / HTTP/9.9\r\nHost: x\r\n\r\n",
                          "GET /api/state HTTP/1.0\r\nBad Header Line\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    auto r = raw_request(app_->port(), raw);
    EXPECT_EQ(r.status, 400);
  }
  EXPECT_EQ(app_->get("/api/state").status, 200);
}

TEST_F(Frame, StaticIndexWithTheFixedHeadersInOrder) {
  auto r = app_->get("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  EXPECT_NE(r.body.find("<title>ReelWright</title>"), std::string::npos);
  // The names are compared as a list in order of arrival, so an added, missing or moved header
  // fails the test even when every value is right.
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  const std::vector<std::string> expected = {
      "Server", "Date", "Content-Type", "Content-Length", "Cache-Control",
      "X-Content-Type-Options", "Referrer-Policy", "Content-Security-Policy", "Accept-Ranges"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(r.header("Server"), "ReelWright/1.0.2");
  EXPECT_EQ(r.header("Content-Type"), "text/html");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  // The adjacent literals join into one string, so the space at the end of each piece is part of
  // the expected value.
  EXPECT_EQ(r.header("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; media-src 'self'; style-src 'self'; "
            "script-src 'self'; connect-src 'self'; frame-src https://www.openstreetmap.org; "
            "frame-ancestors 'none'; base-uri 'none'");
  EXPECT_EQ(app_->get("/index.html").body, r.body);
  EXPECT_EQ(app_->get("/app.js").header("Content-Type"), "text/javascript");
}

// This name is on the list of served files but has no file behind it, so its message differs from
// the "Not found" of an unlisted path.
TEST_F(Frame, ListedStaticFileThatIsMissingIsNotAvailable) {
  auto r = app_->get("/reel-wright.png");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["error"], "Preview is not available yet");
}

TEST_F(Frame, StateAnswersWithTheServerFields) {
  // The client offers gzip, yet the small answer stays plain. Vary is sent all the same, since a
  // cache must keep both forms apart.
  auto r = app_->get("/api/state", {.headers = {{"Accept-Encoding", "gzip"}}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
  EXPECT_FALSE(r.header("Content-Encoding").has_value()) << "small answers are never compressed";
  auto state = r.json();
  EXPECT_EQ(state["app"], "ReelWright");
  EXPECT_EQ(state["display_name"], "ReelWright");
  EXPECT_EQ(state["version"], "1.0.2");
  // The program reports the path with symbolic links resolved, so the test resolves its own path
  // before comparing.
  EXPECT_EQ(state["workspace"], std::filesystem::canonical(app_->workspace()).string());
  EXPECT_EQ(state["closing"], false);
  std::string token = state["token"];
  EXPECT_EQ(token.size(), 43u);
  // The set is the URL-safe base64 alphabet without "=" padding; npos means that no character of
  // the token lies outside it.
  EXPECT_EQ(token.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Compact: no space outside string values (texts such as the readiness note may hold ": ").
  std::string outside;
  // The loop tracks whether it is inside a string and collects only what lies outside. A backslash
  // in a string skips the next character, so an escaped quote does not end it: {"a":"x\" y"}
  // leaves {:}.
  bool in_string = false;
  for (std::size_t i = 0; i < r.body.size(); ++i) {
    char c = r.body[i];
    if (in_string && c == '\\') ++i;
    else if (c == '"') in_string = !in_string;
    else if (!in_string) outside += c;
  }
  EXPECT_EQ(outside.find_first_of(" \n"), std::string::npos) << "answers are compact";
}

TEST_F(Frame, ByteRangesOnAStaticFile) {
  const std::string whole = app_->get("/style.css").body;
  const auto size = whole.size();
  // The cases take offsets up to 20 and the last 100 bytes, so a shorter file would make size -
  // 100 wrap round.
  ASSERT_GT(size, 200u);
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  const std::string total = std::to_string(size);
  // Both ends of a range are inclusive, so 10-19 is ten bytes and an open range ends at size - 1.
  // "-100" means the last 100 bytes. The 21-digit end does not fit in 64 bits and must be cut to
  // the end of the file. A start equal to the size, or one after its end, gives 416 with only the
  // total.
  const std::vector<Case> cases = {
      {"bytes=0-", 206, "bytes 0-" + std::to_string(size - 1) + "/" + total, whole},
      {"bytes=-100", 206,
       "bytes " + std::to_string(size - 100) + "-" + std::to_string(size - 1) + "/" + total,
       whole.substr(size - 100)},
      {"bytes=10-19", 206, "bytes 10-19/" + total, whole.substr(10, 10)},
      {"bytes=10-999999999999999999999", 206,
       "bytes 10-" + std::to_string(size - 1) + "/" + total, whole.substr(10)},
      {"bytes=" + total + "-", 416, "bytes */" + total, ""},
      {"bytes=20-10", 416, "bytes */" + total, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = app_->get("/style.css", {.headers = {{"Range", c.range}}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Range"), c.content_range);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    if (c.status == 416) {
      EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
      EXPECT_EQ(r.header("Content-Length"), "0");
    }
  }
  // These do not parse as one byte range: no number, another unit, two ranges, a space after the
  // equals sign. They get 416 with a JSON error, where a well-formed range that cannot be met gets
  // an empty body.
  for (const char* bad : {"bytes=-", "items=0-1", "bytes=1-2,4-5", "bytes= 1-2"}) {
    SCOPED_TRACE(bad);
    auto r = app_->get("/style.css", {.headers = {{"Range", bad}}});
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(r.json()["error"], "Invalid byte range");
  }
}

}  // namespace
}  // namespace rwtest
