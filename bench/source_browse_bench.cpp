// Source browsing on a large catalogue, over loopback HTTP against an in-process server:
// N clips (default 100,000) registered on one drive across F folders (default 5,000, in
// 50 top-level shoots of 100 days), then the p50 and p95 of
//   - GET /api/sources (the source list with its figures),
//   - the first page of the source (its top-level folders),
//   - the first page of a deep folder,
//   - the first page of a shoot folder of 100 days,
// each also with the photo choice, and the folder summaries of the state view, cold and
// warm. The first request of each is timed apart (nothing cached yet). Without --clips it
// runs at 10,000 and at 100,000 clips so that growth is visible. With --answers DIR every
// answer is written there, so that two builds can be compared byte for byte.
//
//   source_browse_bench [--clips N] [--folders F] [--requests R] [--answers DIR]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fstream>

#include "app/server.hpp"
#include "loopback.hpp"

namespace {

namespace fs = std::filesystem;
using bench::Clock;

using bench::ms_since;
using bench::percentile;

// p50 and p95 of `requests` GETs after a first one that is timed apart; the first answer's
// body goes to `answers`/`name` when a folder is given.
void latency(const char* name, int port, const std::string& target, int requests, const fs::path& answers) {
  auto start = Clock::now();
  auto first = bench::get(port, target);
  double first_ms = ms_since(start);
  if (!answers.empty()) {
    std::string file = name;
    for (char& c : file)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    std::ofstream(answers / file) << first.body();
  }
  std::vector<double> times;
  for (int i = 0; i < requests; ++i) {
    start = Clock::now();
    bench::fetch(port, target);
    times.push_back(ms_since(start));
  }
  std::printf("%-34s first %8.2f ms  p50 %8.2f ms  p95 %8.2f ms  answer %zu bytes\n", name, first_ms,
              percentile(times, 0.50), percentile(times, 0.95), first.bytes);
}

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
    // Every seventh file a photo, so that the footage and photo choices differ in every folder.
    std::string filename = (i % 7 == 3 ? "P" : "C") + std::to_string(i) + (i % 7 == 3 ? ".JPG" : ".MP4");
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

void run(const fs::path& dir, int clips, int folders, int requests, const fs::path& answers);

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<int> sizes = {10000, 100000};
  int folders = 5000, requests = 100;
  fs::path answers;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--clips") == 0) sizes = {std::atoi(argv[i + 1])};
    if (std::strcmp(argv[i], "--folders") == 0) folders = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--answers") == 0) answers = argv[i + 1];
  }
  for (int clips : sizes) {
    fs::path dir = fs::temp_directory_path() / ("rw-source-browse-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "web");
    fs::path kept = answers.empty() ? fs::path() : answers / std::to_string(clips);
    if (!kept.empty()) fs::create_directories(kept);
    run(dir, clips, folders, requests, kept);
    fs::remove_all(dir);
  }
}

void run(const fs::path& dir, int clips, int folders, int requests, const fs::path& answers) {
  {
    reelwright::Catalogue catalogue(dir / "data");
    auto start = Clock::now();
    fill(catalogue, clips, folders);
    std::printf("%d clips in %d folders filled in %.1f s\n", clips, folders, ms_since(start) / 1000);
    reelwright::app::Server server(catalogue, 0, dir / "web", dir);
    std::thread serving([&] { server.serve(); });

    struct Target {
      const char* name;
      std::string path;
    };
    const Target targets[] = {
        {"/api/sources", "/api/sources"},
        {"source, first page", "/api/source-folders?source=disk"},
        {"deep folder, first page", "/api/source-folders?source=disk&folder=Shoot%207/Day%2042"},
        {"shoot folder (100 days)", "/api/source-folders?source=disk&folder=Shoot%207"},
    };
    for (const auto& t : targets) latency(t.name, server.port(), t.path, requests, answers);
    for (const auto& t : targets) {
      std::string name = std::string(t.name) + ", photos";
      latency(name.c_str(), server.port(), t.path + (t.path.find('?') == std::string::npos ? "?" : "&") + "media_type=photo",
              requests, answers);
    }

    start = Clock::now();
    catalogue.drop_folder_summaries();
    auto cold = catalogue.folder_summaries();
    double cold_ms = ms_since(start);
    start = Clock::now();
    catalogue.folder_summaries();
    std::printf("folder summaries: %zu folders, first %.1f ms, unchanged %.2f ms\n", cold.size(), cold_ms,
                ms_since(start));
    if (!answers.empty()) std::ofstream(answers / "folder_summaries") << reelwright::dump_compact(cold);
    server.shutdown();
    serving.join();
    server.drain(std::chrono::seconds(5));
  }
  // Opening the catalogue again, then as a catalogue from before the per-folder figures
  // (their tables and triggers gone), which fills them once.
  auto start = Clock::now();
  { reelwright::Catalogue again(dir / "data"); }
  double reopen_ms = ms_since(start);
  {
    auto db = reelwright::db::Connection::open_plain(dir / "data" / "catalogue.sqlite3");
    for (const auto& row : db.query("SELECT name FROM sqlite_master WHERE type='trigger' AND "
                                    "(name LIKE 'folder_figures_%' OR name LIKE 'summary_%')"))
      db.exec_raw("DROP TRIGGER \"" + row[0].text() + "\"");
    for (const char* table : {"folder_members", "folder_figures", "folder_figures_state", "summary_members",
                              "summary_counts", "summary_facets", "summary_figures_state"})
      db.exec_raw(std::string("DROP TABLE IF EXISTS ") + table);
  }
  start = Clock::now();
  { reelwright::Catalogue upgraded(dir / "data"); }
  std::printf("catalogue opened again in %.1f ms; filling the folder figures of an older one %.1f ms\n", reopen_ms,
              ms_since(start));
}
