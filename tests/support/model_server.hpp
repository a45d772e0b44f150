#pragma once
// The lite model runtime (models/lite, a Node program with real small models) run as a
// stand-in for Ollama: a child process on a free loopback port that lists the Ollama model
// names, lets any model be "pulled", and has its control endpoints for injecting faults. Starting it loads the models (about a second), so a test program shares
// one instance: `ModelServer::shared()`, and tests call `reset()` before they use it.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "reelwright/base/json.hpp"

namespace reelwright::testing {

// The arguments that turn the lite runtime into the test stand-in.
inline const std::vector<std::string> STAND_IN_ARGUMENTS = {"--controls", "--pull-any", "--models",
                                                            "gemma3:4b,embeddinggemma:latest"};

class ModelServer {
 public:
  struct Options {
    std::vector<std::string> extra_arguments;  // e.g. {"--models", ""} or {"--no-detect"}
    std::vector<platform::EnvironmentChange> environment;
  };

  explicit ModelServer(const Options& options);
  ModelServer() : ModelServer(Options{}) {}
  ~ModelServer();

  // One instance for the whole test program, started on first use; local_ai is pointed at
  // it. Never stopped by tests.
  static ModelServer& shared();

  int port() const { return port_; }
  std::string url() const;

  // Clears faults and the request log and restores the default model list.
  void reset();
  // Adds a fault; see server.js for the kinds. `path` "*" matches every endpoint.
  void fault(const Json& fault);
  void set_models(const std::vector<std::string>& names);
  // The requests received since the last reset (images replaced by their SHA-256).
  Json requests();
  // Asks the stand-in to exit and waits for it.
  void stop();

  // The folder of the lite runtime's program.
  static std::filesystem::path program_folder();

 private:
  Json control(const std::string& method, const std::string& path, const Json& body = nullptr);
  platform::ChildProcess process_;
  std::filesystem::path log_;
  int port_ = 0;
};

// Standard Base64, for raw bytes in control requests.
std::string base64(const std::string& bytes);

}  // namespace reelwright::testing
