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

// Runs the real program as separate processes and checks how it starts, shares a port, refuses bad
// input and ends. App holds an instance that stays up, while run_binary makes a single run and
// returns its exit status and output; workspace and port reach such a run through environment
// variables. Each test has its own temporary folder, and several aim a second process at the port
// of the first. Where a run must not serve, the test looks for the absence of "ReelWright: http"
// in its output. The last test installs a model runtime made of links and small files, waits for
// setup to end and follows the model server's life.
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
  // The request is answered first and the process ends afterwards, so the exit has to be waited
  // for.
  EXPECT_EQ(app.wait_exit(30s), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "ws" / "data" / "backups"));
}

TEST(Lifecycle, SecondStartOnTheSamePortIsRefused) {
  TempDir dir;
  App first({.workspace = dir / "one"});
  // The workspaces differ and only the port is shared, so it is the port that the guard protects.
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
    // The port is copied out because the App is gone after this block. A hard kill leaves the
    // program no chance to tidy up, so the guard must be one that ends with the process; anything
    // left behind would stop the second start.
    port = first.port();
    first.kill_hard();
  }
  App again({.workspace = dir / "ws", .port = port});
  EXPECT_EQ(again.get("/api/state").status, 200);
}

TEST(Lifecycle, QuitOptionStopsARunningInstance) {
  TempDir dir;
  App app({.workspace = dir / "ws"});
  // The new process finds the running one through the port in its environment. Both must end with
  // 0: this run at once, the instance within the 30 seconds below.
  auto r = run_binary({"--quit"}, env_for(dir / "ws", app.port()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(app.wait_exit(30s), 0);
}

TEST(Lifecycle, QuitOptionWithoutAnInstanceStartsNothing) {
  TempDir dir;
  // With a free port there is nothing to stop. That counts as success, and the run must not create
  // a catalogue on the way.
  auto r = run_binary({"--quit"}, env_for(dir / "ws", free_port()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("ReelWright: http"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "ws" / "data" / "catalogue.sqlite3"));
}

TEST(Lifecycle, DesktopStartWithARunningInstanceJustEnds) {
  TempDir dir;
  App app({.workspace = dir / "ws"});
  // A second start without --desktop ends with 1 and a message. With --desktop, on the workspace
  // and port of the running instance, it ends with 0 and leaves that instance serving.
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
  // The expected order is not alphabetical, so this needs a Json type that keeps the order of
  // insertion.
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sqlite_version", "expected", "qualified", "fts5"}));
  // The reference is the SQLite library this test is linked with, so the program has to report
  // that same version.
  EXPECT_EQ(report["sqlite_version"], sqlite3_libversion());
  EXPECT_EQ(report["expected"], "3.53.4");
  // Worked out from the linked version, so the test also holds on a machine with another SQLite,
  // where the report must say false.
  EXPECT_EQ(report["qualified"], std::string(sqlite3_libversion()) == "3.53.4");
  EXPECT_EQ(report["fts5"], true);
  // Parsing loses the layout, so the indentation is checked on the raw text.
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
  // Command line mistakes end with 2, a bad environment value with 1. "48x" starts with digits, so
  // a parser that stops at the first other character would take it as 48; the whole value must be
  // a number. That row spells out its environment because env_for takes an int.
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
    // Makes a valid database whose user_version of 16 the program must treat as newer than its
    // own. It is closed before the file's bytes are read for comparison.
    sqlite3_open((data / "catalogue.sqlite3").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE keep(x); PRAGMA user_version=16;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // 4096 letters x lack the header of an SQLite file, so this cannot be opened as a database.
  write_file(dir / "broken" / "data" / "catalogue.sqlite3", std::string(4096, 'x'));
  for (const char* name : {"newer", "broken"}) {
    SCOPED_TRACE(name);
    auto file = dir / name / "data" / "catalogue.sqlite3";
    // All bytes are kept, so even a small write during the refused start would show.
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
  // The working folder belongs to the whole test process. It is changed only while the program
  // starts, which inherits it, and is then put back for the tests that follow.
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
  // Address and port must be in network byte order, hence htonl and htons.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(app.port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // This request is made while the silent connection is still open, so it passes only if waiting
  // for one client leaves others served.
  EXPECT_EQ(app.get("/api/state").status, 200) << "a silent client must not hold the server";
  // A close by the other side makes the socket readable, so poll returns 1 when the server hangs
  // up, within 20 seconds. recv then gives 0, which means end of stream; data would give 1 and an
  // error -1.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the server should close a silent connection";
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
}

TEST(Lifecycle, TruncatedBodyTimesOut) {
  TempDir dir;
  App app({.workspace = dir / "ws"});
  // Token and content type are right, so only the body can stop the quit. It declares 100 bytes
  // and sends 5, and the server waits for the other 95 until its read times out.
  std::string head = "POST /api/quit HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(app.port()) +
                     "\r\nContent-Type: application/json\r\nX-ReelWright-Token: " + app.token() +
                     "\r\nContent-Length: 100\r\n\r\n{\"a\":";
  // The 30 seconds are the client's own patience and must outlast the server's time limit, or the
  // 400 would never be seen.
  auto r = raw_request(app.port(), head, 30s);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "timed out");
  EXPECT_EQ(app.get("/api/state").json()["closing"], false) << "nothing was acted on";
}

}  // namespace
}  // namespace rwtest

namespace rwtest {
namespace {

std::filesystem::path platform_tool(const char* name) {
  // The first match wins, so /usr/bin goes before /usr/local/bin. If neither has the tool, the
  // bare name is returned.
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    if (std::filesystem::exists(std::filesystem::path(dir) / name)) return std::filesystem::path(dir) / name;
  }
  return name;
}

// The workspace's video tools and model runtime, as an earlier setup leaves them.
void install_runtime(const std::filesystem::path& ws, bool lite) {
  const auto lite_program = std::filesystem::path(REELWRIGHT_TEST_SOURCE_DIR) / "models" / "lite" / "server.js";
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    std::filesystem::create_directories(ws / "runtime" / "ffmpeg" / "bin");
    // create_symlink throws when the link already exists, so a workspace can be given its runtime
    // only once.
    std::filesystem::create_symlink(platform_tool(tool), ws / "runtime" / "ffmpeg" / "bin" / tool);
  }
  if (lite) {
    write_file(ws / "runtime" / "lite" / "runtime.json",
               reelwright::Json{{"node", platform_tool("node").string()}, {"program", lite_program.string()}}.dump());
    return;
  }
  // Ollama, played by the lite runtime under Ollama's model names; it keeps what the
  // earlier setup pulled in its model store.
  auto exe = ws / "runtime" / "ollama" / "bin" / "ollama";
  // exec replaces the shell with node, so the process that the program starts, and later ends, is
  // the server itself and not a shell with a child.
  write_file(exe, "#!/bin/sh\nexec node " + lite_program.string() + " --pull-any\n");
  // The script is started as a program, so its owner needs the right to execute it.
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  write_file(ws / "data" / "models" / "lite-models.json", R"(["gemma3:4b", "embeddinggemma:latest"])");
}

// Asks for the state every 100 ms until setup is complete or failed, for 60 seconds at most. On a
// timeout it returns the last state seen, so a caller that expects "complete" fails and shows
// where setup stood.
std::string setup_end(App& app) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string state;
  while (std::chrono::steady_clock::now() < deadline) {
    state = app.get("/api/state").json()["setup"].value("state", "");
    if (state == "complete" || state == "failed") break;
    std::this_thread::sleep_for(100ms);
  }
  return state;
}

// An installed model runtime is started at every start, without downloading anything; at
// quit the program ends the server it started. Ollama listens where it is told; the lite
// runtime takes a free port of its own, so two programs never share one.
TEST(Lifecycle, InstalledModelRuntimeIsStartedAtStartAndEndedAtQuit) {
  struct Case {
    bool lite;
    const char* runtime;
    const char* vision_model;
  };
  for (const Case& c : {Case{false, "ollama", "gemma3:4b"}, Case{true, "lite", "reelwright-lite-objects"}}) {
    SCOPED_TRACE(c.runtime);
    TempDir dir;
    install_runtime(dir / "ws", c.lite);
    int model_port = free_port();
    std::map<std::string, std::string> env;
    // Only the Ollama case is told its port. In the lite case the number from free_port is
    // replaced further down by the one in lite-models.port.
    if (!c.lite) env["REELWRIGHT_MODEL_PORT"] = std::to_string(model_port);
    App app({.workspace = dir / "ws", .env = env});
    ASSERT_EQ(setup_end(app), "complete") << app.get("/api/state").body << app.stderr_text();
    auto ai = app.get("/api/state").json()["ai"];
    EXPECT_EQ(ai["ready"], true) << ai;
    EXPECT_EQ(ai["runtime"], c.runtime);
    EXPECT_EQ(ai["vision_model"], c.vision_model);
    if (c.lite) {
      EXPECT_EQ(ai["note"], "Built-in lite models: object detection and sentence embeddings. For richer descriptions "
                            "install Ollama and run setup again.");
      // Setup is complete by now, so the port file is there to read.
      model_port = std::stoi(read_file(dir / "ws" / "data" / "lite-models.port"));
      // A second program on another workspace starts a lite server of its own.
      TempDir other;
      install_runtime(other / "ws", true);
      App second({.workspace = other / "ws"});
      ASSERT_EQ(setup_end(second), "complete") << second.stderr_text();
      int second_port = std::stoi(read_file(other / "ws" / "data" / "lite-models.port"));
      EXPECT_NE(second_port, model_port);
      EXPECT_EQ(second.quit(), 0);
      // Nothing listens on the port any more, so connecting fails and request throws. The first
      // program is still running at this point.
      EXPECT_THROW(request(second_port, {.target = "/api/tags"}), std::runtime_error);
    }
    // In the lite case this also shows that ending the second program left the first one's model
    // server alone.
    auto tags = request(model_port, {.target = "/api/tags"});
    EXPECT_EQ(tags.status, 200) << "the model server answers on its port";
    EXPECT_EQ(app.quit(), 0);
    EXPECT_THROW(request(model_port, {.target = "/api/tags"}), std::runtime_error)
        << "the model server started by the program ends with it";
  }
}

}  // namespace
}  // namespace rwtest
