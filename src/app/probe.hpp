#pragma once
// Talking to an instance that already serves on the port.

#include <optional>
#include <string>

#include "reelwright/base/json.hpp"

namespace reelwright::app {

// GET /api/state of 127.0.0.1:`port` within 3 s. Nothing when no server answers, the request
// times out or the answer is an HTTP error; throws std::runtime_error when the answer is not
// JSON.
std::optional<Json> probe_instance(int port);

// POST /api/quit to the instance with its token, within 5 s. Failures are ignored.
void ask_instance_to_quit(int port, const std::string& token);

}  // namespace reelwright::app
