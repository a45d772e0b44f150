// The setup task through POST /api/setup on an in-process server: the video tools adopted
// from PATH, the model server downloaded from a local file server (a script that runs the
// stand-in), started, and both models pulled.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/server.hpp"
#include "harness.hpp"
#include "reelwright/scan/local_ai.hpp"
#include "reelwright/base/paths.hpp"
#include "reelwright/scan/setup_runtime.hpp"
#include "support/file_server.hpp"
#include "support/model_server.hpp"

namespace reelwright::app {
namespace {

namespace fs = std::filesystem;

// The address is zero-initialised, so the bind asks for port 0 and the kernel picks an unused
// loopback port, which getsockname then reads back. The socket is closed before returning so that
// the model server can bind the same number later.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Builds the archive in memory with a single entry. The byte count in `used` is final only after
// archive_write_close has written the ZIP's central directory, so the string is cut from the
// buffer after that call.
std::string zip_with_script(const std::string& script) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // The buffer does not grow: the script and the ZIP's own records must fit in 64 KiB together.
  std::vector<char> buffer(1 << 16);
  size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "ollama");
  archive_entry_set_filetype(e, AE_IFREG);
  // The execute bits matter because the unpacked entry is started as a program.
  archive_entry_set_perm(e, 0755);
  archive_entry_set_size(e, static_cast<la_int64_t>(script.size()));
  archive_write_header(a, e);
  archive_write_data(a, script.data(), script.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// Each test gets its own folder tree, catalogue, server and model port. The server holds a
// reference to the catalogue and is declared after it, so it is destroyed first; the temporary
// folder is declared before both and goes last.
class SetupTask : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port and the folders are process-wide settings, so they are set before the server is
    // built and before a request can start the task.
    local_ai::set_port(free_port());
    paths::set(paths::Folders{dir_.path() / "assets", dir_.path(), dir_.path() / "data", dir_.path() / "runtime"});
    fs::create_directories(dir_.path() / "assets" / "packaging");
    catalogue_ = std::make_unique<Catalogue>(dir_.path() / "data");
    fs::create_directories(dir_.path() / "web");
    // Port 0 lets the system choose; requests read the real number from server_->port().
    server_ = std::make_unique<Server>(*catalogue_, 0, dir_.path() / "web", dir_.path());
    thread_ = std::thread([this] { server_->serve(); });
  }
  // The order matters. shutdown() lets serve() return so the first join can finish. The setup
  // thread is joined before model_process is looked at, because the task may still be starting
  // that process.
  void TearDown() override {
    server_->shutdown();
    thread_.join();
    server_->drain(std::chrono::seconds(5));
    if (server_->setup_thread.joinable()) server_->setup_thread.join();
    if (server_->model_process) server_->model_process->terminate();
  }
  void publish_model_server(const std::string& script) {
    std::string bytes = zip_with_script(script);
    files_.serve("/ollama.zip", {bytes});
    // The copy on disk is there only because sha256_file takes a path. The stream is a temporary,
    // so it is flushed and closed before the hash is taken.
    fs::path tmp = dir_.path() / "probe";
    std::ofstream(tmp, std::ios::binary) << bytes;
    Json entry = {{"url", files_.url("/ollama.zip")}, {"archive", "ollama-v0.34.0.zip"},
                  {"sha256", setup_runtime::sha256_file(tmp)}};
    // The same entry is listed for both architectures, so the download is found on either kind of
    // Linux machine.
    Json data = {{"ollama", {{"linux-x86_64", entry}, {"linux-aarch64", entry}}}};
    std::ofstream(dir_.path() / "assets/packaging/runtime-downloads.json") << data.dump();
  }
  rwtest::HttpResponse post_setup() {
    // The request carries the server's own token, as a page served by it would.
    return rwtest::request(server_->port(), {.method = "POST", .target = "/api/setup",
                                             .headers = {{"Content-Type", "application/json"},
                                                         {"X-ReelWright-Token", server_->token}},
                                             .body = ""});
  }
  // Waits for the task to leave "running" and returns the record.
  Json finished() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      Json s = server_->setup_snapshot();
      // Any state other than "running" ends the wait, so a failed task returns at once and the
      // caller judges the record.
      if (s["state"] != "running") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // After 120 seconds the latest record is returned even if still running, so the caller's
    // comparison fails and shows it instead of the test hanging.
    return server_->setup_snapshot();
  }

  rwtest::TempDir dir_;
  testing::FileServer files_;
  std::unique_ptr<Catalogue> catalogue_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(SetupTask, RunsFromIdleToCompleteAndCanRunAgain) {
  EXPECT_EQ(server_->setup_snapshot()["state"], "idle");
  // With exec, node takes over the shell's process, so terminating the started process stops the
  // server itself. "$@" passes on the arguments the setup task gives.
  publish_model_server("#!/bin/sh\nexec node " + (testing::ModelServer::program_folder() / "server.js").string() +
                       " --pull-any --no-detect --models '' \"$@\"\n");
  auto first = post_setup();
  EXPECT_EQ(first.status, 200) << first.body;
  // Sent straight after the first request, while the task is still at work, so it must be turned
  // away rather than start a second run.
  auto second = post_setup();
  EXPECT_EQ(second.status, 400);
  EXPECT_NE(second.body.find("Local AI preparation is already running."), std::string::npos);

  Json done = finished();
  // The whole record is compared, so a leftover or additional field fails the test too.
  EXPECT_EQ(done, Json({{"state", "complete"}, {"phase", "complete"}, {"message", "Everything is ready."},
                        {"completed", 1}, {"total", 1}}));
  EXPECT_TRUE(server_->model_process != nullptr);
  EXPECT_TRUE(fs::exists(dir_.path() / "runtime/ffmpeg/bin/ffmpeg"));  // adopted from PATH
  EXPECT_TRUE(fs::exists(dir_.path() / "data/ollama.log"));
  EXPECT_TRUE(fs::exists(dir_.path() / "data/models/lite-models.json"));  // the server's own model store
  Json health = server_->ai_health();
  EXPECT_EQ(health["ready"], true);
  EXPECT_EQ(health["video_tools"], true);

  // Again from complete: the installed parts are kept and the running server is reused.
  EXPECT_EQ(post_setup().status, 200);
  EXPECT_EQ(finished()["state"], "complete");
}

