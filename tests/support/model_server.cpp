#include "support/model_server.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "reelwright/base/http_client.hpp"
#include "reelwright/scan/local_ai.hpp"

namespace reelwright::testing {

namespace {

// Gives an empty string while the file does not exist, so the constructor can poll the log before
// anything has been written.
std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::filesystem::path ModelServer::program_folder() {
  return std::filesystem::path(REELWRIGHT_TEST_SOURCE_DIR) / "models" / "lite";
}

ModelServer::ModelServer(const Options& options) {
  auto folder = program_folder();
  if (!std::filesystem::exists(folder / "node_modules"))
    throw std::runtime_error("The lite model runtime is not installed: run scripts/bootstrap");
  // The process id separates test programs running side by side, and the object's address
  // separates instances within one program.
  log_ = std::filesystem::temp_directory_path() /
         ("reelwright-model-server-" + std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".log");
  // Process ids are reused, so an old log of the same name could still hold a "listening on" line
  // and yield the port of a server long gone. It has to be removed before the start.
  std::filesystem::remove(log_);
  // Port 0 avoids clashes between parallel test programs; the real number is known only from the
  // log.
  std::vector<std::string> argv = {"node", (folder / "server.js").string(), "--host", "127.0.0.1", "--port", "0"};
  argv.insert(argv.end(), STAND_IN_ARGUMENTS.begin(), STAND_IN_ARGUMENTS.end());
  argv.insert(argv.end(), options.extra_arguments.begin(), options.extra_arguments.end());
  platform::ProcessOptions process_options;
  process_options.environment = options.environment;
  process_ = platform::ChildProcess::start(argv, process_options, {log_, log_});

  // The stand-in prints its address once it accepts connections.
  const std::regex listening(R"(listening on [0-9.]+:([0-9]+))");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    std::string text = read_all(log_);
    if (std::regex_search(text, m, listening)) {
      port_ = std::stoi(m[1]);
      return;
    }
    // A child that has exited will never print its address, so this ends the wait early and passes
    // on what it logged.
    if (!process_.running()) throw std::runtime_error("The model-server stand-in exited: " + text);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("The model-server stand-in did not start: " + read_all(log_));
}

ModelServer::~ModelServer() {
  process_.terminate(std::chrono::seconds(2));
  std::error_code ec;
  std::filesystem::remove(log_, ec);
}

namespace {

// The shared stand-in, or the end of the test program with the reason: fixtures build on it
// in SetUp, and a half-built fixture would otherwise crash in its TearDown.
ModelServer& started_or_exit() {
  // The local static counts as initialised only when its constructor returns, so a failed start
  // arrives in the handler below as an exception.
  try {
    static ModelServer server;  // ended by its destructor when the test program exits
    return server;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "The model-server stand-in cannot start: %s\n", e.what());
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers and need not flush streams, hence the fflush
    // before it.
    std::_Exit(1);
  }
}

}  // namespace

ModelServer& ModelServer::shared() {
  static ModelServer& server = started_or_exit();
  // A static initialiser runs once, so the port is set on the first call only. A test that points
  // local_ai elsewhere has to set it back itself, since calling shared() again does not.
  static const bool pointed = [] {
    local_ai::set_port(server.port());
    return true;
  }();
  (void)pointed;
  return server;
}

std::string ModelServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

Json ModelServer::control(const std::string& method, const std::string& path, const Json& body) {
  http::Request req;
  req.method = method;
  req.url = url() + path;
  req.headers = {"Content-Type: application/json"};
  req.total_timeout = std::chrono::seconds(10);
  // A null body is sent as an empty JSON object, and a body passed with another method is ignored.
  if (method == "POST") req.body = body.is_null() ? "{}" : body.dump();
  auto res = http::perform(req);
  if (res.status != 200) throw std::runtime_error("stand-in control " + path + " answered " + std::to_string(res.status));
  return Json::parse(res.body);
}

void ModelServer::reset() { control("POST", "/control/reset"); }
void ModelServer::fault(const Json& f) { control("POST", "/control/fault", f); }
void ModelServer::set_models(const std::vector<std::string>& names) {
  control("POST", "/control/models", Json{{"models", names}});
}
Json ModelServer::requests() { return control("GET", "/control/requests"); }

void ModelServer::stop() {
  try {
    control("POST", "/control/stop");
  } catch (const std::exception&) {
  }
  process_.wait(std::chrono::seconds(10));
  process_.terminate(std::chrono::seconds(1));
}

std::string base64(const std::string& bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters: 4 bytes need 4 * ((4 + 2) / 3) =
  // 8. EVP_EncodeBlock also writes a closing zero byte, which falls on the string's own terminator
  // and is not part of the count it returns.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace reelwright::testing
