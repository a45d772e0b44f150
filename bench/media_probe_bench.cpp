// Probe overhead: `probe` (tool run, JSON parse, record) against calling ffprobe directly on
// the same files in the same run. Rounds alternate so that caches favour neither side.
#include <cstdio>

#include "media_bench_util.hpp"
#include "reelwright/storage/media.hpp"

int main(int argc, char** argv) {
  int clips = argc > 1 ? std::atoi(argv[1]) : 40;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // Must come before the clips and any probe, since it creates the folder they live in and sets
  // the library's paths. Clips are removed with it at the end of `main`.
  bench::Workspace ws;
  std::vector<bench::fs::path> files;
  for (int i = 0; i < clips; ++i) {
    files.push_back(ws.root() / ("clip" + std::to_string(i) + ".mp4"));
    bench::make_clip(files.back(), "testsrc2=size=640x360:rate=25:duration=2");
  }
  std::vector<double> direct, through_probe;
  for (int round = 0; round < rounds; ++round) {
    // One sample is the time for all files together, not for one clip, and both sides must keep it
    // so for the ratio to hold. The tool is started through the workspace's link in `bin()`.
    direct.push_back(bench::seconds_of([&] {
      for (const auto& f : files) {
        auto r = reelwright::platform::run_process({(ws.bin() / "ffprobe").string(), "-v", "error", "-show_format",
                                                    "-show_streams", "-of", "json", f.string()},
                                                   std::chrono::seconds(90));
        if (!r.succeeded()) return;
      }
    }));
    through_probe.push_back(bench::seconds_of([&] {
      for (const auto& f : files) reelwright::media::probe(f);
    }));
  }
  // Both medians need at least one round, because `median` indexes into its list.
  double d = bench::median(direct), p = bench::median(through_probe);
  std::printf("probe overhead: %d clips, median of %d rounds\n", clips, rounds);
  // Turns seconds per round into milliseconds per clip: 2.0 s over 40 clips gives 2.0 * 1000 / 40
  // = 50 ms. The clip count must not be zero.
  std::printf("  ffprobe directly: %.2f ms per clip\n", d * 1000 / clips);
  std::printf("  probe():          %.2f ms per clip\n", p * 1000 / clips);
  std::printf("  ratio probe/direct: %.3f (target <= 1.05)\n", p / d);
}
