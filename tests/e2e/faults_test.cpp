// Faults the program meets for real: a workspace disk that fills up under it, and the
// signals a desktop session stops it with.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "reelwright/catalog.hpp"

namespace rwtest {
namespace {

namespace fs = std::filesystem;

// A tmpfs of `size` mounted on `folder` for the test's life.
class SmallDisk {
 public:
  SmallDisk(const fs::path& folder, const std::string& size) : folder_(folder) {
    fs::create_directories(folder);
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Writes `filler` until the disk refuses more; then gives back `keep` bytes of it.
  void fill(std::uintmax_t keep = 0) {
    auto filler = folder_ / "filler";
    {
      std::ofstream out(filler, std::ios::binary | std::ios::app);
      std::string block(4096, 'f');
      while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
      }
    }
    std::error_code ec;
    auto size = fs::file_size(filler, ec);
    if (!ec && keep > 0) fs::resize_file(filler, size > keep ? size - keep : 0, ec);
  }
  void empty() {
    std::error_code ec;
    fs::remove(folder_ / "filler", ec);
  }

 private:
  fs::path folder_;
  bool mounted_ = false;
  std::string error_;
};

Json job_of(App& app) { return app.get("/api/state").json().value("job", Json::object()); }

template <class F>
Json wait_for(App& app, F&& done, std::chrono::seconds deadline = std::chrono::seconds(120)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  Json job;
  while (std::chrono::steady_clock::now() < until) {
    job = job_of(app);
    if (done(job)) return job;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the job did not reach the expected state: " << job.dump();
  return job;
}

TEST(FullDisk, CatalogueStaysReadableWritesSaySoAndTheScanPauses) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir dir("rw-full-disk");
  SmallDisk disk(dir / "ws", "16m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
  fs::path root = dir / "card";
  for (int folder = 0; folder < 20; ++folder)
    for (int i = 0; i < 100; ++i) write_file(root / ("F" + std::to_string(folder)) / ("C" + std::to_string(i) + ".MP4"), "v");
  App app({.workspace = dir / "ws"});
  const std::string token = app.token();

  disk.fill();
  // Every request gets an answer, reads still work, and a change that cannot be stored says
  // why instead of closing the connection. The process must live through all of it.
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(app.get("/api/state").status, 200);
    EXPECT_EQ(app.get("/api/activity").status, 200);
    EXPECT_EQ(app.get("/api/clips").status, 200);
    auto r = app.post("/api/theme", {{"theme", i % 2 ? "forest" : "light"}});
    if (r.status == 200) continue;
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json().value("error", ""), reelwright::db::DISK_FULL_MESSAGE);
    ++refused;
  }
  EXPECT_GT(refused, 0) << "the disk never refused a change";

  // A scan that runs out of room pauses, and resumes once there is room again.
  disk.empty();
  disk.fill(150 * 1024);
  auto started = app.post("/api/scan", {{"root", root.string()}, {"full", true}, {"auto_start", false}});
  if (started.status == 400) {
    EXPECT_EQ(started.json().value("error", ""), reelwright::db::DISK_FULL_MESSAGE);
    GTEST_SKIP() << "the disk was too full to start the scan at all";
  }
  ASSERT_EQ(started.status, 200) << started.body;
  // The answer that first shows the pause offers to resume, though the worker may still be
  // ending; a Resume then waits for that end.
  Json state;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    state = app.get("/api/state").json();
    if (state["job"].value("state", "") != "discovering") break;
  }
  Json job = state["job"];
  EXPECT_EQ(job["state"], "paused") << job.dump();
  EXPECT_EQ(job["message"], reelwright::DISK_FULL_PAUSED_MESSAGE);
  EXPECT_EQ(state["can_resume"], true);

  disk.empty();
  auto resumed = app.post("/api/resume");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  job = wait_for(app, [](const Json& j) { return j.value("state", "") != "discovering"; });
  EXPECT_EQ(job["state"], "review") << job.dump();
  EXPECT_EQ(job["total"], 2000);
  EXPECT_EQ(app.quit(), 0) << app.stderr_text();
}

}  // namespace
}  // namespace rwtest

