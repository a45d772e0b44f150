// Costs of the storage registry's per-file work: comparison keys (every path comparison),
// identity probes against the cached mount table, and registering a scan batch of files.
//
//   storage_bench [--files N]
//
// Prints the time per operation.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "reelwright/catalog.hpp"
#include "reelwright/storage/storage.hpp"
#include "reelwright/storage/storage_identity.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Runs body(0) to body(count - 1) once each with no warm-up, so the cost of a slow first call is
// spread over the average. For example, 0.04 s for 20,000 calls prints as 2.000 us/op.
template <class F>
void measure(const char* what, int count, F&& body) {
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) body(i);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-40s %9d ops  %10.3f us/op\n", what, count, seconds * 1e6 / count);
}

}  // namespace

int main(int argc, char** argv) {
  int files = 20000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);

  // Built before any timing, so the path_key figures leave out the string work. Index 41 gives
  // "/media/card/DCIM/Day 1/./C41.MP4"; the "." and ".." segments keep the inputs from being
  // plain, already tidy paths.
  std::vector<std::string> posix, windows;
  for (int i = 0; i < files; ++i) {
    posix.push_back("/media/card/DCIM/Day " + std::to_string(i % 40) + "/./C" + std::to_string(i) +
                    ".MP4");
    windows.push_back("E:\\Footage\\Day " + std::to_string(i % 40) + "\\..\\A" + std::to_string(i) +
                      ".MXF");
  }
  // Collects the size of every result so that the compiler cannot drop the measured calls as
  // unused; the exit status reads it at the end.
  std::size_t sink = 0;
  measure("path_key (POSIX)", files,
          [&](int i) { sink += reelwright::storage::path_key(posix[i]).size(); });
  measure("path_key (Windows)", files,
          [&](int i) { sink += reelwright::storage::path_key(windows[i]).size(); });
  // The path is put together inside the timed body, so this figure includes that concatenation.
  // Path and root differ in case (NAS and nas).
  measure("relative (share)", files, [&](int i) {
    sink += reelwright::storage::relative("\\\\NAS\\Media\\Clips\\A" + std::to_string(i),
                                          "\\\\nas\\media\\")
                .size();
  });

  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / ("rw-storage-bench-" + std::to_string(rd()));
  fs::create_directories(dir / "data");
  // A fixed 2,000 calls on one directory, whatever --files says.
  measure("identify (cached mount table)", 2000,
          [&](int) { sink += reelwright::storage_identity::identify(dir).mount.size(); });
  measure("bounded_identify", 2000,
          [&](int) { sink += reelwright::storage_identity::bounded_identify(dir).mount.size(); });

  {
    // The inner scope ends the connection and then the catalogue before their directory is
    // removed.
    reelwright::Catalogue catalogue(dir / "data");
    auto db = catalogue.connect();
    db.begin_immediate();
    for (int i = 0; i < files; ++i)
      db.run(
          "INSERT INTO clips(id, path, root, relative_path, filename, location, size, "
          "modified_ns, fingerprint, updated) VALUES(?, ?, '/media/card/DCIM', '', '', '', 1, "
          "1, '', 0)",
          std::to_string(i), posix[i]);
    // Looked up once and passed to each call, so the per-file figure does not include it.
    std::string source = catalogue.registration_source(db, "/media/card/DCIM");
    measure("register_storage_file (one transaction)", files, [&](int i) {
      catalogue.register_storage_file(db, std::to_string(i), posix[i], "/media/card/DCIM", source);
    });
  }
  fs::remove_all(dir);
  return sink == 0;
}
