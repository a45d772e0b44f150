// What folder LUT rules cost browsing: pages of 60 clips in folder order on a generated
// catalogue of 100,000 clips, without rules and with 1,000 rules, plus the effective-LUT
// resolution of a page on its own and the clip detail lookup.
//
//   folder_lut_bench [--clips N] [--rules R] [--rounds K]
//
// Clips are inserted as rows and registered by the catalogue's own start-up step, so they
// sit under a real storage source; rules go through set_folder_lut like the interface's.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "reelwright/catalog.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using reelwright::Json;

constexpr int PAGE = 60;
constexpr int CLIPS_PER_FOLDER = 50;
constexpr int CARDS_PER_DAY = 20;

std::string folder_of(int n) {
  int folder = n / CLIPS_PER_FOLDER;
  return "day-" + std::to_string(folder / CARDS_PER_DAY) + "/card-" + std::to_string(folder % CARDS_PER_DAY);
}

void generate(const std::filesystem::path& data, int clips) {
  reelwright::Catalogue catalogue(data);
  auto db = catalogue.connect();
  db.begin_immediate();
  auto insert = db.prepare(
      "INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
      "source_key, status, metadata, ai, media_category, updated) "
      "VALUES (?, ?, '/footage', ?, ?, ?, 1000, 1, ?, ?, 'ready', ?, ?, 'camera', 1)");
  for (int n = 0; n < clips; ++n) {
    char id[21];
    std::snprintf(id, sizeof id, "%020x", n);
    std::string folder = folder_of(n), file = "C" + std::to_string(10000 + n) + ".MP4";
    Json metadata = {{"width", 3840}, {"height", 2160}, {"fps", 25}, {"codec", "h264"}, {"duration", 30}};
    Json ai = {{"title", "Clip " + std::to_string(n)}, {"description", "A generated clip."}, {"keywords", {"test"}}};
    insert.reset();
    insert.bind_all(std::string(id), "/footage/" + folder + "/" + file, folder + "/" + file, file,
                    folder.substr(0, folder.find('/')), std::string(id) + "f", std::string(id) + "f", metadata.dump(),
                    ai.dump());
    insert.step();
    if ((n + 1) % 10000 == 0) {
      db.commit();
      db.begin_immediate();
    }
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Figures {
  double browse_p50, browse_p95, resolve_p50, detail_p50;
  std::size_t graded;
};

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

Figures measure(reelwright::Catalogue& catalogue, int clips, int rounds) {
  std::vector<double> browse, resolve, detail;
  std::size_t graded = 0;
  int pages = std::max(1, clips / PAGE);
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 40; ++k) {
      reelwright::BrowseQuery q;
      q.page_size = PAGE;
      q.offset = static_cast<std::int64_t>((k * 7919 + r * 104729) % pages) * PAGE;
      auto start = Clock::now();
      Json page = catalogue.browse(q);
      browse.push_back(ms_since(start));
      for (const auto& c : page["clips"]) graded += c["preview_lut_source"] == "folder";

      // The same page resolved again on its own, as raw rows would be.
      Json rows = page["clips"];
      for (auto& c : rows) {
        c.erase("preview_lut_override");
        c.erase("preview_lut_source");
        c["preview_lut"] = "";
        c["preview_lut_manual"] = 0;
      }
      start = Clock::now();
      catalogue.apply_folder_luts(std::move(rows));
      resolve.push_back(ms_since(start));

      std::string id = page["clips"][k % page["clips"].size()]["id"];
      start = Clock::now();
      catalogue.decorate_storage(Json::array({reelwright::public_clip(catalogue.clip(id))}));
      detail.push_back(ms_since(start));
    }
  }
  return {percentile(browse, 0.5), percentile(browse, 0.95), percentile(resolve, 0.5), percentile(detail, 0.5), graded};
}

void print(const char* label, const Figures& f) {
  std::printf("%-18s browse p50 %6.2f ms  p95 %6.2f ms | resolve page p50 %6.3f ms | clip detail p50 %6.3f ms | %zu clips graded by rules\n",
              label, f.browse_p50, f.browse_p95, f.resolve_p50, f.detail_p50, f.graded);
}

}  // namespace

int main(int argc, char** argv) {
  int clips = 100000, rules = 1000, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--clips") clips = std::atoi(argv[i + 1]);
    else if (flag == "--rules") rules = std::atoi(argv[i + 1]);
    else if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  auto dir = std::filesystem::temp_directory_path() / ("folder-lut-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto started = Clock::now();
  generate(dir / "data", clips);
  reelwright::Catalogue catalogue(dir / "data");  // registers the clips under their source
  std::printf("%d clips generated and registered in %.1f s\n", clips, ms_since(started) / 1000);

  std::string source = catalogue.connect().scalar("SELECT id FROM storage_sources LIMIT 1").text();
  auto constant = [](const char* rgb) {
    std::string cube = "LUT_3D_SIZE 2\n";
    for (int i = 0; i < 8; ++i) cube += std::string(rgb) + "\n";
    return cube;
  };
  Json luts = Json::array({catalogue.upload_lut("Warm", constant("1 0.5 0")), catalogue.upload_lut("Cool", constant("0 0.5 1"))});
  // Warm the page cache and the statements before the first figure.
  measure(catalogue, clips, 1);
  Figures without = measure(catalogue, clips, rounds);

  // Rules on every day (recursive) and on every other card of the first days, recursive or
  // not, in two LUTs.
  started = Clock::now();
  int days = clips / CLIPS_PER_FOLDER / CARDS_PER_DAY;
  for (int d = 0; d < days && d < rules; ++d)
    catalogue.set_folder_lut(source, "day-" + std::to_string(d), luts[d % 2]["id"], true);
  for (int f = 0, made = days; made < rules && f < clips / CLIPS_PER_FOLDER; f += 2, ++made)
    catalogue.set_folder_lut(source, folder_of(f * CLIPS_PER_FOLDER), luts[made % 2]["id"], made % 3 != 0);
  int stored = static_cast<int>(catalogue.connect().scalar("SELECT count(*) FROM folder_luts").integer());
  std::printf("%d folder rules set in %.1f s\n", stored, ms_since(started) / 1000);
  measure(catalogue, clips, 1);
  Figures with = measure(catalogue, clips, rounds);

  print("without rules", without);
  print("with rules", with);
  std::printf("browse p50 with / without = %.2f\n", with.browse_p50 / without.browse_p50);
  std::filesystem::remove_all(dir);
  return 0;
}
