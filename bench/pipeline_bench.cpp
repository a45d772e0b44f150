// Where a scan's time goes: content hashing against sha256sum on the same files, and the
// scheduler's own share of the wall time for a scan of many short generated clips against the
// model-server stand-in (instant, or answering after a fixed delay).
//
//   pipeline_bench [--clips N] [--hash-mib M] [--delay-ms D] [--modes background,balanced]
//
// Needs ffmpeg and ffprobe; the scan rows need the lite model runtime (models/lite with
// node_modules) as the stand-in and are skipped, saying why, without it.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <fstream>
#include <thread>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "footage.hpp"
#include "model_server.hpp"
#include "platform/process.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/base/clock.hpp"
#include "reelwright/library/duplicates.hpp"
#include "reelwright/scan/local_ai.hpp"
#include "reelwright/storage/media.hpp"

namespace {

namespace fs = std::filesystem;
using namespace reelwright;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void hashing(int mib) {
  testing::TempFolder dir;
  std::vector<fs::path> files;
  std::string block(1048576, '\0');
  for (int f = 0; f < 4; ++f) {
    fs::path file = dir.path() / ("clip" + std::to_string(f) + ".mov");
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < mib / 4; ++i) {
      for (std::size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j + f);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    files.push_back(file);
  }
  for (const auto& f : files) content_hash(f, true);  // warm the page cache for both sides

  auto start = Clock::now();
  for (const auto& f : files) content_hash(f, true);
  double ours = seconds_since(start);
  std::vector<std::string> argv = {"sha256sum"};
  for (const auto& f : files) argv.push_back(f.string());
  start = Clock::now();
  platform::run_process(argv, std::chrono::minutes(5));
  double theirs = seconds_since(start);
  start = Clock::now();
  for (int r = 0; r < 100; ++r)
    for (const auto& f : files) content_hash(f, false);
  double sampled = seconds_since(start) / (100.0 * files.size());
  std::printf("full hash      %6d MiB  content_hash %7.1f MiB/s  sha256sum %7.1f MiB/s  ratio %.3f\n", mib,
              mib / ours, mib / theirs, ours / theirs);
  std::printf("sampled hash   %6.3f ms per file of %d MiB (3 MiB read)\n", sampled * 1000, mib / 4);
}

// One sample scan of `clips` distinct short clips; prints rates and the scheduler's share.
// The stand-in without its object detector, so that its answers take next to no time.
// Null, with the reason printed once, when the stand-in cannot start (no model runtime).
testing::ModelServer* stand_in() {
  static std::unique_ptr<testing::ModelServer> server = [] {
    try {
      auto started = std::make_unique<testing::ModelServer>(testing::ModelServer::Options{{"--no-detect"}, {}});
      local_ai::set_port(started->port());
      return started;
    } catch (const std::exception& e) {
      std::printf("scan rows skipped: %s\n", e.what());
      return std::unique_ptr<testing::ModelServer>();
    }
  }();
  return server.get();
}

// The floor: what the scan's tools cost alone on the same files at the same parallelism, one
// ffprobe and one ffmpeg run for the five stills per clip, with no catalogue and no scheduler
// around them.
double raw_tools(const std::vector<fs::path>& files, int parallel, const fs::path& out) {
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next++) < files.size();) {
      const std::string input = files[i].string();
      auto probed = platform::run_process({media::ffprobe_path().string(), "-v", "error", "-show_format", "-show_streams", "-of", "json",
                                           input},
                                          std::chrono::minutes(1));
      Json metadata = Json::parse(probed.out, nullptr, false);
      double duration = 0;
      if (metadata.is_object() && metadata.contains("format"))
        duration = std::atof(metadata["format"].value("duration", "0").c_str());
      const auto times = media::frame_times(duration);
      std::vector<std::string> args = {media::ffmpeg_path().string(), "-hide_banner", "-loglevel", "error",
                                       "-nostdin", "-y"};
      for (double t : times) args.insert(args.end(), {"-threads", "2", "-ss", std::to_string(t), "-i", input});
      for (std::size_t k = 0; k < times.size(); ++k)
        args.insert(args.end(), {"-map", std::to_string(k) + ":v:0", "-frames:v", "1", "-an", "-sn",
                                 (out / (std::to_string(i) + "-frame-" + std::to_string(k) + ".jpg")).string()});
      platform::run_process(args, std::chrono::minutes(1));
    }
  };
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < std::max(1, parallel); ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  return seconds_since(start);
}

