// The polled views and the preview file answers on an in-process server over loopback:
//   - GET /api/state and /api/activity on a catalogue of N clips (default 100,000):
//     median and 95th percentile latency, one request at a time, and right after one change;
//   - GET /api/filters the same way;
//   - a 200 MB preview: whole-file throughput and 1,000 random 64 KiB ranges, against
//     `cat` of the same file through a pipe as the floor;
//   - start-up: the catalogue opened again and its first state view.
//
//   views_bench [--clips N] [--requests R]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/server.hpp"
#include "loopback.hpp"
#include "platform/process.hpp"
#include "reelwright/store/filters.hpp"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using reelwright::Json;

using bench::fetch;
using bench::latency;
using bench::ms_since;

// Writes the clips table alone, through one prepared statement in one transaction; a transaction
// per row would make a large fill far slower.
void fill_catalogue(reelwright::Catalogue& catalogue, int clips) {
  auto db = catalogue.connect();
  db.begin_immediate();
  auto insert = db.prepare(
      "INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
      "status, ai, favourite, seconds, updated) VALUES(?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, 1)");
  // Picked by i % 6, so half the clips are ready and a sixth each are sampled, pending and error.
  // Names cycle by 5, so every status meets every name within 30 clips.
  const char* statuses[] = {"ready", "ready", "ready", "sampled", "pending", "error"};
  const char* names[] = {"A001C003_230714.MP4", "DJI_0042.MP4", "IMG_1234.JPG", "Final cut v2.mov", "GX010203.MP4"};
  for (int i = 0; i < clips; ++i) {
    // Twenty hex digits and the terminating null; clip 26 becomes "0000000000000000001a". Code
    // further down relies on this form to address clips 0 and 1.
    char id[21];
    std::snprintf(id, sizeof id, "%020x", i);
    // Clip 401 lands at /footage/disk2/shoot-1/day2/401-DJI_0042.MP4. The index in front of the
    // file name keeps the paths unique although the five names repeat.
    std::string location = "shoot-" + std::to_string(i % 400);
    std::string root = "/footage/disk" + std::to_string(i % 7);
    std::string filename = std::to_string(i) + "-" + names[i % 5];
    std::string relative = location + "/day" + std::to_string(i % 3) + "/" + filename;
    // A statement that has been stepped must be reset before SQLite accepts new bindings.
    insert.reset();
    // Values follow the order of the placeholders. Size and fingerprint differ for each clip, and
    // every eleventh clip, from clip 0, is a favourite.
    insert.bind_all(std::string(id), root + "/" + relative, root, relative, filename, location,
                    static_cast<std::int64_t>(1'000'000 + i), std::string(id) + "0000", statuses[i % 6],
                    R"({"title":"Harbour at dawn","description":"Boats leave the harbour.","keywords":["boat"]})",
                    i % 11 == 0 ? 1 : 0, 3.5);
    while (insert.step()) {
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each result as it is ready, even when the output goes to a file or pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int clips = 100000;
  int requests = 200;
  // Options are read in pairs; a last option without a value is ignored, and so is an unknown
  // pair.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--clips") == 0) clips = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::atoi(argv[i + 1]);
  }
  fs::path dir = fs::temp_directory_path() / ("rw-views-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "web");
  {
    // This scope must close the server and the catalogue before the start-up measurements open the
    // same directory again.
    reelwright::Catalogue catalogue(dir / "data");
    auto fill_start = Clock::now();
    fill_catalogue(catalogue, clips);
    std::printf("catalogue of %d clips filled in %.1f s\n", clips, ms_since(fill_start) / 1000);
    reelwright::app::Server server(catalogue, 0, dir / "web", dir);
    // Serving needs its own thread, because this one sends the requests and waits for the answers.
    std::thread serving([&] { server.serve(); });

    {
      // The parts of the state answer, without HTTP.
      auto time_of = [&](const char* name, auto&& call) {
        // One untimed call first, so whatever the call keeps for later is already there and the
        // samples show the repeated cost.
        call();
        std::vector<double> times;
        for (int i = 0; i < 20; ++i) {
          auto start = Clock::now();
          call();
          times.push_back(ms_since(start));
        }
        std::sort(times.begin(), times.end());
        // With 20 sorted samples, index 10 is the upper of the two middle values.
        std::printf("  %-22s median %8.2f ms\n", name, times[10]);
      };
      time_of("catalogue.state()", [&] { catalogue.state(); });
      // Each sample includes connect(). The queries need the catalogue's own connection, as
      // is_photo and suggest_category are not SQLite built-ins.
      for (const char* sql : {"SELECT COUNT(*) FROM clips WHERE archived=0",
                              "SELECT status, COUNT(*) FROM clips WHERE archived=0 GROUP BY 1",
                              "SELECT is_photo(path), COUNT(*) FROM clips WHERE archived=0 GROUP BY 1",
                              "SELECT suggest_category(path), COUNT(*) FROM clips WHERE archived=0 GROUP BY 1",
                              "SELECT location, COUNT(*) FROM clips WHERE archived=0 GROUP BY 1 ORDER BY 1",
                              "SELECT DISTINCT root FROM clips WHERE archived=0 ORDER BY root"})
        time_of(sql, [&] { catalogue.connect().query(sql); });
      time_of("catalogue.clip_figures()", [&] { catalogue.clip_figures(); });
      // Both columns flip on each run, so every update really changes the row of clip 1; with
      // fewer than two clips it would match nothing.
      const char* change = "UPDATE clips SET favourite=1-favourite, camera_override=CASE WHEN camera_override='' "
                           "THEN 'B cam' ELSE '' END WHERE id='00000000000000000001'";
      // The update is inside the timed call, so its cost is part of the figure.
      time_of("clip figures after a change", [&] {
        catalogue.connect().run(change);
        catalogue.clip_figures();
      });
      const std::vector<std::string> facets = {reelwright::filters::CATEGORY_SQL, reelwright::filters::CAMERA_SQL,
                                               reelwright::filters::CODEC_SQL, reelwright::filters::RESOLUTION_SQL,
                                               reelwright::filters::FPS_SQL};
      // Also times the update and both connect() calls. The two change measurements make 21 flips
      // each, 42 together, which leaves clip 1 as it was filled.
      time_of("filter values after a change", [&] {
        catalogue.connect().run(change);
        auto db = catalogue.connect();
        catalogue.facet_values.values(db, facets);
      });
      time_of("catalogue.folder_summaries()", [&] { catalogue.folder_summaries(); });
      time_of("catalogue.performance()", [&] { catalogue.performance(); });
      time_of("catalogue.shoots()", [&] { catalogue.shoots(); });
      time_of("catalogue.luts()", [&] { catalogue.lut_downloads(); });
      time_of("catalogue.activity()", [&] { catalogue.activity(); });
      time_of("server.ai_health()", [&] { server.ai_health(); });
      time_of("catalogue.revision()", [&] { catalogue.revision(); });
      time_of("catalogue.lists()", [&] { catalogue.lists(); });
      time_of("catalogue.history()", [&] { catalogue.history(); });
      time_of("catalogue.cache_stats()", [&] { catalogue.cache_stats(); });
    }
    latency("/api/state", server.port(), "/api/state", requests);
    // Five times as many requests as for the state view, 1,000 by default.
    latency("/api/activity", server.port(), "/api/activity", requests * 5);
    // The answer right after one clip row changed, as while a scan adds clips.
    auto after_change = [&](const char* target, const char* change) {
      // The clock starts after the update here, so only the request is measured, unlike in the
      // in-process change figures above.
      std::vector<double> times;
      for (int i = 0; i < 10; ++i) {
        catalogue.connect().run(change);
        auto start = Clock::now();
        fetch(server.port(), target);
        times.push_back(ms_since(start));
      }
      std::sort(times.begin(), times.end());
      // Of ten sorted samples, index 5 is the upper middle one and index 9 the slowest, so the p95
      // shown is the maximum.
      std::printf("%-14s %6d requests  median %8.2f ms  p95 %8.2f ms  (one clip changed before each)\n", target,
                  10, times[5], times[9]);
    };
    after_change("/api/state", "UPDATE clips SET favourite=1-favourite WHERE id='00000000000000000001'");
    latency("/api/filters", server.port(), "/api/filters", requests);
    after_change("/api/filters", "UPDATE clips SET camera_override=CASE WHEN camera_override='' THEN 'B cam' "
                                 "ELSE '' END WHERE id='00000000000000000001'");

    // A 200 MB preview of the first clip, with real (not sparse) content.
    fs::path preview = dir / "data" / "cache" / "000000000000000000000000" / "preview.mp4";
    // The folder name is the fingerprint that fill_catalogue gave clip 0, its id of 20 zeros plus
    // "0000". The URL below carries the id alone, so a change to either format must be made in
    // both places.
    fs::create_directories(preview.parent_path());
    constexpr std::size_t SIZE = 200u * 1000 * 1000;
    {
      // The stream's scope closes the file, and so flushes it, before the first request reads it.
      std::ofstream out(preview, std::ios::binary);
      std::string block(1 << 20, '\0');
      // A fixed seed gives the same content on every run.
      std::mt19937 random(7);
      for (auto& c : block) c = static_cast<char>(random());
      // The last write is cut to size: 190 full blocks make 199,229,440 bytes, and the remaining
      // 770,560 come from part of a block.
      for (std::size_t written = 0; written < SIZE; written += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), SIZE - written)));
    }
    std::string target = "/media/00000000000000000000/preview.mp4";
    fetch(server.port(), target);  // page cache warm for both sides
    for (int round = 0; round < 3; ++round) {
      auto start = Clock::now();
      std::size_t got = fetch(server.port(), target);
      double ms = ms_since(start);
      auto cat_start = Clock::now();
      // The time for cat includes starting the process; its output goes to /dev/null.
      auto cat = reelwright::platform::ChildProcess::start({"cat", preview.string()}, {},
                                                           {.stdout_file = fs::path("/dev/null")});
      cat.wait(std::chrono::seconds(60));
      double cat_ms = ms_since(cat_start);
      // Bytes / 1000 / ms equals MB/s: 200,000,000 bytes in 100 ms print as 2000. The rate uses
      // SIZE, while the byte count printed is what the fetch returned.
      std::printf("whole preview  %zu bytes  %8.1f ms  %7.0f MB/s   cat %8.1f ms  %7.0f MB/s\n", got, ms,
                  SIZE / 1e3 / ms, cat_ms, SIZE / 1e3 / cat_ms);
    }
    std::mt19937_64 random(11);
    constexpr std::size_t PIECE = 64 * 1024;
    std::vector<double> times;
    auto ranges_start = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      // The modulo keeps the whole piece inside the file. Range ends are inclusive, hence the - 1
      // below: start 0 asks for bytes 0-65535, exactly 64 KiB.
      std::size_t start = random() % (SIZE - PIECE);
      auto one = Clock::now();
      fetch(server.port(), target,
            "Range: bytes=" + std::to_string(start) + "-" + std::to_string(start + PIECE - 1) + "\r\n");
      times.push_back(ms_since(one));
    }
    double total_ms = ms_since(ranges_start);
    std::sort(times.begin(), times.end());
    // The pieces add up to 65.536 MB, so a total of 100 ms prints as 655 MB/s.
    std::printf("1000 ranges of 64 KiB  %8.1f ms total  median %.3f ms  p95 %.3f ms  %7.0f MB/s\n", total_ms,
                times[500], times[950], 1000 * PIECE / 1e3 / total_ms);

    // shutdown() comes first because join() waits for serve() to return, and a thread still
    // joinable when destroyed would end the program.
    server.shutdown();
    serving.join();
    server.drain(std::chrono::seconds(5));
  }
  // Start-up on the filled catalogue: opening it, the first clip figures and the first state
  // view. The first opening also registers and keys the rows the fill wrote bare; the second
  // is every later start.
  for (const char* which : {"first", "later"}) {
    // All three figures count from this one start: opened at 300 ms and clip figures at 450 ms
    // means the figures took 150 ms. The catalogue closes at the end of each round, so the second
    // round opens it afresh.
    auto start = Clock::now();
    reelwright::Catalogue catalogue(dir / "data");
    double opened = ms_since(start);
    catalogue.clip_figures();
    double figures = ms_since(start);
    catalogue.state();
    std::printf("start-up (%s)  opened %8.2f ms, clip figures at %8.2f ms, first state view at %8.2f ms\n",
                which, opened, figures, ms_since(start));
  }
  fs::remove_all(dir);
}
