// The server in this process, with routes of the test's own, to reach parts of the frame that
// no built-in route shows yet: large answers, failures of each kind, a closing server.

#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "app/server.hpp"
#include "harness.hpp"
#include "reelwright/base/errors.hpp"

namespace reelwright::app {
namespace {

using rwtest::HttpResponse;
using rwtest::RequestSpec;

// Runs a real server on its own thread against a temporary folder and talks to it over HTTP, so
// answers are checked as a client receives them. Routes are added before that thread starts;
// TearDown stops the loop, joins the thread and then waits for requests still running.
class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue_ = std::make_unique<Catalogue>(dir_ / "data");
    std::filesystem::create_directories(dir_ / "web");
    // Port 0 lets the system pick a free port, so tests can run side by side; the helpers ask the
    // server for the number it got.
    server_ = std::make_unique<Server>(*catalogue_, 0, dir_ / "web", dir_.path());
    auto& r = server_->router;
    r.get("/t/size/<n>", [](Request& req) {
      // Answers whose serialised size is exactly 16383 + n bytes.
      std::size_t target = 16383 + std::stoul(req.params[0]);
      // The empty object {"x":""} takes 8 bytes, so n = 1 gives 16384 - 8 = 16376 filler letters
      // and a body of 16384 bytes.
      std::string filler(target - std::string(R"({"x":""})").size(), 'a');
      return Response::json(Json{{"x", filler}});
    });
    r.get("/t/not-found", [](Request&) -> Response { throw NotFound("No such clip"); });
    r.get("/t/invalid", [](Request&) -> Response { throw InvalidValue("Choose a list"); });
    r.get("/t/os", [](Request&) -> Response { throw OsError("Drive is offline"); });
    r.get("/t/runtime", [](Request&) -> Response { throw RuntimeFailure("Busy"); });
    r.get("/t/bug", [](Request&) -> Response { throw std::logic_error("bug"); });
    r.post("/t/bug", [](Request&) -> Response { throw std::logic_error("bug"); });
    r.post("/t/echo", [](Request& req) { return Response::json(req.body); });
    r.get("/t/file", [this](Request&) { return Response::file_at(dir_ / "thousand.bin"); });
    thread_ = std::thread([this] { server_->serve(); });
  }
  // The order matters: joining before shutdown would wait for a serve() that has not been told to
  // stop, and the server must outlive its request threads.
  void TearDown() override {
    server_->shutdown();
    thread_.join();
    server_->drain(std::chrono::seconds(5));  // request threads still use the server
  }
  // Method and target in the given spec are overwritten, so callers fill in headers alone.
  HttpResponse get(const std::string& target, RequestSpec spec = {}) {
    spec.method = "GET";
    spec.target = target;
    return rwtest::request(server_->port(), spec);
  }
  // Sends the server's own token and a JSON content type, so what a test sees comes from the route
  // or the server's state.
  HttpResponse post(const std::string& target, const std::string& body) {
    return rwtest::request(server_->port(),
                           {.method = "POST",
                            .target = target,
                            .headers = {{"Content-Type", "application/json"},
                                        {"X-ReelWright-Token", server_->token}},
                            .body = body});
  }

