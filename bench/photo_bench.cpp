// Photos per second through the photo pipeline against the same ExifTool command run alone on
// the same files, and the ExifTool result cache on a second pass.
//
//   photo_bench [--photos N]
//
// The pipeline run is a photo scan (the scheduler, ExifTool read, frame decode, probe,
// description and embedding) against the instant model-server stand-in, so the figures show
// the program's own cost around ExifTool. Needs ffmpeg, ffprobe, exiftool and the stand-in
// (tests/support/model-server with node_modules).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "footage.hpp"
#include "model_server.hpp"
#include "platform/process.hpp"
#include "reelwright/base/clock.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/scan/local_ai.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/storage/exif_reader.hpp"

namespace {

namespace fs = std::filesystem;
using namespace reelwright;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void run(const std::vector<std::string>& argv) {
  auto r = platform::run_process(argv, std::chrono::seconds(60));
  if (!r.succeeded()) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int photos = 40;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--photos") == 0) photos = std::atoi(argv[i + 1]);

  testing::MediaWorkspace ws;
  static testing::ModelServer server(testing::ModelServer::Options{{"--no-detect"}, {}});
  local_ai::set_port(server.port());
  auto exe = exif_reader::executable();
  if (!exe) {
    std::fprintf(stderr, "exiftool not found\n");
    return 1;
  }

  // Distinct 1600x1200 JPEGs with the tags a camera writes.
  fs::path root = ws.root() / "photos";
  fs::create_directories(root);
  fs::path base = ws.root() / "base.jpg";
  run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1600x1200", "-frames:v", "1", "-update",
       "1", base.string()});
  run({"exiftool", "-q", "-overwrite_original", "-Make=SONY", "-Model=ILCE-7M4", "-SerialNumber=5012345",
       "-DateTimeOriginal=2024:05:01 10:20:30", "-ExposureTime=1/250", "-FNumber=4.0", "-ISO=200",
       "-LensModel=FE 24-70mm F2.8 GM II", "-ExifImageWidth=7008", "-ExifImageHeight=4672", base.string()});
  std::vector<fs::path> files;
  for (int i = 0; i < photos; ++i) {
    files.push_back(root / ("DSC0" + std::to_string(1000 + i) + ".JPG"));
    fs::copy_file(base, files.back());
    std::ofstream(files.back(), std::ios::app | std::ios::binary) << std::string(i + 1, '\0');
  }

  // ExifTool alone, one run per file, as the reader starts it.
  for (int i = 0; i < 3; ++i) run(exif_reader::command(*exe, files[i]));  // warm caches
  auto start = Clock::now();
  for (const auto& f : files) run(exif_reader::command(*exe, f));
  double alone = seconds_since(start);

  // The photo pipeline: one photo scan of every file.
  Catalogue catalogue(ws.data());
  Json ids = Json::array();
  {
    auto db = catalogue.connect();
    for (const auto& file : files) {
      auto [key, facts] = media::fingerprint(file);
      db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, "
             "fingerprint, source_key, updated) VALUES(?, ?, ?, ?, ?, 'photos', ?, ?, ?, ?, 1)",
             key.substr(0, 20), file.string(), root.string(), file.filename().string(), file.filename().string(),
             static_cast<std::int64_t>(facts.size), facts.modified_ns, key, key);
      ids.push_back(key.substr(0, 20));
    }
  }
  exif_reader::_clear_cache();
  {
    std::lock_guard guard(catalogue.lock);
    catalogue.job = {{"state", "running"}, {"root", root.string()}, {"index", 0}, {"full", false},
                     {"stage", "analysis"}, {"started", now_seconds()}, {"total", photos}, {"ids", ids}};
  }
  start = Clock::now();
  catalogue._process();
  double pipeline = seconds_since(start);
  long ready = catalogue.connect().scalar("SELECT count(*) FROM clips WHERE status='ready'").integer();

  // Second pass: every read is a cache hit (no ExifTool process).
  std::size_t cached_before = exif_reader::_cache_size();
  start = Clock::now();
  int hits = 0;
  for (const auto& f : files) {
    auto t = Clock::now();
    auto r = exif_reader::read(f);
    if (r.state == "read" && seconds_since(t) < 0.02) ++hits;
  }
  double second = seconds_since(start);

  std::printf("photos                 %d (1600x1200 JPEG, camera tags), ready after the scan: %ld\n", photos, ready);
  std::printf("exiftool alone         %7.2f photos/s  (%.1f ms per photo)\n", photos / alone, 1000 * alone / photos);
  std::printf("photo pipeline         %7.2f photos/s  (%.1f ms per photo, balanced, instant model stand-in)\n",
              photos / pipeline, 1000 * pipeline / photos);
  std::printf("ratio pipeline/alone   %7.2f  (time per photo)\n", pipeline / alone);
  std::printf("second pass            %d of %d reads from the cache (%zu cached), %.3f ms per read\n", hits, photos,
              cached_before, 1000 * second / photos);
  return 0;
}