void scan(int clips, const std::string& mode, int delay_ms) {
  testing::ModelServer* server = stand_in();
  if (!server) return;
  testing::MediaWorkspace ws;
  server->reset();
  if (delay_ms > 0) server->fault({{"path", "*"}, {"kind", "delay"}, {"delay_ms", delay_ms}});
  Catalogue catalogue(ws.data());
  fs::path root = ws.root() / "footage";
  Json ids = Json::array();
  std::vector<fs::path> files;
  {
    auto db = catalogue.connect();
    for (int i = 0; i < clips; ++i) {
      fs::path file = root / ("card" + std::to_string(i % 20)) / ("clip" + std::to_string(i) + ".mp4");
      fs::create_directories(file.parent_path());
      fs::copy_file(testing::footage(testing::Footage::H264Mp4), file);
      std::ofstream(file, std::ios::app | std::ios::binary) << std::string(i + 1, '\0');
      auto [key, facts] = media::fingerprint(file);
      std::string relative = fs::relative(file, root).string();
      db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, "
             "fingerprint, source_key, updated) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
             key.substr(0, 20), file.string(), root.string(), relative, file.filename().string(),
             file.parent_path().filename().string(), static_cast<std::int64_t>(facts.size), facts.modified_ns,
             key, key);
      ids.push_back(key.substr(0, 20));
      files.push_back(file);
    }
  }
  catalogue.set_performance_mode(mode);
  {
    std::lock_guard guard(catalogue.lock);
    catalogue.job = {{"state", "running"}, {"root", root.string()}, {"index", 0}, {"full", false},
                     {"stage", "analysis"}, {"started", now_seconds()}, {"total", clips}, {"ids", ids}};
  }
  auto start = Clock::now();
  catalogue._process();
  double wall = seconds_since(start);
  Json report = catalogue.performance_report();
  const Json& perf = report["performance"];
  double in_tasks = 0;
  for (const auto& [phase, seconds] : perf["stage_seconds"].items()) in_tasks += seconds.get<double>();
  int capacity = perf["read_workers"].get<int>() > 1
                     ? 2 * perf["read_workers"].get<int>() + perf["ai_workers"].get<int>()
                     : 1;
  // With one task at a time every second outside a task is the scheduler's own.
  double outside = capacity == 1 ? (wall - in_tasks) / wall : 0;
  std::printf("%-10s delay %4d ms  %5d clips  %7.2f s  %7.2f clips/s  done %s", mode.c_str(), delay_ms, clips,
              wall, clips / wall, perf["outcomes"].dump().c_str());
  if (capacity == 1) std::printf("  scheduler share %.2f %%", outside * 100);
  std::printf("\n");
  fs::path stills = ws.root() / "raw-stills";
  fs::create_directories(stills);
  double floor = raw_tools(files, perf["read_workers"].get<int>(), stills);
  std::printf("%-10s raw ffprobe + ffmpeg, %d at a time  %7.2f s  scan %.3fx the floor  overhead %.1f %% of the "
              "scan's wall time\n",
              mode.c_str(), perf["read_workers"].get<int>(), floor, wall / floor, 100 * (wall - floor) / wall);
  if (const char* keep = std::getenv("PIPELINE_BENCH_REPORT")) {
    std::ofstream(keep) << report.dump(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int clips = 200, mib = 256, delay = 0;
  std::vector<std::string> modes = {"background", "balanced"};
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--clips") == 0) clips = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--hash-mib") == 0) mib = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--delay-ms") == 0) delay = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--modes") == 0) {
      modes.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string m; std::getline(list, m, ',');) modes.push_back(m);
    }
  }
  hashing(mib);
  for (const auto& mode : modes) scan(clips, mode, delay);
}