namespace rwtest {
namespace {

bool model_server_answers(int port) {
  try {
    return request(port, {.target = "/api/tags"}).status == 200;
  } catch (const std::runtime_error&) {
    return false;
  }
}

bool eventually_false(const std::function<bool()>& check, std::chrono::seconds within = std::chrono::seconds(15)) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (!check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

struct ModelServerRun {
  TempDir dir{"rw-signals"};
  int model_port = free_port();
  std::unique_ptr<App> app;
  ModelServerRun() {
    install_stand_in_model_server(dir / "ws");
    app = std::make_unique<App>(
        AppOptions{.workspace = dir / "ws", .env = {{"REELWRIGHT_MODEL_PORT", std::to_string(model_port)}}});
  }
};

// SIGTERM (and Ctrl+C) run the quit sequence of POST /api/quit: the model server that
// setup started is ended, the process exits normally.
TEST(Signals, TerminationRunsTheQuitSequence) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    ModelServerRun run;
    ASSERT_EQ(wait_for_setup(*run.app), "complete") << run.app->stderr_text();
    ASSERT_TRUE(model_server_answers(run.model_port));
    ::kill(run.app->pid(), signal_number);
    EXPECT_EQ(run.app->wait_exit(30s), 0);
    EXPECT_FALSE(model_server_answers(run.model_port)) << "the started model server outlived the program";
    EXPECT_FALSE(std::filesystem::exists(run.dir / "ws" / "data" / "ollama.pid"));
  }
}

// However the program ends, the server it started ends with it; and should one survive
// anyway, the next start recognises it by its record and ends it instead of adopting it.
TEST(Signals, StartedModelServerNeverOutlivesTheProgram) {
  ModelServerRun run;
  ASSERT_EQ(wait_for_setup(*run.app), "complete") << run.app->stderr_text();
  ASSERT_TRUE(model_server_answers(run.model_port));
  auto record = Json::parse(read_file(run.dir / "ws" / "data" / "ollama.pid"));
  run.app->kill_hard();
  EXPECT_TRUE(eventually_false([&] { return model_server_answers(run.model_port); }))
      << "the model server survived SIGKILL of the program";

  // An orphan from an earlier run: the same program, started outside this run, recorded.
  auto exe = run.dir / "ws" / "runtime" / "ollama" / "bin" / "ollama";
  pid_t orphan = ::fork();
  ASSERT_GE(orphan, 0);
  if (orphan == 0) {
    ::setpgid(0, 0);
    ::setenv("OLLAMA_HOST", ("127.0.0.1:" + std::to_string(run.model_port)).c_str(), 1);
    ::setenv("OLLAMA_MODELS", (run.dir / "ws" / "data" / "models").c_str(), 1);
    ::execl(exe.c_str(), exe.c_str(), "serve", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(eventually_false([&] { return !model_server_answers(run.model_port); }, std::chrono::seconds(30)))
      << "the stand-in did not start";
  std::string stat = read_file("/proc/" + std::to_string(orphan) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int index = 3; index <= 22; ++index) fields >> field;
  record["pid"] = orphan;
  record["start"] = field;
  write_file(run.dir / "ws" / "data" / "ollama.pid", record.dump());

  App again({.workspace = run.dir / "ws", .env = {{"REELWRIGHT_MODEL_PORT", std::to_string(run.model_port)}}});
  int status = 0;
  pid_t reaped = 0;
  for (int i = 0; i < 300 && reaped == 0; ++i) {
    reaped = ::waitpid(orphan, &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (reaped == 0) {
    ::kill(-orphan, SIGKILL);
    ::waitpid(orphan, &status, 0);
    FAIL() << "the orphan was not ended by the new start";
  }
  ASSERT_EQ(wait_for_setup(again), "complete") << again.stderr_text();
  EXPECT_TRUE(model_server_answers(run.model_port));
  EXPECT_EQ(again.quit(), 0);
  EXPECT_FALSE(model_server_answers(run.model_port)) << "the new run started its own server and ended it";
}

}  // namespace
}  // namespace rwtest
