/*
 * Starts the program under test as a child process and talks to it over plain loopback sockets, so
 * tests see real exit statuses, output and bytes on the wire. run_binary() and App both start it
 * through spawn(), which rebuilds the environment, and collect its status through wait_pid(). On
 * the HTTP side request() turns a RequestSpec into text, raw_request() sends it and reads up to
 * the close, and parse_response() splits what came back. App shares its process id between its
 * methods, and -1 there means that no child is left to wait for or kill. Its constructor returns
 * only after the address line has been printed, so requests can follow at once.
 */
#include "harness.hpp"

#include "reelwright/catalog.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves the declaration of environ to the program that uses it.
extern char** environ;

namespace rwtest {

namespace {

using Clock = std::chrono::steady_clock;

// The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
// 127 are where char is signed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Inherited REELWRIGHT_ settings are dropped so that the shell running the tests cannot change the
// result. Names present in `extra` are skipped in the copy and added at the end, so each of them
// appears once: PATH=/bin inherited with PATH=/x in `extra` leaves only PATH=/x.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // rfind with position 0 can only match at the start, which makes this a prefix test.
    if (entry.rfind("REELWRIGHT_", 0) == 0) continue;
    auto eq = entry.find('=');
    if (eq != std::string::npos && extra.count(entry.substr(0, eq))) continue;
    env.push_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// The caller keeps ownership of both descriptors and closes its copies afterwards. The returned
// process must be reaped with wait_pid(), or it stays behind as a zombie.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            int out_fd, int err_fd) {
  std::vector<std::string> argv = {REELWRIGHT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers borrow the strings' own buffers, so argv and envs must stay alive and unchanged
  // until posix_spawn returns. Both arrays end with a null pointer, as exec requires.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  auto envs = child_environment(env);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as standard input a read gives end of file at once, so the child cannot hang
  // waiting for a terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates at 1 and 2 do not inherit close-on-exec, so they survive the exec while the
  // callers' O_CLOEXEC originals vanish from the child.
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so the message is built from rc and not from
  // errno.
  if (rc != 0) throw std::runtime_error(std::string("cannot start reelwright: ") + strerror(rc));
  return pid;
}

// Follows the shell's convention: exit(3) gives 3, and a process ended by SIGKILL (9) gives 128 +
// 9 = 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// waitpid has no timeout of its own, so this polls every 10 ms. A value means that the child has
// been reaped and its id must not be used again; nullopt means either that time ran out or that
// waitpid failed, for example because the child was reaped before. The check comes before the
// deadline test, so even a zero timeout looks once.
std::optional<int> wait_pid(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t rc = ::waitpid(pid, &status, WNOHANG);
    if (rc == pid) return decode_status(status);
    if (rc < 0) return std::nullopt;
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp overwrites the six X characters in place, so it needs a writable string, and the path
  // is taken from that string afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor, which would
  // end the test program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int stalled_connection(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // could end the test program.
  if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to choose a free port, and getsockname reads back which one it was. The
  // socket never listens or connects, so nothing lingers on the port once it is closed.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Names compare without regard to case, and the first match wins when a header is repeated. The
// full list stays in `headers`.
std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return std::nullopt;
}

Json HttpResponse::json() const { return Json::parse(body); }

namespace {

// Throws when nothing accepts the connection, unlike stalled_connection(), which returns -1. The
// caller owns the descriptor.
int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  return fd;
}

// Reads until the server closes the connection (or `timeout`); false when the connection
// was reset instead of closed.
bool read_to_end(int fd, std::string& data, std::chrono::milliseconds timeout) {
  // The deadline covers the whole answer: the time left is worked out again before each poll, so a
  // server that sends a byte now and then cannot stretch the wait.
  auto deadline = Clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Running out of time also returns true, with whatever has arrived in `data`. Only a reset
    // connection gives false.
    if (left.count() <= 0) return true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return errno != ECONNRESET;
    if (n == 0) return true;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

// Splits at the first blank line. "HTTP/1.0 404 Not Found\r\nA: b\r\n\r\nhi" gives status 404, the
// header A with value "b" and the body "hi". Without a blank line the result keeps its defaults,
// so an empty or cut-off answer shows as status 0.
HttpResponse parse_response(const std::string& data) {
  HttpResponse r;
  auto end = data.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::istringstream head(data.substr(0, end));
  std::string line;
  std::getline(head, line);
  // getline stops at the newline and leaves the carriage return. The last header line has none,
  // because the cut was made just before its line end, hence the test.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  r.status_line = line;
  auto sp = line.find(' ');
  // atoi skips the space and stops at the first character that is not a digit, so the reason
  // phrase does no harm.
  if (sp != std::string::npos) r.status = std::atoi(line.c_str() + sp + 1);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  // The 4 skips the two line ends of the separator. The rest is taken as it stands: Content-Length
  // is not compared with it and no transfer coding is undone.
  r.body = data.substr(end + 4);
  return r;
}

// The answer ends where the server closes the connection, so a server that keeps it open costs the
// full timeout before the answer is parsed.
HttpResponse raw_request(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  int fd = connect_loopback(port);
  std::size_t sent = 0;
  // send may accept only part of the bytes, so the loop continues from the count sent so far.
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer before reading everything
    sent += static_cast<std::size_t>(n);
  }
  std::string data;
  // The result is ignored on purpose of the caller's view: a reset still leaves the bytes received
  // before it, and those are parsed.
  read_to_end(fd, data, timeout);
  ::close(fd);
  return parse_response(data);
}

StreamedResponse streamed_request(int port, const std::string& head, std::size_t body_bytes,
                                  std::chrono::milliseconds timeout) {
  int fd = connect_loopback(port);
  StreamedResponse result;
  // Sending needs its own thread because a server may answer before it has read the body; a single
  // thread could block in send while the answer waits. The writer touches only `send_error` and
  // the reader only `reset`, so no lock is needed before the join.
  std::thread writer([&] {
    std::string piece(65536, 'x');
    std::string all = head;
    std::size_t left = body_bytes;
    bool first = true;
    // The first pass sends the head, even when body_bytes is 0, and the later ones send filler.
    // For 100000 bytes the filler goes out as 65536 and then 34464.
    while (first || left > 0) {
      std::string_view chunk = all;
      if (!first) chunk = std::string_view(piece).substr(0, std::min(left, piece.size()));
      while (!chunk.empty()) {
        ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n < 0) {
          // errno belongs to the thread, so it has to be saved here and could not be read after
          // the join.
          result.send_error = errno;
          return;
        }
        chunk.remove_prefix(static_cast<std::size_t>(n));
      }
      if (!first) left -= std::min(left, piece.size());
      first = false;
    }
  });
  std::string data;
  result.reset = !read_to_end(fd, data, timeout);
  // The join comes before the close so that the writer cannot send on a descriptor number that has
  // been given to something else. It also makes `send_error` final before the result is returned.
  writer.join();
  ::close(fd);
  result.response = parse_response(data);
  return result;
}

void install_stand_in_model_server(const std::filesystem::path& workspace) {
  auto exe = workspace / "runtime" / "ollama" / "bin" / "ollama";
  // Ollama, played by the lite runtime under Ollama's model names.
  write_file(exe, "#!/bin/sh\nexec node " +
                      (std::filesystem::path(REELWRIGHT_TEST_SOURCE_DIR) / "models" / "lite" / "server.js").string() +
                      " --pull-any\n");
  // write_file() creates a plain file, and the script cannot be started without the execute bit.
  // Its `exec` replaces the shell with node, so a signal sent to the started process reaches node
  // itself.
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    std::filesystem::path installed = tool;
    for (const char* dir : {"/usr/bin", "/usr/local/bin"})
      if (std::filesystem::exists(std::filesystem::path(dir) / tool)) {
        installed = std::filesystem::path(dir) / tool;
        break;
      }
    std::filesystem::create_directories(workspace / "runtime" / "ffmpeg" / "bin");
    // create_symlink throws when the link is already there, so a workspace can be set up this way
    // only once.
    std::filesystem::create_symlink(installed, workspace / "runtime" / "ffmpeg" / "bin" / tool);
  }
  // The models were pulled by an earlier setup: the stand-in keeps them in the model store.
  write_file(workspace / "data" / "models" / "lite-models.json", R"(["gemma3:4b", "embeddinggemma:latest"])");
}