// No Ollama to adopt or to download with a checksum: setup takes the built-in lite models
// and says so in the readiness record.
TEST_F(SetupTask, WithoutOllamaTheBuiltInLiteModelsAreSetUpAndNamedHonestly) {
  fs::create_directories(dir_.path() / "assets" / "models");
  // The folder is linked, not copied, to where the assets folder is expected to hold the lite
  // program.
  fs::create_directory_symlink(testing::ModelServer::program_folder(), dir_.path() / "assets" / "models" / "lite");
  std::ofstream(dir_.path() / "assets/packaging/runtime-downloads.json")
      << R"({"ollama": {"linux-x86_64": {"url": "https://example.invalid/o.tgz", "archive": "o.tgz", "sha256": ""}}})";
  // A refused request would leave no task to wait for, so the test stops here.
  ASSERT_EQ(post_setup().status, 200);
  Json done = finished();
  EXPECT_EQ(done["state"], "complete") << done;
  EXPECT_EQ(done["message"], "Everything is ready.");
  EXPECT_TRUE(server_->model_process != nullptr);
  EXPECT_TRUE(fs::exists(dir_.path() / "runtime/lite/runtime.json"));
  EXPECT_FALSE(fs::exists(dir_.path() / "runtime/ollama"));
  EXPECT_TRUE(fs::exists(dir_.path() / "data/lite-models.log"));
  Json health = server_->ai_health();
  EXPECT_EQ(health["ready"], true) << health;
  EXPECT_EQ(health["runtime"], "lite");
  // The two model fields carry bare names, while the list below has the same names with the
  // ":latest" tag.
  EXPECT_EQ(health["vision_model"], "reelwright-lite-objects");
  EXPECT_EQ(health["embed_model"], "reelwright-lite-sentences");
  EXPECT_EQ(health["models"], Json({"reelwright-lite-objects:latest", "reelwright-lite-sentences:latest"}));
  // The lite runtime embeds with its own model.
  EXPECT_EQ(local_ai::embed("a dog on the beach").size(), 512u);
}

// The script exits at once with code 3, so download, checksum and unpacking succeed and only the
// start fails. The request itself still answers 200: the failure is reported through the task
// record.
TEST_F(SetupTask, AModelServerThatNeverAnswersFailsTheTaskWithItsMessage) {
  publish_model_server("#!/bin/sh\nexit 3\n");
  EXPECT_EQ(post_setup().status, 200);
  Json done = finished();
  EXPECT_EQ(done, Json({{"state", "failed"}, {"phase", "failed"},
                        {"message", "Local model server did not start. See data/ollama.log"}, {"completed", 0}, {"total", 0}}));
}

}  // namespace
}  // namespace reelwright::app
