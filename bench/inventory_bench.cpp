// Full inventory of a generated tree: files registered per second, first on a new catalogue
// and again with every clip unchanged, against a bare walk of the same tree with find(1).
//
//   inventory_bench [--files N[,N...]] [--per-folder N] [--rescans N] [--existing N]
//
// By default trees of 10,000, 30,000 and 100,000 files, 100 to a folder; prints each
// inventory's rate as a share of the walk's, so growth with the catalogue is visible.
// --rescans runs the unchanged inventory that many times and prints the median (default 1;
// 0 runs the first inventory alone, as a profiler wants it).
// --existing N: the catalogue holds N files of another card before the first inventory, laid
// out as the measured tree is (the same folders and names, as a second card from the same
// camera has them), so growth with the catalogue shows.
// --during N: instead, a first inventory of N files while the state answer is asked for every
// 50 ms (its times: median, 99th percentile, longest) and, once half the files are listed,
// Pause is asked for (its time to answer and until the inventory has stopped).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "app/server_state.hpp"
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

// A tree of `files` files in `folders` folders under `dir`/tree.
fs::path make_tree(const fs::path& dir, int files, int folders) {
  fs::path root = dir / "tree";
  for (int f = 0; f < folders; ++f) fs::create_directories(root / ("Day " + std::to_string(f / 10)) / ("Card " + std::to_string(f)));
  for (int i = 0; i < files; ++i) {
    int f = i % folders;
    std::ofstream(root / ("Day " + std::to_string(f / 10)) / ("Card " + std::to_string(f)) /
                  ("C" + std::to_string(i) + ".MP4"))
        << "x";
  }
  return root;
}

fs::path new_dir() {
  std::random_device rd;
  return fs::temp_directory_path() / ("rw-inventory-bench-" + std::to_string(rd()));
}

// One tree of `files` files in `folders` folders: the bare walk, then a first and an unchanged
// inventory in a new catalogue, each printed as its rate and as a share of the walk's rate.
void run(int files, int folders, int rescans, int existing, int per_folder) {
  fs::path dir = new_dir();
  fs::path root = make_tree(dir, files, folders);
  fs::path before = existing ? make_tree(dir / "before", existing, std::max(1, existing / per_folder)) : fs::path();

  auto start = Clock::now();
  std::string listing = reelwright::media::run({"/usr/bin/find", root.string(), "-type", "f"});
  double walk = seconds_since(start);

  double first, second;
  {
    reelwright::Catalogue catalogue(dir / "data");
    if (existing) {
      inventory(catalogue, before);
      catalogue.end_scan();
    }
    first = inventory(catalogue, root);
    std::vector<double> again;
    for (int i = 0; i < rescans; ++i) {
      catalogue.end_scan();
      again.push_back(inventory(catalogue, root));
    }
    std::sort(again.begin(), again.end());
    second = again.empty() ? 0 : again[again.size() / 2];
  }
  std::printf("%d files in %d folders", files, folders);
  if (existing) std::printf(", into a catalogue of %d files laid out the same way", existing);
  std::printf("\n");
  std::printf("  find walk            %8.3f s  %9.0f files/s  (floor)\n", walk, files / walk);
  std::printf("  first inventory      %8.3f s  %9.0f files/s  %6.2f %% of the walk's rate\n", first, files / first,
              100 * walk / first);
  if (rescans > 0)
    std::printf("  unchanged inventory  %8.3f s  %9.0f files/s  %6.2f %% of the walk's rate%s\n", second,
                files / second, 100 * walk / second, rescans > 1 ? "  (median)" : "");
  std::fflush(stdout);
  fs::remove_all(dir);
}

double ms_since(Clock::time_point start) { return 1000 * seconds_since(start); }

// The state answer and Pause while a first inventory of `files` files writes its batches.
void during(int files, int folders) {
  fs::path dir = new_dir();
  fs::path root = make_tree(dir, files, folders);
  {
    reelwright::Catalogue catalogue(dir / "data");
    reelwright::app::StateAnswer answer(catalogue);
    reelwright::app::ServerFields fields{[] { return reelwright::Json::object(); },
                                         [](const reelwright::Json& kept) { return kept.empty(); }};
    answer.answer(fields);
    std::vector<double> state_ms;
    double pause_ms = -1, stop_ms = -1;
    auto start = Clock::now();
    catalogue.start_scan(root.string(), 100, nullptr, true, false);
    while (catalogue.scan_worker_alive()) {
      auto asked = Clock::now();
      answer.answer(fields);
      state_ms.push_back(ms_since(asked));
      if (pause_ms < 0 && catalogue.job_snapshot().value("discovered", 0) >= files / 2) {
        auto paused = Clock::now();
        catalogue.pause();
        pause_ms = ms_since(paused);
        while (catalogue.scan_worker_alive()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop_ms = ms_since(paused);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::sort(state_ms.begin(), state_ms.end());
    auto at = [&](double q) { return state_ms.empty() ? 0.0 : state_ms[static_cast<std::size_t>(q * (state_ms.size() - 1))]; };
    std::printf("first inventory of %d files, %.1f s until paused at %s files\n", files, seconds_since(start) - stop_ms / 1000,
                catalogue.job_snapshot().value("discovered", reelwright::Json(0)).dump().c_str());
    std::printf("  state answer every 50 ms  %4zu answers  median %7.1f ms  p99 %7.1f ms  longest %7.1f ms\n",
                state_ms.size(), at(0.5), at(0.99), state_ms.empty() ? 0.0 : state_ms.back());
    std::printf("  pause                     answered in %7.1f ms  inventory stopped after %7.1f ms\n", pause_ms,
                stop_ms);
    std::fflush(stdout);
  }
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {10000, 30000, 100000};
  int per_folder = 100, rescans = 1, during_files = 0, existing = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--files") == 0) {
      sizes.clear();
      for (const char* p = argv[i + 1]; *p;) {
        sizes.push_back(std::atoi(p));
        p = std::strchr(p, ',');
        if (!p) break;
        ++p;
      }
    }
    if (std::strcmp(argv[i], "--per-folder") == 0) per_folder = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--rescans") == 0) rescans = std::max(0, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--existing") == 0) existing = std::max(0, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--during") == 0) during_files = std::max(1, std::atoi(argv[i + 1]));
  }
  if (during_files) {
    during(during_files, std::max(1, during_files / per_folder));
    return 0;
  }
  for (int files : sizes) run(files, std::max(1, files / per_folder), rescans, existing, per_folder);
  return 0;
}
