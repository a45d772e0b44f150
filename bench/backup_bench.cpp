// Library backup of a workspace of N clips (default 10,000) with three real 768×432 JPEG
// stills each, against `zip -r -1` of the same files (the same deflate level), and the
// restore of that backup into a new folder.
//
//   backup_bench [--clips N] [--folder F]   (F: where the workspace is made, default /tmp)

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "reelwright/archives/backups.hpp"
#include "reelwright/catalog.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using reelwright::Json;

// Builds a throwaway workspace through the real catalogue, then times three jobs on it in turn: a
// library backup, a zip of the same files and a restore of that backup. The size of the data
// folder, taken once after the catalogue closes, is the divisor for all three MB/s figures. The
// steps must keep their order: stills before clips, the fill before the size, the backup before
// its restore. A failed ffmpeg or zip run ends the program with status 1.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Adds up file lengths at every depth, not the disk blocks they occupy; folders themselves add
// nothing.
std::uint64_t bytes_under(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each result as it is printed, even when the output goes to a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int clips = 10000;
  fs::path base = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--clips") == 0) clips = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--folder") == 0) base = argv[i + 1];
  }
  char pattern[] = "backup-bench-XXXXXX";
  fs::path root = base / pattern;
  // mkdtemp overwrites the X characters in place, so it needs a writable buffer; root is then set
  // again from the finished name.
  std::string root_text = root.string();
  if (!::mkdtemp(root_text.data())) return 1;
  root = root_text;
  fs::path data = root / "workspace" / "data";
  fs::create_directories(data);

  // 64 different real stills, copied round-robin: JPEG data compresses as real stills do.
  constexpr int DISTINCT = 64;
  fs::path stills = root / "stills";
  fs::create_directories(stills);
  // The test source has no end of its own, so -frames:v stops it after 64 stills, numbered from
  // s01 to s64.
  auto made = reelwright::platform::run_process(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
       "testsrc2=size=768x432:rate=25,noise=alls=20:allf=t+u", "-frames:v", std::to_string(DISTINCT), "-q:v", "4",
       (stills / "s%02d.jpg").string()},
      std::chrono::minutes(5));
  if (!made.succeeded()) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", made.err.c_str());
    return 1;
  }

  auto t0 = Clock::now();
  {
    // The inner scope closes the connection and the catalogue before the folder is measured below.
    reelwright::Catalogue catalogue(data);
    auto db = catalogue.connect();
    for (int i = 0; i < clips; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "%020d", i);
      // The fingerprint is also the name of the clip's cache folder, so the row and its stills
      // must use the same string.
      std::string fingerprint = std::string(id) + "0000";
      // 500 clips share a folder: clip 1234 becomes day2/C1234.MP4.
      std::string rel = "day" + std::to_string(i / 500) + "/C" + std::to_string(i) + ".MP4";
      db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
             "status, ai, updated, archived, source_key) VALUES(?, ?, '/footage', ?, ?, 'footage', 1000, 1, ?, "
             "'ready', ?, 1.5, 0, ?)",
             std::string(id), "/footage/" + rel, rel, "C" + std::to_string(i) + ".MP4", fingerprint,
             Json{{"title", "Clip " + std::to_string(i)}, {"description", "A harbour at dawn."}, {"keywords", {"boat"}}}.dump(),
             fingerprint);
      fs::path cache = data / "cache" / fingerprint;
      fs::create_directories(cache);
      for (int f = 1; f <= 3; ++f) {
        char still[16];
        // The remainder is 0 to 63 and the added 1 matches ffmpeg's numbering: clip 0 takes s02,
        // s03 and s04, and clip 21 wraps round to s01, s02 and s03.
        std::snprintf(still, sizeof still, "s%02d.jpg", (i * 3 + f) % DISTINCT + 1);
        fs::copy_file(stills / still, cache / ("frame-" + std::to_string(f) + ".jpg"));
      }
    }
  }
  std::printf("workspace: %d clips, %d stills, made in %.1f s\n", clips, clips * 3, seconds_since(t0));
  std::uint64_t content = bytes_under(data);
  std::printf("content: %.1f MB\n", content / 1e6);

  double backup_s = 0;
  fs::path backup;
  {
    reelwright::Catalogue catalogue(data);
    auto t = Clock::now();
    backup = catalogue.create_backup(nullptr, [](const std::string&) {});
    backup_s = seconds_since(t);
  }
  std::uint64_t backup_bytes = fs::file_size(backup);
  // ru_maxrss is a high-water mark for the whole process so far, the fill included. It is read
  // here so that the restore cannot raise it. Linux gives it in kilobytes.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory after the backup: %.0f MB\n", usage.ru_maxrss / 1024.0);
  std::printf("backup (write and verify): %.2f s, %.1f MB/s of content, archive %.1f MB\n", backup_s,
              content / 1e6 / backup_s, backup_bytes / 1e6);

  // zip over the same files (the catalogue and the cache), from the workspace folder.
  fs::path zipped = root / "same-files.zip";
  auto t = Clock::now();
  // Running in the workspace folder lets the paths be relative, so entries are stored as data/...
  // without the temporary root.
  auto zip = reelwright::platform::run_process({"zip", "-r", "-1", "-q", zipped.string(), "data/catalogue.sqlite3", "data/cache"},
                                               std::chrono::hours(1), {.working_folder = root / "workspace"});
  double zip_s = seconds_since(t);
  if (!zip.succeeded()) {
    std::fprintf(stderr, "zip failed: %s\n", zip.err.c_str());
    return 1;
  }
  std::printf("zip -r -1: %.2f s, %.1f MB/s, archive %.1f MB\n", zip_s, content / 1e6 / zip_s, fs::file_size(zipped) / 1e6);
  // Above 1 the backup took longer: 12 s against 8 s prints 1.50.
  std::printf("backup / zip time: %.2f (backup reads the archive back once to check every entry)\n", backup_s / zip_s);

  t = Clock::now();
  // The target lies under root, so the final clean-up removes it too.
  reelwright::backups::restore(backup, root / "restored", [](const std::string&) {});
  double restore_s = seconds_since(t);
  std::printf("restore (check, stage, rename): %.2f s, %.1f MB/s\n", restore_s, content / 1e6 / restore_s);

  fs::remove_all(root);
  return 0;
}
