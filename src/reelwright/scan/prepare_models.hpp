#pragma once
// Starts the private model server on its loopback port, with its own profile folder and
// model store inside the workspace, and pulls models through it with progress.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/process.hpp"
#include "reelwright/base/json.hpp"
#include "reelwright/scan/local_ai.hpp"

namespace reelwright::prepare_models {

// Called with (model, event) for every event of the server's pull stream.
using Progress = std::function<void(const std::string& model, const Json& event)>;

struct Place {
  std::filesystem::path data;        // workspace/data: ollama-profile, models, ollama.log
  std::filesystem::path executable;  // the Ollama program
  local_ai::Runtime runtime = local_ai::Runtime::Ollama;
  // The lite runtime: Node.js and its program; it logs to data/lite-models.log.
  std::filesystem::path node = {};
  std::filesystem::path lite_program = {};
  // The workspace's installed runtime (Ollama when none is installed yet).
  static Place current();
};

// The environment the model server is started with (besides the program's own).
std::vector<platform::EnvironmentChange> server_environment(const Place& place);

// The started model server, or null when one was already answering. The server runs in
// its own process group with its output appended to data/ollama.log; the caller keeps the
// process and ends it (with everything it started) at quit. Throws RuntimeFailure "Local
// model server did not start. See data/ollama.log" when it does not answer in time.
// The started server is recorded in data/ollama.pid (pid, start time, program) and dies
// with the program; a recorded server that is still running at the next call is ended first.
// The lite runtime is one per program: it listens on the port REELWRIGHT_MODEL_PORT names
// (reused when something answers there), else on a free port, which local_ai is pointed
// at, so two instances never share one; its failure names data/lite-models.log.
std::unique_ptr<platform::ChildProcess> ensure_server(const Place& place = Place::current());

// Ends the server recorded in data/ollama.pid (for this workspace's program) when that very
// process still runs (same pid and start time), and removes the record.
void end_orphaned_server(const Place& place = Place::current());
// Removes the record once the started server has been ended.
void forget_server(const Place& place = Place::current());

// Fetches one model through the running server. Throws RuntimeFailure with the stream's
// error text, or OsError when the connection fails.
void pull(const std::string& model, const Progress& progress = nullptr);

// The progress line printed for a pull event, or nothing when it would repeat the last one
// for the same model's percentage tens. `last_tens` holds that state between events.
std::optional<std::string> progress_line(const std::string& model, const Json& event, int& last_tens);

}  // namespace reelwright::prepare_models
