// Five stills per clip: one tool process for all five (the batch) against one process per
// still, on the same clips, into fresh cache folders each time.
#include <cstdio>

#include "media_bench_util.hpp"
#include "reelwright/storage/media.hpp"

int main(int argc, char** argv) {
  int clips = argc > 1 ? std::atoi(argv[1]) : 6;
  std::string size = argc > 2 ? argv[2] : "1920x1080";
  bench::Workspace ws;
  std::vector<std::pair<bench::fs::path, reelwright::Json>> inputs;
  for (int i = 0; i < clips; ++i) {
    auto file = ws.root() / ("clip" + std::to_string(i) + ".mp4");
    bench::make_clip(file, "testsrc2=size=" + size + ":rate=25:duration=12");
    inputs.emplace_back(file, reelwright::media::probe(file));
  }
  std::vector<double> batch, single;
  int n = 0;
  for (const auto& [file, metadata] : inputs) {
    auto cache_a = ws.root() / "cache" / ("a" + std::to_string(n));
    auto cache_b = ws.root() / "cache" / ("b" + std::to_string(n++));
    // Alternate which method goes first so the file cache favours neither.
    if (n % 2) {
      batch.push_back(bench::seconds_of([&] { reelwright::media::extract_frames(file, cache_a, metadata); }));
      single.push_back(bench::seconds_of([&] { reelwright::media::extract_frames(file, cache_b, metadata, reelwright::media::Seconds(90), false); }));
    } else {
      single.push_back(bench::seconds_of([&] { reelwright::media::extract_frames(file, cache_b, metadata, reelwright::media::Seconds(90), false); }));
      batch.push_back(bench::seconds_of([&] { reelwright::media::extract_frames(file, cache_a, metadata); }));
    }
  }
  double b = bench::median(batch), s = bench::median(single);
  std::printf("five stills per %s 12 s H.264 clip, median of %d clips\n", size.c_str(), clips);
  std::printf("  one process (batch):  %.0f ms\n", b * 1000);
  std::printf("  five processes:       %.0f ms\n", s * 1000);
  std::printf("  ratio batch/single:   %.2f\n", b / s);
}
