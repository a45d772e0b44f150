// Source browsing on a large catalogue, over loopback HTTP against an in-process server:
// N clips (default 100,000) registered on one drive across F folders (default 5,000, in
// 50 top-level shoots of 100 days), then the p50 and p95 of
//   - GET /api/sources (the source list with its figures),
//   - the first page of the source (its top-level folders),
//   - the first page of a deep folder,
// and the folder summaries of the state view, cold and warm.
//
//   source_browse_bench [--clips N] [--folders F] [--requests R]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/server.hpp"
#include "loopback.hpp"

namespace {

namespace fs = std::filesystem;
using bench::Clock;

using bench::latency;
using bench::ms_since;

void fill(reelwright::Catalogue& catalogue, int clips, int folders) {
  auto db = catalogue.connect();
  db.begin_immediate();
  db.run("INSERT INTO storage_sources(id, name, identity, mount, kind, status, first_seen) "
         "VALUES('disk', 'Archive', 'vol:disk', '/media/archive/', 'drive', 'online', 1)");
  db.run("INSERT INTO storage_roots(root, source_id) VALUES('/media/archive', 'disk')");
  auto clip = db.prepare("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, "
                         "fingerprint, status, ai, frame_times, updated) VALUES(?, ?, '/media/archive', ?, ?, ?, ?, 1, "
                         "?, 'ready', ?, '[1,2,3,4,5]', 1)");
  auto file = db.prepare("INSERT INTO storage_files(clip_id, source_id, relative_path, parent) VALUES(?, 'disk', ?, ?)");
  const int shoots = std::max(1, folders / 100);
  for (int i = 0; i < clips; ++i) {
    char id[21];
    std::snprintf(id, sizeof id, "%020x", i);
    int folder = i % folders;
    std::string parent = "Shoot " + std::to_string(folder % shoots) + "/Day " + std::to_string(folder / shoots) + "/CLIPS";
    std::string filename = "C" + std::to_string(i) + ".MP4";
    std::string relative = parent + "/" + filename;
    clip.reset();
    clip.bind_all(std::string(id), "/media/archive/" + relative, relative, filename,
                  "Shoot " + std::to_string(folder % shoots), static_cast<std::int64_t>(1'000'000 + i),
                  std::string(id) + "0000", std::string(R"({"title":"Harbour at dawn"})"));
    while (clip.step()) {
    }
    file.reset();
    file.bind_all(std::string(id), relative, parent);
    while (file.step()) {
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int clips = 100000, folders = 5000, requests = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--clips") == 0) clips = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--folders") == 0) folders = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::atoi(argv[i + 1]);
  }
  fs::path dir = fs::temp_directory_path() / ("rw-source-browse-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "web");
  {
    reelwright::Catalogue catalogue(dir / "data");
    auto start = Clock::now();
    fill(catalogue, clips, folders);
    std::printf("%d clips in %d folders filled in %.1f s\n", clips, folders, ms_since(start) / 1000);
    reelwright::app::Server server(catalogue, 0, dir / "web", dir);
    std::thread serving([&] { server.serve(); });

    latency("/api/sources", server.port(), "/api/sources", requests);
    latency("source, first page", server.port(), "/api/source-folders?source=disk", requests);
    latency("deep folder, first page", server.port(), "/api/source-folders?source=disk&folder=Shoot%207/Day%2042",
            requests);
    latency("shoot folder (100 days)", server.port(), "/api/source-folders?source=disk&folder=Shoot%207", requests);

    start = Clock::now();
    catalogue.drop_folder_summaries();
    auto cold = catalogue.folder_summaries();
    double cold_ms = ms_since(start);
    start = Clock::now();
    catalogue.folder_summaries();
    std::printf("folder summaries: %zu folders, first %.1f ms, unchanged %.2f ms\n", cold.size(), cold_ms,
                ms_since(start));
    server.shutdown();
    serving.join();
    server.drain(std::chrono::seconds(5));
  }
  fs::remove_all(dir);
}
