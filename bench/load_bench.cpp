// The program under load, through the real binary over real sockets:
//   - GET /api/state and GET /api/clips on a small catalogue (6 clips) at 1, 8 and 32
//     clients, each as a share of the floor: a minimal Beast server answering the same
//     body over the same loopback client, measured in turn with the program;
//   - a sample scan of N short clips against the instant model-server stand-in, once alone
//     and once while 32 clients browse, search, poll state and activity, fetch stills and
//     change stars. Prints the scan time ratio, each route's p50/p99 and the errors.
//
//   load_bench [--clips 300] [--clients 32] [--seconds 2] [--rates-only]
//
// Needs ffmpeg, ffprobe and the stand-in (tests/support/model-server with node_modules).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clip_rows.hpp"
#include "floor_server.hpp"
#include "footage.hpp"
#include "harness.hpp"
#include "loopback.hpp"
#include "model_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using reelwright::Json;
using rwtest::App;

struct Samples {
  std::mutex lock;
  std::map<std::string, std::vector<double>> ms;  // route -> latencies
  std::map<std::string, int> errors;              // route -> failed answers
  std::vector<std::string> first_errors;
};

// Copies of one short clip, padded so that no two are the same file.
fs::path make_footage(const fs::path& root, int clips) {
  for (int i = 0; i < clips; ++i) {
    fs::path file = root / ("card" + std::to_string(i % 10)) / ("clip" + std::to_string(i) + ".mp4");
    fs::create_directories(file.parent_path());
    fs::copy_file(reelwright::testing::footage(reelwright::testing::Footage::H264Mp4), file);
    std::ofstream(file, std::ios::app | std::ios::binary) << std::string(static_cast<std::size_t>(i + 1), '\0');
  }
  return root;
}

std::unique_ptr<App> start(const fs::path& workspace) {
  fs::path bin = workspace / "runtime" / "ffmpeg" / "bin";
  fs::create_directories(bin);
  for (const char* tool : {"ffmpeg", "ffprobe"})
    if (!fs::exists(bin / tool)) fs::create_symlink(reelwright::testing::MediaWorkspace::system_tool(tool), bin / tool);
  rwtest::AppOptions options;
  options.workspace = workspace;
  options.env = {{"REELWRIGHT_MODEL_PORT", std::to_string(reelwright::testing::ModelServer::shared().port())}};
  return std::make_unique<App>(options);
}

// Starts a sample scan of `root` and waits for it to complete; returns its wall time.
double scan(App& app, const fs::path& root, int clips) {
  auto started = Clock::now();
  auto answer = app.post("/api/scan", {{"root", root.string()}, {"limit", clips}});
  if (answer.status != 200) {
    std::fprintf(stderr, "scan refused: %s\n", answer.body.c_str());
    std::exit(1);
  }
  while (true) {
    Json job = app.get("/api/activity").json()["job"];
    std::string state = job.value("state", "");
    if (state == "complete" || state == "failed" || state == "paused") {
      if (state != "complete") std::fprintf(stderr, "scan ended %s: %s\n", state.c_str(), job.dump().c_str());
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::chrono::duration<double>(Clock::now() - started).count();
}

void client(App& app, int number, std::atomic<bool>& stop, Samples& samples) {
  std::mt19937 random(static_cast<unsigned>(number));
  const char* words[] = {"beach", "clip", "card3", "sunset", "street"};
  std::vector<std::string> ids;
  auto record = [&](const std::string& route, const rwtest::HttpResponse& r, double ms, bool ok) {
    std::lock_guard guard(samples.lock);
    samples.ms[route].push_back(ms);
    if (!ok) {
      ++samples.errors[route];
      if (samples.first_errors.size() < 10)
        samples.first_errors.push_back(route + " " + std::to_string(r.status) + " " + r.body.substr(0, 200));
    }
  };
  auto timed = [&](const std::string& route, auto&& call, auto&& fine) {
    auto started = Clock::now();
    rwtest::HttpResponse r = call();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    record(route, r, ms, fine(r));
    return r;
  };
  auto ok200 = [](const rwtest::HttpResponse& r) { return r.status == 200; };
  while (!stop) {
    switch (random() % 6) {
      case 0: {
        auto r = timed("GET /api/clips", [&] { return app.get("/api/clips?page_size=60"); }, ok200);
        if (r.status == 200)
          for (const auto& clip : r.json().value("clips", Json::array()))
            if (clip.contains("id") && ids.size() < 200) ids.push_back(clip["id"].get<std::string>());
        break;
      }
      case 1:
        timed("GET /api/clips?q=", [&] { return app.get(std::string("/api/clips?q=") + words[random() % 5]); }, ok200);
        break;
      case 2:
        timed("GET /api/state", [&] { return app.get("/api/state"); }, ok200);
        break;
      case 3:
        timed("GET /api/activity", [&] { return app.get("/api/activity"); }, ok200);
        break;
      case 4:
        if (!ids.empty()) {
          std::string id = ids[random() % ids.size()];
          // A clip still being analysed has no stills yet: 404 is its normal answer.
          timed("GET /media/<id>/frame-2.jpg", [&] { return app.get("/media/" + id + "/frame-2.jpg"); },
                [](const rwtest::HttpResponse& r) { return r.status == 200 || r.status == 404; });
        }
        break;
      case 5:
        if (!ids.empty()) {
          std::string id = ids[random() % ids.size()];
          timed("POST /api/clips/<id>/favourite",
                [&] { return app.post("/api/clips/" + id + "/favourite", {{"value", random() % 2 == 0}}); }, ok200);
        }
        break;
    }
  }
}

using bench::percentile;

// Answers per second of GET `target` from `clients` threads for `seconds`, each request on
// a fresh loopback connection; `failed` counts answers other than 200.
double rate(int port, const std::string& target, int clients, double seconds, long& failed) {
  const std::string request = bench::get_request(port, target);
  std::atomic<long> answers{0}, failures{0};
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        if (bench::round_trip(port, request, false).status != 200) ++failures;
        ++answers;
      }
    });
  for (auto& t : threads) t.join();
  failed += failures;
  return static_cast<double>(answers) / std::chrono::duration<double>(Clock::now() - started).count();
}

