// The server in this process, with routes of the test's own, to reach parts of the frame that
// no built-in route shows yet: large answers, failures of each kind, a closing server.

#include <gtest/gtest.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "app/server.hpp"
#include "app/server_state.hpp"
#include "clip_rows.hpp"
#include "harness.hpp"
#include "platform/process.hpp"
#include "reelwright/base/clock.hpp"
#include "reelwright/base/errors.hpp"

namespace reelwright::app {
namespace {

using rwtest::HttpResponse;
using rwtest::RequestSpec;
using namespace std::chrono_literals;

class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue_ = std::make_unique<Catalogue>(dir_ / "data");
    std::filesystem::create_directories(dir_ / "web");
    server_ = std::make_unique<Server>(*catalogue_, 0, dir_ / "web", dir_.path());
    auto& r = server_->router;
    r.get("/t/size/<n>", [](Request& req) {
      // Answers whose serialised size is exactly 16383 + n bytes.
      std::size_t target = 16383 + std::stoul(req.params[0]);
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
    r.post("/t/loud", [](Request&) -> Response { throw std::logic_error(std::string(5000, 'x')); });
    // POST /api/luts, the LUT upload, is the real route that takes large bodies (5,000,000 bytes).
    r.get("/t/file", [this](Request&) { return Response::file_at(dir_ / "thousand.bin"); });
    r.get("/t/slow", [this](Request&) {
      slow_started_ = true;
      std::this_thread::sleep_for(300ms);
      return Response::ok();
    });
    thread_ = std::thread([this] { server_->serve(); });
  }
  void TearDown() override {
    server_->shutdown();
    if (thread_.joinable()) thread_.join();
    server_->drain(std::chrono::seconds(5));  // request threads still use the server
  }
  HttpResponse get(const std::string& target, RequestSpec spec = {}) {
    spec.method = "GET";
    spec.target = target;
    return rwtest::request(server_->port(), spec);
  }
  HttpResponse post(const std::string& target, const std::string& body) {
    return rwtest::request(server_->port(),
                           {.method = "POST",
                            .target = target,
                            .headers = {{"Content-Type", "application/json"},
                                        {"X-ReelWright-Token", server_->token}},
                            .body = body});
  }

  std::string head(const std::string& target, std::uint64_t length, const std::string& host = "") {
    return "POST " + target + " HTTP/1.0\r\nHost: " +
           (host.empty() ? "127.0.0.1:" + std::to_string(server_->port()) : host) +
           "\r\nContent-Type: application/json\r\nX-ReelWright-Token: " + server_->token +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }

  rwtest::TempDir dir_;
  std::unique_ptr<Catalogue> catalogue_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::atomic<bool> slow_started_{false};
};

std::string gunzip(const std::string& data) {
  z_stream s{};
  inflateInit2(&s, 16 + 15);
  std::string out(1 << 20, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  inflate(&s, Z_FINISH);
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
  const Case cases[] = {{0, "gzip", false},        {1, "gzip", true},        {1, "", false},
                        {1, "gzip;q=0, *", false}, {1, "*", true},           {1, "deflate", false},
                        {4, "gzip, deflate, br", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.extra) + " " + c.accept);
    RequestSpec spec;
    if (!c.accept.empty()) spec.headers = {{"Accept-Encoding", c.accept}};
    auto r = get("/t/size/" + std::to_string(c.extra), spec);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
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
  auto closed = post("/t/bug", "{}");
  EXPECT_EQ(closed.status, 0) << "an unexpected failure of a change gets no answer at all";
  EXPECT_EQ(get("/t/invalid").status, 400) << "and the server keeps serving";
}

TEST_F(InProcess, FileAnswersOnAThousandByteFile) {
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  rwtest::write_file(dir_ / "thousand.bin", content);
  auto whole = get("/t/file");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.header("Content-Type"), "application/octet-stream");
  auto head = get("/t/file", {.headers = {{"Range", "bytes=0-"}}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("Content-Range"), "bytes 0-999/1000");
  auto tail = get("/t/file", {.headers = {{"Range", "bytes=-100"}}});
  EXPECT_EQ(tail.header("Content-Range"), "bytes 900-999/1000");
  EXPECT_EQ(tail.body, content.substr(900));
  auto beyond = get("/t/file", {.headers = {{"Range", "bytes=2000-"}}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */1000");
  EXPECT_EQ(beyond.body, "");
}

TEST_F(InProcess, JsonBodiesArriveWholeAndAnswersStayUtf8) {
  auto r = post("/t/echo", R"({"name":"Strand – Möwe 🐦","n":[1,2.5,true,null]})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"name":"Strand – Möwe 🐦","n":[1,2.5,true,null]})");
}

TEST_F(InProcess, ClosingRefusesEveryPostButStillAnswersGets) {
  server_->closing = true;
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
  std::atomic<int> ok{0};
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        if (get("/api/state").status == 200) ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 320);
}

// A refused request's body is read and dropped after the answer, so that a client still
// uploading reads the answer instead of a reset connection (a body far larger than the
// socket buffers, as a browser sends it).
TEST_F(InProcess, RefusedUploadsStillReadTheirAnswer) {
  struct Case {
    const char* name;
    std::string target;
    std::string host;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"over the limit", "/t/echo", "", 400, "Request is too large"},
      {"foreign host", "/api/luts", "evil.example", 403, "Invalid local host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr std::size_t BODY = 4'000'000;
    auto result = rwtest::streamed_request(server_->port(), head(c.target, BODY, c.host), BODY);
    EXPECT_FALSE(result.reset);
    EXPECT_EQ(result.send_error, 0) << std::strerror(result.send_error);
    EXPECT_EQ(result.response.status, c.status);
    EXPECT_EQ(result.response.json().value("error", ""), c.error);
  }
}

// Host, origin and token are judged from the head: an untrusted client that declares a
// large body gets its refusal at once, without the server waiting for (or holding) the body.
TEST_F(InProcess, LargeBodiesAreJudgedBeforeTheyAreRead) {
  std::vector<std::future<HttpResponse>> answers;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 64; ++i)
    answers.push_back(std::async(std::launch::async, [&] {
      return rwtest::raw_request(server_->port(), head("/api/visual-review/save", 16'000'000, "evil.example:1"), 5s);
    }));
  for (auto& answer : answers) {
    auto r = answer.get();
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json().value("error", ""), "Invalid local host");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(InProcess, LargeBodiesShareABoundedBudget) {
  // Clients that declare 5 MB and send one byte hold their share of the budget meanwhile.
  std::vector<int> holders;
  for (int i = 0; i < 9; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(server_->port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string bytes = head("/api/luts", 5'000'000) + "{";
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    holders.push_back(fd);
  }
  // The server takes the holders' shares as it reads their heads; an attempt made before
  // that holds a share itself until it gives up.
  HttpResponse refused;
  std::this_thread::sleep_for(500ms);
  for (int attempt = 0; attempt < 10 && refused.status != 503; ++attempt)
    refused = rwtest::raw_request(server_->port(), head("/api/luts", 5'000'000), 1s);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json().value("error", ""), "ReelWright is receiving other large requests. Try again in a moment.");
  for (int fd : holders) ::close(fd);
  // Once the holders are gone, a large body is taken again: a real upload, a LUT padded
  // with a 3 MB comment, far over what other routes take.
  std::string cube = "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n#" +
                     std::string(3'000'000, 'a') + "\n";
  std::string body = Json{{"name", "Padded"}, {"cube", cube}}.dump();
  HttpResponse r;
  for (int attempt = 0; attempt < 50 && r.status != 200; ++attempt) {
    r = rwtest::raw_request(server_->port(), head("/api/luts", body.size()) + body, 10s);
    if (r.status == 503) std::this_thread::sleep_for(50ms);
    else break;
  }
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json().contains("id")) << r.body;
}

TEST_F(InProcess, HostileJsonIsRefusedWithTheParserMessage) {
  auto nested = [](int levels, const std::string& inner) {
    return std::string(static_cast<std::size_t>(levels), '[') + inner + std::string(static_cast<std::size_t>(levels), ']');
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error_part;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"overflowing number", R"({"a":1e400})", 400, "number overflow"},
      {"overflowing negative", R"({"a":-1e400})", 400, "number overflow"},
      {"3000 levels", R"({"a":)" + nested(3000, "1") + "}", 400, "deeper than 64 levels"},
      {"65 levels", R"({"a":)" + nested(64, "") + "}", 400, "deeper than 64 levels"},
      {"64 levels", R"({"a":)" + nested(63, "") + "}", 200, ""},
      {"brackets inside a text", R"({"a":")" + nested(100, "\\\"") + R"("})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/t/echo", c.body);
    EXPECT_EQ(r.status, c.status);
    std::string error = r.status ? r.json().value("error", "") : "";
    if (c.error_part.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
  }
  // In a GET filter too: an invalid value, never the 500 of an unexpected failure.
  for (const char* filters : {"%7B%22a%22%3A1e400%7D", "%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B"
                                                      "%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B"
                                                      "%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B%5B"}) {
    SCOPED_TRACE(filters);
    auto r = get(std::string("/api/clips?filters=") + filters);
    EXPECT_EQ(r.status, 400);
  }
}

