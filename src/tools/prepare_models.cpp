// Stand-alone model preparation: starts the workspace's model server (Ollama, or the
// built-in lite runtime that setup chose) and pulls its two models, printing progress
// lines. A server this command started is stopped when it ends.
#include <exception>
#include <iostream>

#include "reelwright/scan/local_ai.hpp"
#include "reelwright/base/paths.hpp"
#include "reelwright/scan/prepare_models.hpp"

namespace rw = reelwright;

int main() {
  try {
    rw::paths::set(rw::paths::resolve(rw::paths::current_environment()));
    auto place = rw::prepare_models::Place::current();
    auto server = rw::prepare_models::ensure_server(place);
    const auto pair = rw::local_ai::models_of(place.runtime);
    rw::prepare_models::pull(pair.vision);
    rw::prepare_models::pull(pair.embed);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}
