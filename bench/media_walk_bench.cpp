// The sample walk: `discover` over a generated tree against `find` over the same tree.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "media_bench_util.hpp"
#include "reelwright/storage/media.hpp"

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  bench::Workspace ws;
  auto root = ws.root() / "tree";
  // 100 top folders of 10 subfolders; each leaf holds its share, a fifth of them not video.
  int leaves = 1000, made = 0;
  // The two loops visit 100 * 10 folders, which must equal `leaves`, or the shares computed below
  // no longer add up to `files`.
  for (int top = 0; top < 100; ++top)
    for (int sub = 0; sub < 10; ++sub) {
      auto dir = root / ("Shoot " + std::to_string(top)) / ("Card_" + std::to_string(sub));
      bench::fs::create_directories(dir);
      // The remainder goes one each to the first leaves: 2,503 files give 2 per leaf, and leaves 0
      // to 502 get a third.
      int here = files / leaves + (top * 10 + sub < files % leaves ? 1 : 0);
      for (int i = 0; i < here; ++i, ++made) {
        auto name = (i % 5 == 4 ? "notes" + std::to_string(i) + ".txt" : "C" + std::to_string(10000 + i) + ".MP4");
        // The files are created empty; the name and extension are all that tells a candidate from
        // a note.
        int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
      }
    }
  std::vector<double> walk, find;
  size_t found = 0;
  for (int r = 0; r < rounds; ++r) {
    // `found` is overwritten in each round, so the count printed is that of the last walk.
    walk.push_back(bench::seconds_of([&] { found = reelwright::media::discover(root, {}, 10'000'000).paths.size(); }));
    // This time includes starting the `find` process, while `discover` is called directly in this
    // one.
    find.push_back(bench::seconds_of([&] {
      reelwright::platform::run_process({"find", root.string(), "-type", "f"}, std::chrono::minutes(5));
    }));
  }
  double w = bench::median(walk), f = bench::median(find);
  std::printf("walk over %d files (%zu video candidates), median of %d rounds\n", made, found, rounds);
  std::printf("  discover: %.0f ms, %.0f files/s\n", w * 1000, made / w);
  std::printf("  find:     %.0f ms, %.0f files/s\n", f * 1000, made / f);
  std::printf("  ratio discover/find: %.2f\n", w / f);
}