TEST_F(InProcess, LogsRepeatAtMost200CharactersOfInput) {
  std::string digits(10000, '7');
  testing::internal::CaptureStderr();
  auto number = post("/t/echo", R"({"a":)" + digits + "e999999}");
  auto loud = post("/t/loud", "{}");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(number.status, 400);
  EXPECT_LE(number.json().value("error", "").size(), 210u);
  EXPECT_EQ(loud.status, 0) << "an unexpected POST failure closes without an answer";
  EXPECT_NE(log.find("POST failed: /t/loud"), std::string::npos) << log.substr(0, 3000);
  EXPECT_EQ(log.find(std::string(201, 'x')), std::string::npos);
  EXPECT_EQ(log.find(std::string(201, '7')), std::string::npos);
}

TEST_F(InProcess, UnsupportedBodiesAndRepeatedHeadersAreRefused) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  const std::string post_head = "POST /t/echo HTTP/1.0\r\nContent-Type: application/json\r\nX-ReelWright-Token: " +
                                server_->token + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"chunked body", post_head + host + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 411},
      {"two hosts", "GET /api/state HTTP/1.0\r\n" + host + "Host: evil.example\r\n\r\n", 400},
      {"two hosts, second in lower case", "GET /api/state HTTP/1.0\r\n" + host + "host: evil.example\r\n\r\n", 400},
      {"two origins", "GET /api/state HTTP/1.0\r\n" + host + "Origin: http://127.0.0.1:" +
                          std::to_string(server_->port()) + "\r\nOrigin: http://evil.example\r\n\r\n",
       400},
      {"one host and one origin", "GET /api/state HTTP/1.0\r\n" + host + "Origin: http://127.0.0.1:" +
                                      std::to_string(server_->port()) + "\r\n\r\n",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rwtest::raw_request(server_->port(), c.bytes, 10s);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_FALSE(r.json().value("error", "").empty());
    }
  }
}