// When time runs out the last state seen is returned, so callers have to compare the result with
// "complete" instead of taking a return as success.
std::string wait_for_setup(App& app, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string state;
  while (Clock::now() < deadline) {
    state = app.get("/api/state").json()["setup"].value("state", "");
    if (state == "complete" || state == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return state;
}

// Headers are merged by name without regard to case, and the defaults take part in the merge. A
// name given twice is therefore sent once: {"X", "1"} followed by {"x", "2"} becomes "X: 2".
// Requests that need repeated or malformed headers have to go through raw_request().
HttpResponse request(int port, const RequestSpec& spec) {
  std::vector<std::pair<std::string, std::optional<std::string>>> headers = {
      {"Host", "127.0.0.1:" + std::to_string(port)}};
  if (spec.body) headers.emplace_back("Content-Length", std::to_string(spec.body->size()));
  for (const auto& [name, value] : spec.headers) {
    bool replaced = false;
    for (auto& h : headers) {
      if (lower(h.first) == lower(name)) {
        h.second = value;
        replaced = true;
      }
    }
    if (!replaced) headers.emplace_back(name, value);
  }
  // Under HTTP/1.0 the connection closes after the answer unless keep-alive is agreed, and
  // raw_request() relies on that close to find the end.
  std::string text = spec.method + " " + spec.target + " HTTP/1.0\r\n";
  for (const auto& [name, value] : headers) {
    // A header without a value is left out here, which is how a test removes Host or
    // Content-Length.
    if (value) text += name + ": " + *value + "\r\n";
  }
  text += "\r\n";
  if (spec.body) text += *spec.body;
  return raw_request(port, text);
}

// Output goes to files and not to pipes, so a child that prints a lot never blocks on a full pipe
// while this function is only waiting for it to end.
RunResult run_binary(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds timeout) {
  TempDir scratch("rw-run");
  auto out_path = scratch / "out";
  auto err_path = scratch / "err";
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = spawn(args, env, out_fd, err_fd);
  ::close(out_fd);
  ::close(err_fd);
  RunResult result;
  auto status = wait_pid(pid, timeout);
  if (!status) {
    ::kill(pid, SIGKILL);
    // The second wait reaps the killed child, so a run that hit the timeout normally reports 137.
    // The value -1 remains for the case where no status could be collected.
    status = wait_pid(pid, 5s);
  }
  result.status = status.value_or(-1);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

App::App(AppOptions options) : options_(std::move(options)) {
  port_ = options_.port ? options_.port : free_port();
  auto env = options_.env;
  // Set after the copy of the test's own variables, so the workspace and port in the options win
  // over the same names in `env`.
  env["REELWRIGHT_WORKSPACE"] = options_.workspace.string();
  env["REELWRIGHT_PORT"] = std::to_string(port_);
  std::filesystem::create_directories(options_.workspace);
  err_file_ = options_.workspace / "test-stderr.log";
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) < 0) throw std::runtime_error("pipe failed");
  // Opened for appending, so a second App on the same workspace adds to the earlier text instead
  // of erasing it.
  int err_fd = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::vector<std::string> args = options_.args;
  if (std::find(args.begin(), args.end(), "--no-window") == args.end()) args.push_back("--no-window");
  // The parent's copy of the write end is closed right after the start. If it stayed open, read()
  // below would never see end of file when the child dies, and a failed start would take the whole
  // timeout.
  pid_ = spawn(args, env, pipe_fds[1], err_fd);
  ::close(pipe_fds[1]);
  ::close(err_fd);
  // Stays open until the destructor although nothing reads it after startup: with the read end
  // closed, a later write by the program to its standard output would raise SIGPIPE.
  out_fd_ = pipe_fds[0];

  const std::string banner = "ReelWright: http://127.0.0.1:" + std::to_string(port_);
  std::string out;
  auto deadline = Clock::now() + options_.start_timeout;
  // The text is gathered across reads because the line may arrive in pieces. Including the newline
  // keeps port 4000 from matching a line that ends in 40001.
  while (out.find(banner + "\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{out_fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      // A destructor does not run for an object whose constructor throws, so the child has to be
      // ended here.
      kill_hard();
      throw std::runtime_error("reelwright did not start; stderr:\n" + stderr_text());
    }
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      // End of file means that the child has closed its output; waiting reaps it and gives it time
      // to finish writing the error text used below.
      wait_exit(5s);
      throw std::runtime_error("reelwright ended before serving; stdout:\n" + out +
                               "\nstderr:\n" + stderr_text());
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Kills without asking, so a test that needs an orderly end calls quit() first. After quit(),
// wait_exit() or kill_hard() has reaped the child pid_ is -1 and no signal is sent, which matters
// because the system may reuse the number.
App::~App() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait_pid(pid_, 10s);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

HttpResponse App::get(const std::string& target, RequestSpec extra) {
  extra.method = "GET";
  extra.target = target;
  return request(port_, extra);
}

// Fetched on first use and then kept for the life of the object, so later posts cost no extra
// request.
std::string App::token() {
  if (token_.empty()) token_ = get("/api/state").json().at("token").get<std::string>();
  return token_;
}

HttpResponse App::post(const std::string& target, const Json& body, RequestSpec extra) {
  RequestSpec spec;
  spec.method = "POST";
  spec.target = target;
  spec.body = body.dump();
  spec.headers = {{"Content-Type", "application/json"}, {"X-ReelWright-Token", token()}};
  // Appended after the defaults so that request() lets them win: {"X-ReelWright-Token",
  // std::nullopt} sends a post without the token. Only the headers and body of `extra` are used,
  // and its body replaces the JSON text, which allows malformed input.
  for (auto& h : extra.headers) spec.headers.push_back(h);
  if (extra.body) spec.body = extra.body;
  return request(port_, spec);
}

// The answer to the post is not checked; what counts is that the process ends. A child that
// outlasts the timeout is killed before the throw, so none is left running.
int App::quit(std::chrono::milliseconds timeout) {
  post("/api/quit");
  auto status = wait_exit(timeout);
  if (!status) {
    kill_hard();
    throw std::runtime_error("reelwright did not quit in time");
  }
  return *status;
}

// Clearing pid_ once the child is reaped keeps later calls from touching a reused id. A second
// call therefore returns nullopt, as a timeout does.
std::optional<int> App::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto status = wait_pid(pid_, timeout);
  if (status) pid_ = -1;
  return status;
}

void App::kill_hard() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait_pid(pid_, 10s);
  pid_ = -1;
}

reelwright::db::Connection App::open_db() const {
  return reelwright::db::Connection::open(options_.workspace / "data" / "catalogue.sqlite3",
                                          reelwright::register_sql_functions);
}

std::string App::stderr_text() const { return read_file(err_file_); }

}  // namespace rwtest