  // Members are destroyed in reverse order: the server goes before the catalogue it refers to, and
  // the folder goes last.
  rwtest::TempDir dir_;
  std::unique_ptr<Catalogue> catalogue_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

std::string gunzip(const std::string& data) {
  z_stream s{};
  // Window bits of 15 plus 16 tell zlib to expect a gzip header and trailer instead of a zlib one.
  inflateInit2(&s, 16 + 15);
  // One inflate call with Z_FINISH needs room for the complete result; 1 MiB is ample for bodies
  // of about 16 KiB.
  std::string out(1 << 20, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  inflate(&s, Z_FINISH);
  // Without this cut the string would keep its full 1048576 bytes and the size comparison would
  // fail.
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

TEST_F(InProcess, LargeJsonAnswersAreCompressedWhenAccepted) {
  struct Case {
    int extra;  // body is 16383 + extra bytes
    std::string accept;
    bool compressed;
  };
  // The first two rows fix the limit: 16383 bytes go out plain, 16384 are compressed. An explicit
  // "gzip;q=0" outweighs the "*" after it, while "*" alone accepts gzip.
  const Case cases[] = {{0, "gzip", false},        {1, "gzip", true},        {1, "", false},
                        {1, "gzip;q=0, *", false}, {1, "*", true},           {1, "deflate", false},
                        {4, "gzip, deflate, br", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.extra) + " " + c.accept);
    RequestSpec spec;
    // An empty accept value stands for a request without the header, not for a header with an
    // empty value.
    if (!c.accept.empty()) spec.headers = {{"Accept-Encoding", c.accept}};
    auto r = get("/t/size/" + std::to_string(c.extra), spec);
    ASSERT_EQ(r.status, 200);
    // Expected on plain answers too, since a cache must know that the same address can give a
    // different encoding to another client.
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
    // The length counts the bytes sent, so for a compressed answer it is the gzip size and not the
    // JSON size.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    std::string body = r.body;
    if (c.compressed) {
      EXPECT_EQ(r.header("Content-Encoding"), "gzip");
      body = gunzip(r.body);
    } else {
      EXPECT_FALSE(r.header("Content-Encoding"));
    }
    EXPECT_EQ(body.size(), 16383u + static_cast<unsigned>(c.extra));
  }
}

TEST_F(InProcess, FailuresMapToStatuses) {
  struct Case {
    const char* target;
    int status;
    const char* error;
  };
  // Messages of the program's own error types reach the client, but the text of an unexpected
  // logic_error is replaced by a general sentence. The file route gives 404 here because this test
  // does not write thousand.bin.
  const Case cases[] = {
      {"/t/not-found", 404, "No such clip"},
      {"/t/invalid", 400, "Choose a list"},
      {"/t/os", 400, "Drive is offline"},
      {"/t/runtime", 400, "Busy"},
      {"/t/bug", 500, "This view could not load. Please try again."},
      {"/t/file", 404, "Preview is not available yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json()["error"], c.error);
  }
  // The same exception that gives a GET a 500 page ends a POST without an answer; the harness
  // shows that as status 0.
  auto closed = post("/t/bug", "{}");
  EXPECT_EQ(closed.status, 0) << "an unexpected failure of a change gets no answer at all";
  EXPECT_EQ(get("/t/invalid").status, 400) << "and the server keeps serving";
}

TEST_F(InProcess, FileAnswersOnAThousandByteFile) {
  std::string content;
  // The repeating alphabet makes a wrong offset visible: byte 900 is 'q', because 900 % 26 is 16.
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  rwtest::write_file(dir_ / "thousand.bin", content);
  auto whole = get("/t/file");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.header("Content-Type"), "application/octet-stream");
  // A range that covers the whole file is still a partial answer, 206 and not 200, with 999 as the
  // last position.
  auto head = get("/t/file", {.headers = {{"Range", "bytes=0-"}}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("Content-Range"), "bytes 0-999/1000");
  // A suffix range counts from the end: the last 100 of 1000 bytes are 900 to 999.
  auto tail = get("/t/file", {.headers = {{"Range", "bytes=-100"}}});
  EXPECT_EQ(tail.header("Content-Range"), "bytes 900-999/1000");
  EXPECT_EQ(tail.body, content.substr(900));
  // A start past the last byte cannot be met; the 416 answer carries the real size so a client can
  // ask again.
  auto beyond = get("/t/file", {.headers = {{"Range", "bytes=2000-"}}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */1000");
  EXPECT_EQ(beyond.body, "");
}

TEST_F(InProcess, JsonBodiesArriveWholeAndAnswersStayUtf8) {
  // "name" before "n" is not alphabetical, so an equal answer also shows that key order survives
  // parsing and writing.
  auto r = post("/t/echo", R"({"name":"Strand – Möwe 🐦","n":[1,2.5,true,null]})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"name":"Strand – Möwe 🐦","n":[1,2.5,true,null]})");
}

TEST_F(InProcess, ClosingRefusesEveryPostButStillAnswersGets) {
  // The flag is set directly, without shutdown(), so the serving loop keeps running and can still
  // answer.
  server_->closing = true;
  // One route of the test and one built-in route give the same refusal, although the echo route
  // would otherwise return the body with status 200.
  for (const char* target : {"/t/echo", "/api/quit"}) {
    SCOPED_TRACE(target);
    auto r = post(target, "{}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], "ReelWright is finishing its current work and quitting.");
  }
  EXPECT_EQ(get("/api/state").json()["closing"], true);
}

TEST_F(InProcess, ManyConcurrentRequestsAreAllAnswered) {
  std::vector<std::thread> clients;
  // Atomic because 32 client threads count into it at once.
  std::atomic<int> ok{0};
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        if (get("/api/state").status == 200) ++ok;
      }
    });
  }
  // Joining first makes the count final, 32 * 10 = 320, and keeps the locals alive while the
  // threads use them by reference.
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 320);
}

}  // namespace
}  // namespace reelwright::app