// More silent and half-sent connections than the threads kept waiting, then clients that do
// ask: every one of them is answered while the others still hold their connections; and
// shutting down with all of them open ends serving at once while a request in flight still
// gets its answer.
TEST_F(InProcess, StalledClientsHoldNoOneUpAndShutdownEndsServingWithThemOpen) {
  std::vector<int> stalled;
  for (int i = 0; i < 80; ++i) {
    stalled.push_back(rwtest::stalled_connection(server_->port(), i % 2 ? "GET /api/state HTTP/1.0\r\nHo" : ""));
    ASSERT_GE(stalled.back(), 0);
  }
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i)
    clients.emplace_back([&] {
      for (int j = 0; j < 5; ++j)
        if (rwtest::request(server_->port(), {.target = "/api/state"}).status == 200) ++ok;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 80);

  auto slow = std::async(std::launch::async, [&] { return get("/t/slow").status; });
  // Shut down only once the slow request is being served: one still in the listen queue
  // would be refused, not answered.
  for (auto until = std::chrono::steady_clock::now() + 60s; !slow_started_ && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(slow_started_) << "the slow request never reached its handler";
  auto asked = std::chrono::steady_clock::now();
  server_->shutdown();
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "serve() returns without waiting for connections";
  EXPECT_EQ(slow.get(), 200) << "a request in flight is answered";
  EXPECT_EQ(rwtest::stalled_connection(server_->port()), -1) << "nothing new is accepted";
  for (int fd : stalled) ::close(fd);
}

// The state answer keeps what it read from the catalogue between polls: every change shows in
// the next answer, whether made by the catalogue, by another connection or in memory, and
// the answer is what serialising the whole view at once would give.
TEST_F(InProcess, EveryStateAnswerShowsEveryChangeMadeBeforeIt) {
  auto state = [&] {
    auto r = get("/api/state");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(dump_compact(Json::parse(r.body)), r.body) << "the pieces make the text of the whole";
    return Json::parse(r.body);
  };
  Json first = state();
  std::vector<std::string> keys;
  Json view = catalogue_->state();
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  for (const char* key : {"app", "display_name", "version", "workspace", "closing", "setup", "archive", "ai", "token",
                          "default_root", "exclusions"})
    keys.push_back(key);
  std::vector<std::string> shown;
  for (const auto& [key, value] : first.items()) shown.push_back(key);
  EXPECT_EQ(shown, keys) << "the members keep their order";
  EXPECT_EQ(state(), first) << "nothing changed";
  // The preview cache figures: read again on demand, changed in place by a new budget, or
  // forgotten, when the answer reads them again itself.
  const auto previews = catalogue_->data / "cache";
  rwtest::write_file(previews / "aaaa" / "preview.mp4", "12345");
  catalogue_->cache_stats(true);
  EXPECT_EQ(state()["cache"]["preview_count"], 1) << "figures read again";
  catalogue_->set_preview_budget(Json(5));
  EXPECT_EQ(state()["cache"]["preview_limit_gb"], 5) << "figures changed in place";
  rwtest::write_file(previews / "bbbb" / "preview.mp4", "12345");
  {
    std::lock_guard guard(catalogue_->cache_lock);
    catalogue_->_forget_cache_snapshot();
  }
  EXPECT_EQ(state()["cache"]["preview_count"], 2) << "figures forgotten";

  catalogue_->set_theme("forest");
  EXPECT_EQ(state()["theme"], "forest") << "a change through the catalogue";
  {
    auto other = db::Connection::open_plain(catalogue_->db_path);
    other.exec_raw("UPDATE settings SET value='light' WHERE key='theme'");
  }
  EXPECT_EQ(state()["theme"], "light") << "a change by another connection";
  {
    std::lock_guard guard(catalogue_->lock);
    catalogue_->job["message"] = "Kept in memory";
  }
  EXPECT_EQ(state()["job"]["message"], "Kept in memory") << "a change of a record in memory";
  server_->closing = true;
  EXPECT_EQ(state()["closing"], true) << "a change of the server's own fields";
  server_->closing = false;
  // The server's records, each changed where it lives, under its own lock.
  struct Record {
    const char* key;
    std::mutex& lock;
    Json& value;
  };
  for (Record record : {Record{"setup", server_->state_lock, server_->setup_state},
                        Record{"archive", server_->state_lock, server_->archive_state},
                        Record{"ai", server_->health_lock, server_->health_value}}) {
    {
      std::lock_guard guard(record.lock);
      record.value["message"] = std::string("Changed ") + record.key;
      // The readiness record counts as just checked, so it is not refreshed over the change.
      if (&record.lock == &server_->health_lock) server_->health_checked = monotonic_seconds();
    }
    EXPECT_EQ(state()[record.key]["message"], std::string("Changed ") + record.key) << record.key;
  }

  // Clients that each make a change and then ask, all at once: each sees its own change.
  std::vector<std::thread> clients;
  std::atomic<int> seen{0};
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&, i] {
      for (int j = 0; j < 4; ++j) {
        std::string name = "List " + std::to_string(i) + "-" + std::to_string(j);
        auto made = post("/api/lists", dump_compact(Json{{"name", name}}));
        EXPECT_EQ(made.status, 200) << made.body;
        Json shown = Json::parse(get("/api/state").body);
        for (const auto& list : shown["lists"])
          if (list["name"] == name) ++seen;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(seen, 32);
}

// Plain pages of the grid are kept between requests: each is the text a fresh browse gives,
// pages with other arguments have their own, and every change to the catalogue file, by the
// catalogue or by another connection, shows in the next request.
TEST_F(InProcess, EveryBrowsePageShowsEveryChangeMadeBeforeIt) {
  {
    auto db = catalogue_->connect();
    for (int i = 1; i <= 3; ++i)
      rwtest::insert_clip(db, {.id = rwtest::clip_id(i), .relative_path = "day1/c" + std::to_string(i) + ".mp4"});
  }
  auto page = [&](const std::string& target) {
    auto r = get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return r.body;
  };
  BrowseQuery plain;
  ASSERT_EQ(Json::parse(page("/api/clips"))["total"], 3);
  EXPECT_EQ(page("/api/clips"), dump_compact(catalogue_->browse(plain))) << "the text of a fresh browse";
  EXPECT_EQ(page("/api/clips"), page("/api/clips"));
  BrowseQuery second;
  second.page_size = 1;
  second.offset = 1;
  EXPECT_EQ(page("/api/clips?page_size=1&offset=1"), dump_compact(catalogue_->browse(second)))
      << "other arguments, another page";

  auto favourites = [&](const std::string& target) {
    int count = 0;
    Json shown = Json::parse(page(target));
    for (const auto& clip : shown["clips"]) count += clip["favourite"] == true;
    return count;
  };
  catalogue_->favourite(rwtest::clip_id(1), true);
  EXPECT_EQ(favourites("/api/clips"), 1) << "a change through the catalogue";
  {
    auto other = db::Connection::open_plain(catalogue_->db_path);
    other.exec_raw("UPDATE clips SET favourite=1");
  }
  EXPECT_EQ(favourites("/api/clips"), 3) << "a change by another connection";
  EXPECT_EQ(favourites("/api/clips?page_size=1&offset=1"), 1) << "the other page too";
  EXPECT_EQ(get("/api/clips?page_size=0").status, 400) << "a refusal is not kept";
}

TEST(CatalogueVersion, MovesWithEveryCommitAndWithTheFileReplaced) {
  rwtest::TempDir dir;
  auto file = dir / "catalogue.sqlite3";
  auto make = [](const std::filesystem::path& path) {
    auto db = db::Connection::open_plain(path);
    db.exec_raw("PRAGMA journal_mode=WAL; CREATE TABLE t(x)");
  };
  make(file);
  CatalogueVersion version(file);
  auto before = version.now();
  ASSERT_TRUE(before);
  EXPECT_EQ(version.now(), before) << "nothing committed";
  std::optional<std::uint64_t> written;
  {
    auto writer = db::Connection::open_plain(file);
    writer.exec_raw("INSERT INTO t VALUES(1)");
    written = version.now();
    EXPECT_NE(written, before);
    writer.exec_raw("BEGIN; INSERT INTO t VALUES(2); ROLLBACK");
    EXPECT_EQ(version.now(), written) << "a rolled back change is no change";
  }

  make(dir / "other.sqlite3");
  std::filesystem::rename(dir / "other.sqlite3", file);
  auto replaced = version.now();
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced, written);
  EXPECT_NE(replaced, before);
  std::filesystem::remove(file);
  EXPECT_FALSE(version.now()) << "a missing file tells nothing";
}

// Concurrent callers read through different watchers, each of which skips the version read
// while the log index header stays: whichever watcher a caller gets after a commit, by this
// process or another one, it sees a new value.
TEST(CatalogueVersion, EveryCallerSeesACommitOfAnyProcessMadeBeforeItsCall) {
  rwtest::TempDir dir;
  auto file = dir / "catalogue.sqlite3";
  auto db = db::Connection::open_plain(file);
  db.exec_raw("PRAGMA journal_mode=WAL; CREATE TABLE t(x)");
  CatalogueVersion version(file);
  constexpr int CALLERS = 12;
  auto all_move = [&](const std::function<void()>& commit, const char* what) {
    std::vector<std::optional<std::uint64_t>> before(CALLERS), after(CALLERS);
    std::mutex lock;
    std::condition_variable turn;
    int ready = 0;
    bool committed = false;
    std::vector<std::thread> callers;
    for (int i = 0; i < CALLERS; ++i)
      callers.emplace_back([&, i] {
        for (int j = 0; j < 3; ++j) before[i] = version.now();  // the header is read and kept
        std::unique_lock guard(lock);
        ++ready;
        turn.notify_all();
        turn.wait(guard, [&] { return committed; });
        guard.unlock();
        after[i] = version.now();
      });
    {
      std::unique_lock guard(lock);
      turn.wait(guard, [&] { return ready == CALLERS; });
    }
    commit();
    {
      std::lock_guard guard(lock);
      committed = true;
      turn.notify_all();
    }
    for (auto& t : callers) t.join();
    for (int i = 0; i < CALLERS; ++i) {
      ASSERT_TRUE(before[i] && after[i]) << what;
      EXPECT_GT(*after[i], *before[i]) << what << ", caller " << i;
    }
  };
  all_move([&] { db.exec_raw("INSERT INTO t VALUES(1)"); }, "a commit in this process");
  all_move(
      [&] {
        auto run = platform::run_process({"sqlite3", file.string(), "INSERT INTO t VALUES(2)"}, 30s);
        ASSERT_TRUE(run.succeeded()) << run.err;
      },
      "a commit by another process");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM t").integer(), 2);
}

}  // namespace
}  // namespace reelwright::app
