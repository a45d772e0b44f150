// Full inventory of a generated tree: files registered per second, first on a new catalogue
// and again with every clip unchanged, against a bare walk of the same tree with find(1).
//
//   inventory_bench [--files N] [--folders N] [--keep DIR]
//
// Prints the times and the ratios to the walk.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "reelwright/catalog.hpp"
#include "reelwright/storage/media.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double inventory(reelwright::Catalogue& catalogue, const fs::path& root) {
  auto start = Clock::now();
  catalogue.start_scan(root.string(), 100, nullptr, true, false);
  while (catalogue.scan_worker_alive()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double took = seconds_since(start);
  auto job = catalogue.job_snapshot();
  if (job.value("state", "") != "review") {
    std::fprintf(stderr, "inventory ended %s: %s\n", job.value("state", "").c_str(),
                 job.value("message", "").c_str());
    std::exit(1);
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100000, folders = 1000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--folders") == 0) folders = std::atoi(argv[i + 1]);
  }
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / ("rw-inventory-bench-" + std::to_string(rd()));
  fs::path root = dir / "tree";
  for (int f = 0; f < folders; ++f) fs::create_directories(root / ("Day " + std::to_string(f / 10)) / ("Card " + std::to_string(f)));
  for (int i = 0; i < files; ++i) {
    int f = i % folders;
    std::ofstream(root / ("Day " + std::to_string(f / 10)) / ("Card " + std::to_string(f)) /
                  ("C" + std::to_string(i) + ".MP4"))
        << "x";
  }

  auto start = Clock::now();
  std::string listing = reelwright::media::run({"/usr/bin/find", root.string(), "-type", "f"});
  double walk = seconds_since(start);

  double first, second;
  {
    reelwright::Catalogue catalogue(dir / "data");
    first = inventory(catalogue, root);
    catalogue.end_scan();
    second = inventory(catalogue, root);
  }
  std::printf("tree: %d files in %d folders\n", files, folders);
  std::printf("find walk:              %8.3f s\n", walk);
  std::printf("first inventory:        %8.3f s  %9.0f files/s  %6.1fx the walk\n", first, files / first,
              first / walk);
  std::printf("unchanged inventory:    %8.3f s  %9.0f files/s  %6.1fx the walk\n", second, files / second,
              second / walk);
  fs::remove_all(dir);
  return 0;
}
