// Stand-alone setup: installs the FFmpeg tools and the model runtime (Ollama when it can be
// had, else the built-in lite models) into the workspace, both at once, printing progress
// lines.
#include <cstdio>
#include <exception>
#include <future>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "reelwright/base/paths.hpp"
#include "reelwright/scan/setup_runtime.hpp"

namespace rw = reelwright;

int main() {
  try {
    rw::paths::set(rw::paths::resolve(rw::paths::current_environment()));
    const auto& folders = rw::paths::folders();
    std::filesystem::create_directories(folders.runtime);
    std::ostringstream free;
    free << std::fixed << std::setprecision(1)
         << static_cast<double>(rw::setup_runtime::free_bytes(folders.workspace)) / (1ull << 30);
    std::cout << "Free workspace space: " << free.str() << " GiB" << std::endl;
    auto tools = std::async(std::launch::async, [] { rw::setup_runtime::ffmpeg(); });
    auto server = std::async(std::launch::async, [] {
      if (rw::setup_runtime::ollama_available()) rw::setup_runtime::ollama();
      else rw::setup_runtime::lite();
    });
    std::exception_ptr first;
    for (auto* task : {&tools, &server}) {
      try {
        task->get();
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}
