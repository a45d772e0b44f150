// Start-up, the single-instance guard, the runtime report and the quit sequence of the real
// program.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "harness.hpp"
#include "reelwright/catalog.hpp"

namespace rwtest {
namespace {

std::map<std::string, std::string> env_for(const std::filesystem::path& ws, int port) {
  return {{"REELWRIGHT_WORKSPACE", ws.string()}, {"REELWRIGHT_PORT", std::to_string(port)}};
}

TEST(Lifecycle, StartsCreatesTheCatalogueAndQuitsInOrder) {
  TempDir dir;
  App app({.workspace = dir / "ws"});
  auto db = dir / "ws" / "data" / "catalogue.sqlite3";
  ASSERT_TRUE(std::filesystem::exists(db));
  auto r = app.post("/api/quit");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(app.wait_exit(30s), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "ws" / "data" / "backups"));
}

TEST(Lifecycle, SecondStartOnTheSamePortIsRefused) {
  TempDir dir;
  App first({.workspace = dir / "one"});
  auto second = run_binary({"--no-window"}, env_for(dir / "two", first.port()));
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("ReelWright is already starting or quitting. Please try again shortly."),
            std::string::npos)
      << second.err;
  EXPECT_EQ(first.get("/api/state").status, 200);
}

TEST(Lifecycle, GuardIsReleasedWhenTheProcessIsKilled) {
  TempDir dir;
  int port = 0;
  {
    App first({.workspace = dir / "ws"});
    port = first.port();
    first.kill_hard();
  }
  App again({.workspace = dir / "ws", .port = port});
  EXPECT_EQ(again.get("/api/state").status, 200);
}

TEST(Lifecycle, QuitOptionStopsARunningInstance) {
  TempDir dir;
  App app({.workspace = dir / "ws"});
  auto r = run_binary({"--quit"}, env_for(dir / "ws", app.port()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(app.wait_exit(30s), 0);
}

TEST(Lifecycle, QuitOptionWithoutAnInstanceStartsNothing) {
  TempDir dir;
  auto r = run_binary({"--quit"}, env_for(dir / "ws", free_port()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("ReelWright: http"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "ws" / "data" / "catalogue.sqlite3"));
}

TEST(Lifecycle, DesktopStartWithARunningInstanceJustEnds) {
  TempDir dir;
  App app({.workspace = dir / "ws"});
  auto r = run_binary({"--desktop", "--no-window"}, env_for(dir / "ws", app.port()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("ReelWright: http"), std::string::npos);
  EXPECT_EQ(app.get("/api/state").status, 200);
}

TEST(Lifecycle, RuntimeReportWritesJsonAndCreatesNoDataFolder) {
  TempDir dir;
  auto file = dir / "report.json";
  auto r = run_binary({"--runtime-report", file.string()}, env_for(dir / "ws", free_port()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "ws" / "data"));
  std::string text = read_file(file);
  auto report = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sqlite_version", "expected", "qualified", "fts5"}));
  EXPECT_EQ(report["sqlite_version"], sqlite3_libversion());
  EXPECT_EQ(report["expected"], "3.53.4");
  EXPECT_EQ(report["qualified"], std::string(sqlite3_libversion()) == "3.53.4");
  EXPECT_EQ(report["fts5"], true);
  EXPECT_NE(text.find("\n  \"expected\": \"3.53.4\""), std::string::npos) << "indented by two";
}

TEST(Lifecycle, BadStartInputsStopStartUp) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown option", {"--frobnicate"}, env_for(dir / "ws", free_port()), 2, ""},
      {"option value missing", {"--runtime-report"}, env_for(dir / "ws", free_port()), 2, ""},
      {"port not a number",
       {"--no-window"},
       {{"REELWRIGHT_WORKSPACE", (dir / "ws").string()}, {"REELWRIGHT_PORT", "48x"}},
       1,
       "REELWRIGHT_PORT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_binary(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out.find("ReelWright: http"), std::string::npos);
    if (!c.message.empty()) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
  }
}

TEST(Lifecycle, NewerOrBrokenCatalogueStopsStartUpUntouched) {
  TempDir dir;
  {
    auto data = dir / "newer" / "data";
    std::filesystem::create_directories(data);
    sqlite3* db = nullptr;
    sqlite3_open((data / "catalogue.sqlite3").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE keep(x); PRAGMA user_version=14;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  write_file(dir / "broken" / "data" / "catalogue.sqlite3", std::string(4096, 'x'));
  for (const char* name : {"newer", "broken"}) {
    SCOPED_TRACE(name);
    auto file = dir / name / "data" / "catalogue.sqlite3";
    std::string before = read_file(file);
    auto r = run_binary({"--no-window"}, env_for(dir / name, free_port()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("ReelWright: http"), std::string::npos);
    EXPECT_EQ(read_file(file), before);
    EXPECT_FALSE(std::filesystem::exists(dir / name / "data" / "backups"));
    if (std::string(name) == "newer") {
      EXPECT_NE(r.err.find(reelwright::NEWER_CATALOGUE_MESSAGE), std::string::npos) << r.err;
    }
  }
}

TEST(Lifecycle, RelativeWorkspaceIsReportedAbsolute) {
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  App app({.workspace = "rel/ws"});
  std::filesystem::current_path(cwd);
  // The harness started the program in this test's working folder.
  EXPECT_EQ(app.get("/api/state").json()["workspace"],
            std::filesystem::canonical(dir / "rel" / "ws").string());
}

TEST(Lifecycle, SilentConnectionIsDroppedAndDoesNotBlockOthers) {
  TempDir dir;
  App app({.workspace = dir / "ws"});
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(app.port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(app.get("/api/state").status, 200) << "a silent client must not hold the server";
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the server should close a silent connection";
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
}

TEST(Lifecycle, TruncatedBodyTimesOut) {
  TempDir dir;
  App app({.workspace = dir / "ws"});
  std::string head = "POST /api/quit HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(app.port()) +
                     "\r\nContent-Type: application/json\r\nX-ReelWright-Token: " + app.token() +
                     "\r\nContent-Length: 100\r\n\r\n{\"a\":";
  auto r = raw_request(app.port(), head, 30s);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "timed out");
  EXPECT_EQ(app.get("/api/state").json()["closing"], false) << "nothing was acted on";
}

}  // namespace
}  // namespace rwtest

namespace rwtest {
namespace {

// An installed model server is started at every start, without downloading anything; at
// quit the program ends the server it started.
TEST(Lifecycle, InstalledModelServerIsStartedAtStartAndEndedAtQuit) {
  TempDir dir;
  install_stand_in_model_server(dir / "ws");
  int model_port = free_port();
  App app({.workspace = dir / "ws", .env = {{"REELWRIGHT_MODEL_PORT", std::to_string(model_port)}}});
  ASSERT_EQ(wait_for_setup(app), "complete") << app.get("/api/state").body << app.stderr_text();
  auto tags = request(model_port, {.target = "/api/tags"});
  EXPECT_EQ(tags.status, 200) << "the model server answers on its port";
  EXPECT_EQ(app.quit(), 0);
  EXPECT_THROW(request(model_port, {.target = "/api/tags"}), std::runtime_error)
      << "the model server started by the program ends with it";
}

}  // namespace
}  // namespace rwtest
