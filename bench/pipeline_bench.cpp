// Where a scan's time goes: content hashing against sha256sum on the same files, and the
// pipeline's overhead: a sample scan of many short generated clips against its floor, the same
// ffprobe and ffmpeg runs alone at the scan's read parallelism. The model answers at once from
// a loopback server in this program (instant), or is the tests' stand-in with scripted answers
// or its small real models, optionally answering after a fixed delay.
//
//   pipeline_bench [--clips N[,N...]] [--runs R] [--modes background,balanced]
//                  [--model instant|scripted|lite] [--delay-ms D (stand-in only)]
//                  [--hash-mib M (0: no hash rows)]
//
// Prints each scan with its floor, then per mode and size the medians of the paired runs as
// the ratio scan / floor and the overhead as a share of the scan's wall time. Needs ffmpeg and
// ffprobe; the stand-in rows need the lite model runtime (models/lite with node_modules) and
// are skipped, saying why, without it.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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

#include "floor_server.hpp"
#include "footage.hpp"
#include "model_server.hpp"
#include "platform/process.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/base/clock.hpp"
#include "reelwright/library/duplicates.hpp"
#include "reelwright/scan/local_ai.hpp"
#include "reelwright/scan/pipeline.hpp"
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

enum class Model { Instant, Scripted, Lite };

// The instant model: a minimal loopback server that reads each request and answers it at once
// with one body that serves as both a description (`response`) and an embedding
// (`embeddings`). What the scan spends above the floor is then its own work and the cost of
// talking HTTP to a model.
int instant_model() {
  static std::unique_ptr<bench::FloorServer> server = [] {
    Json description = {{"title", "Test card"},
                        {"description", "A moving colour test pattern."},
                        {"keywords", {"test pattern", "colour"}},
                        {"shot_type", "ground"},
                        {"media_category", "camera"},
                        {"category_reason", "Filmed test pattern."}};
    Json vector = Json::array();
    for (int i = 0; i < 768; ++i) vector.push_back(std::sin(0.1 * i) / 20);
    Json body = {{"model", "instant"}, {"response", dump_compact(description)}, {"done", true},
                 {"embeddings", Json::array({vector})}};
    return std::make_unique<bench::FloorServer>(dump_compact(body), 4);
  }();
  return server->port();
}

// The stand-in without its object detector: with `Scripted` it answers with a fixed
// description and a digest vector (its own HTTP handling is then most of a call), with `Lite`
// through its small real models. Null, with the reason printed once, when the stand-in cannot
// start (no model runtime).
testing::ModelServer* stand_in() {
  static std::unique_ptr<testing::ModelServer> server = [] {
    try {
      return std::make_unique<testing::ModelServer>(testing::ModelServer::Options{{"--no-detect"}, {}});
    } catch (const std::exception& e) {
      std::printf("stand-in model rows skipped: %s\n", e.what());
      return std::unique_ptr<testing::ModelServer>();
    }
  }();
  return server.get();
}

// Points the scan at the chosen model; false when it is not there.
bool prepare_model(Model model, int delay_ms) {
  if (model == Model::Instant) {
    local_ai::set_port(instant_model());
    return true;
  }
  testing::ModelServer* server = stand_in();
  if (!server) return false;
  local_ai::set_port(server->port());
  server->reset();
  if (delay_ms > 0) server->fault({{"path", "*"}, {"kind", "delay"}, {"delay_ms", delay_ms}});
  if (model == Model::Lite) return true;
  server->fault({{"path", "/api/generate"},
                 {"kind", "response"},
                 {"response",
                  {{"title", "Test card"},
                   {"description", "A moving colour test pattern."},
                   {"keywords", {"test pattern", "colour"}},
                   {"shot_type", "ground"},
                   {"media_category", "camera"}}}});
  server->fault({{"path", "/api/embed"}, {"kind", "hash_embedding"}});
  return true;
}

// The floor: the scan's own tool runs alone on the same files at the same parallelism, with
// the same arguments (the probe, and one ffmpeg run for the five stills of a short H.264
// clip), and no catalogue, scheduler or model around them.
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
      for (std::size_t k = 0; k < times.size(); ++k) {
        args.insert(args.end(), {"-map", std::to_string(k) + ":0", "-frames:v", "1", "-an", "-sn"});
        for (const auto& a : media::jpeg_output_args()) args.push_back(a);
        args.insert(args.end(), {"-threads", "1", "-update", "1",
                                 (out / (std::to_string(i) + "-frame-" + std::to_string(k) + ".jpg")).string()});
      }
      platform::run_process(args, std::chrono::minutes(1));
    }
  };
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < std::max(1, parallel); ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  return seconds_since(start);
}

// Processor seconds of this process and of its finished children.
double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    total += usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