// The answer rates of the polled views against the floor, in turns of the same length.
void rates(const fs::path& workspace, int clips, double seconds) {
  auto app = start(workspace);
  {
    auto db = app->open_db();
    for (int i = 1; i <= clips; ++i)
      rwtest::insert_clip(db, {.id = rwtest::clip_id(i), .relative_path = "day" + std::to_string(i % 3) + "/c" +
                                                                           std::to_string(i) + ".mp4"});
  }
  long failed = 0;
  for (const char* target : {"/api/state", "/api/clips"}) {
    bench::Answer answer = bench::get(app->port(), target);
    bench::FloorServer floor(answer.body());
    for (int clients : {1, 8, 32}) {
      double program = rate(app->port(), target, clients, seconds, failed);
      double minimal = rate(floor.port(), target, clients, seconds, failed);
      std::printf("GET %-11s %2d clients  %7.0f req/s  floor %7.0f req/s  %5.1f %% of the floor  (%zu bytes)\n",
                  target, clients, program, minimal, 100 * program / minimal, answer.bytes);
    }
  }
  std::printf("failed answers: %ld\n", failed);
  app->quit();
}

}  // namespace

int main(int argc, char** argv) {
  int clips = 300, clients = 32;
  double seconds = 2;
  bool rates_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rates-only") == 0) rates_only = true;
    if (i + 1 >= argc) continue;
    if (std::strcmp(argv[i], "--clips") == 0) clips = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  {
    rwtest::TempDir dir("rw-load-rates");
    rates(dir / "workspace", 6, seconds);
  }
  if (rates_only) return 0;
  auto& model = reelwright::testing::ModelServer::shared();
  model.reset();
  rwtest::TempDir dir("rw-load-bench");
  fs::path root = make_footage(dir / "footage", clips);

  double alone = 0;
  {
    auto app = start(dir / "alone");
    alone = scan(*app, root, clips);
    app->quit();
  }
  Samples samples;
  double loaded = 0;
  {
    auto app = start(dir / "loaded");
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) threads.emplace_back([&, i] { client(*app, i, stop, samples); });
    loaded = scan(*app, root, clips);
    stop = true;
    for (auto& t : threads) t.join();
    app->quit();
  }
  std::printf("scan of %d clips: alone %.2f s, with %d clients %.2f s, ratio %.2f\n", clips, alone, clients, loaded,
              loaded / alone);
  int errors = 0;
  for (const auto& [route, values] : samples.ms) {
    int failed = samples.errors[route];
    errors += failed;
    std::printf("  %-32s %6zu requests  p50 %7.1f ms  p99 %7.1f ms  errors %d\n", route.c_str(), values.size(),
                percentile(values, 0.5), percentile(values, 0.99), failed);
  }
  std::printf("errors: %d\n", errors);
  for (const auto& e : samples.first_errors) std::printf("  %s\n", e.c_str());
  return 0;
}
