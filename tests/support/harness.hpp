#pragma once
// Test harness: temporary folders, raw HTTP over real sockets, and the real `reelwright`
// binary started on a temporary workspace and a free port.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reelwright/store/db.hpp"
#include "reelwright/base/json.hpp"

namespace rwtest {

using reelwright::Json;
using namespace std::chrono_literals;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "rw-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// A loopback port that was free a moment ago.
int free_port();

// A connection to 127.0.0.1:`port` that sends `bytes` and then nothing more, as a stalled
// client does; -1 when it cannot connect. The caller closes it.
int stalled_connection(int port, const std::string& bytes = "");

struct HttpResponse {
  int status = 0;  // 0 when the server closed the connection without an answer
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
  Json json() const;
};

// Sends `bytes` as they are and reads until the server closes the connection.
HttpResponse raw_request(int port, const std::string& bytes,
                         std::chrono::milliseconds timeout = 20s);

// The status line, headers and body of an answer as read from the socket.
HttpResponse parse_response(const std::string& data);

// Sends `head` and then `body_bytes` filler bytes from a thread of its own while reading the
// answer, as a browser uploads a large body. `reset` is set when reading ended with a reset
// connection, `send_error` holds the errno that ended sending early, if any.
struct StreamedResponse {
  HttpResponse response;
  bool reset = false;
  int send_error = 0;
};
StreamedResponse streamed_request(int port, const std::string& head, std::size_t body_bytes,
                                  std::chrono::milliseconds timeout = 20s);

// A well-formed request with Host set to 127.0.0.1:<port>; `headers` are added (and an
// explicit "Host" replaces the default; a value of std::nullopt removes a default).
struct RequestSpec {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::optional<std::string>>> headers;
  std::optional<std::string> body;
};
HttpResponse request(int port, const RequestSpec& spec);

// Installs the model-server stand-in as the workspace's model server (with the video tools
// and two models, as an earlier setup would have left them), so that the program starts it.
void install_stand_in_model_server(const std::filesystem::path& workspace);
// Waits until the program's setup task is complete or failed; returns that state.
std::string wait_for_setup(class App& app, std::chrono::milliseconds timeout = 60s);

// Result of running the binary to completion.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct AppOptions {
  std::filesystem::path workspace;                 // required
  int port = 0;                                    // 0: a free port
  std::vector<std::string> args;                   // extra command-line arguments
  std::map<std::string, std::string> env;          // extra environment
  std::chrono::milliseconds start_timeout = 30s;
};

// Runs `reelwright` with `args` and `env` (added to this process's environment, minus any
// REELWRIGHT_ variables) until it ends.
RunResult run_binary(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds timeout = 30s);

// The real program, serving on a temporary workspace until stopped.
class App {
 public:
  explicit App(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& workspace() const { return options_.workspace; }
  pid_t pid() const { return pid_; }

  HttpResponse get(const std::string& target, RequestSpec extra = {});
  // POST with JSON content type and the instance's token (read from /api/state once).
  HttpResponse post(const std::string& target, const Json& body = Json::object(),
                    RequestSpec extra = {});
  std::string token();
  // A unit of work on the program's catalogue, with its SQL functions (the clip triggers
  // need them), for tests that set up rows directly.
  reelwright::db::Connection open_db() const;

  // Asks the program to quit and waits for it to end; returns its exit status.
  int quit(std::chrono::milliseconds timeout = 30s);
  // Waits for the program to end by itself.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void kill_hard();
  // What the program wrote to standard error so far.
  std::string stderr_text() const;

 private:
  AppOptions options_;
  int port_ = 0;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::filesystem::path err_file_;
  std::string token_;
};

}  // namespace rwtest