struct Pair {
  double scan = 0, floor = 0;          // wall seconds
  double scan_cpu = 0, floor_cpu = 0;  // processor seconds, the tools' included
  double ratio() const { return scan / floor; }
};

// One sample scan of `clips` distinct short clips in a fresh catalogue and the floor on the
// same files, the floor first when `floor_first`; prints both and returns them.
Pair scan(int clips, const std::string& mode, bool floor_first) {
  testing::MediaWorkspace ws;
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
  const int readers = pipeline_limits(mode, std::thread::hardware_concurrency(), local_ai::gpu_memory_mb(), false).readers;
  fs::path stills = ws.root() / "raw-stills";
  fs::create_directories(stills);
  Pair pair;
  auto floor = [&] {
    double cpu = cpu_seconds();
    pair.floor = raw_tools(files, readers, stills);
    pair.floor_cpu = cpu_seconds() - cpu;
  };
  if (floor_first) floor();
  double cpu = cpu_seconds();
  auto start = Clock::now();
  catalogue._process();
  pair.scan = seconds_since(start);
  pair.scan_cpu = cpu_seconds() - cpu;
  if (!floor_first) floor();
  Json report = catalogue.performance_report();
  const Json& perf = report["performance"];
  std::printf("%-10s %5d clips  scan %7.2f s (%6.2f clips/s, done %s, %5.1f ms processor a clip)  floor %7.2f s "
              "(%d at a time, %5.1f ms processor a clip)  ratio %.3f  overhead %5.1f %%\n",
              mode.c_str(), clips, pair.scan, clips / pair.scan, perf["outcomes"].dump().c_str(),
              1000 * pair.scan_cpu / clips, pair.floor, readers, 1000 * pair.floor_cpu / clips, pair.ratio(),
              100 * (pair.scan - pair.floor) / pair.scan);
  std::fflush(stdout);
  if (const char* keep = std::getenv("PIPELINE_BENCH_REPORT")) std::ofstream(keep) << report.dump(2);
  return pair;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::vector<std::string> list(const char* text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int mib = 256, delay = 0, runs = 1;
  Model model = Model::Instant;
  std::vector<int> sizes = {200};
  std::vector<std::string> modes = {"background", "balanced"};
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--clips") == 0) {
      sizes.clear();
      for (const auto& n : list(argv[i + 1])) sizes.push_back(std::atoi(n.c_str()));
    }
    if (std::strcmp(argv[i], "--hash-mib") == 0) mib = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--delay-ms") == 0) delay = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--model") == 0)
      model = std::strcmp(argv[i + 1], "lite") == 0       ? Model::Lite
              : std::strcmp(argv[i + 1], "scripted") == 0 ? Model::Scripted
                                                          : Model::Instant;
    if (std::strcmp(argv[i], "--modes") == 0) modes = list(argv[i + 1]);
  }
  if (mib > 0) hashing(mib);
  if (model != Model::Instant && delay > 0) {
    std::printf("--delay-ms needs the stand-in (--model scripted or lite)\n");
    return 2;
  }
  if (!prepare_model(model, delay)) return 0;
  const char* names[] = {"instant (answers at once from a loopback server in this program)",
                         "the stand-in with scripted answers", "the stand-in's small real models"};
  std::printf("model: %s%s\n", names[static_cast<int>(model)],
              delay > 0 ? (", answering after " + std::to_string(delay) + " ms").c_str() : "");
  struct Row {
    std::string mode;
    int clips;
    std::vector<double> scans, floors, ratios, cpu;
  };
  std::vector<Row> rows;
  for (int clips : sizes)
    for (const auto& mode : modes) rows.push_back({mode, clips, {}, {}, {}, {}});
  // Runs interleave the rows, so that a change in the machine's load touches every row alike,
  // and every other run times the floor first.
  for (int run = 0; run < runs; ++run)
    for (auto& row : rows) {
      Pair pair = scan(row.clips, row.mode, run % 2 == 1);
      row.scans.push_back(pair.scan);
      row.floors.push_back(pair.floor);
      row.ratios.push_back(pair.ratio());
      row.cpu.push_back(pair.scan_cpu / pair.floor_cpu);
    }
  std::printf("\nmedians of %d paired run%s (ratio = scan / floor; overhead = the share of the scan's wall "
              "time above the floor; processor = the scan's processor time, its tools' included, / the floor's)\n",
              runs, runs == 1 ? "" : "s");
  for (const auto& row : rows) {
    double ratio = median(row.ratios);
    std::printf("%-10s %5d clips  scan %7.2f s  floor %7.2f s  ratio %.3f  overhead %5.1f %%  processor %.3f\n",
                row.mode.c_str(), row.clips, median(row.scans), median(row.floors), ratio, 100 * (1 - 1 / ratio),
                median(row.cpu));
  }
}
