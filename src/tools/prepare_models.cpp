// Stand-alone model preparation: starts the private model server and pulls the two models,
// printing progress lines. A server this command started is stopped when it ends.
#include <exception>
#include <iostream>

#include "reelwright/scan/local_ai.hpp"
#include "reelwright/base/paths.hpp"
#include "reelwright/scan/prepare_models.hpp"

namespace rw = reelwright;

int main() {
  try {
    rw::paths::set(rw::paths::resolve(rw::paths::current_environment()));
    auto server = rw::prepare_models::ensure_server();
    rw::prepare_models::pull(rw::local_ai::VISION_MODEL);
    rw::prepare_models::pull(rw::local_ai::EMBED_MODEL);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}
