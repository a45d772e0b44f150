// The kept state answer in process: what one GET /api/state costs on the catalogue's side
// while nothing changed (no socket, no server fields), and each thing it reads.
//
//   state_bench [--calls N]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "app/server_state.hpp"
#include "reelwright/catalog.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Microseconds per call of `call`, over `calls` calls.
double per_call(int calls, const std::function<void()>& call) {
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) call();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 20000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::max(1, std::atoi(argv[i + 1]));
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / ("rw-state-bench-" + std::to_string(rd()));
  {
    reelwright::Catalogue catalogue(dir / "data");
    reelwright::app::StateAnswer answer(catalogue);
    reelwright::app::ServerFields fields{[] { return reelwright::Json::object(); },
                                         [](const reelwright::Json& kept) { return kept.empty(); }};
    reelwright::app::CatalogueVersion version(catalogue.db_path);
    answer.answer(fields);
    std::printf("kept state answer          %7.2f us per call\n", per_call(calls, [&] { answer.answer(fields); }));
    std::printf("  catalogue version        %7.2f us\n", per_call(calls, [&] { version.now(); }));
    std::printf("  shipped LUT files        %7.2f us\n", per_call(calls, [&] { catalogue.shipped_lut_files_version(); }));
    std::printf("  preview cache figures    %7.2f us\n", per_call(calls, [&] { catalogue.cache_stats(); }));
    std::printf("  records' count           %7.2f us\n", per_call(calls, [&] { catalogue.lock.changes(); }));
  }
  fs::remove_all(dir);
  return 0;
}
