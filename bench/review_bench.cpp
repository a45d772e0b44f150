// The review of a stopped full inventory of N files (default 50,000) on an in-process server
// over loopback: time to the first answer of the review view (GET /api/visual-review, the
// group view, and GET /api/scan-review, the first page), and of a save of a draft
// (POST /api/visual-review/save) with a thousand choices and with none.
//
//   review_bench [--files N] [--rounds R]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/server.hpp"
#include "loopback.hpp"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using reelwright::Json;

// Holds the body as a plain string, so callers can take its size or parse it without going back to
// the client's own answer type.
struct Answer {
  int status = 0;
  std::string body;
};

Answer answer_of(const bench::Answer& a) { return {a.status, a.body()}; }
Answer get(int port, const std::string& target) { return answer_of(bench::get(port, target)); }
Answer post(int port, const std::string& target, const std::string& token, const std::string& body) {
  return answer_of(bench::post(port, target, token, body));
}
using bench::ms_since;

// A stopped full inventory: N files in folders of 100 like-named camera clips, with a few
// finished videos, graphics and loose names among them; a tenth already analysed.
void fill(reelwright::Catalogue& catalogue, int files) {
  auto db = catalogue.connect();
  // One write transaction covers all the inserts, so the rows are not committed one by one.
  db.begin_immediate();
  auto insert = db.prepare(
      "INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
      "source_key, status, metadata, updated) VALUES(?, ?, '/media/card', ?, ?, ?, ?, 1, ?, ?, ?, ?, 1)");
  auto queue = db.prepare("INSERT INTO scan_queue(clip_id) VALUES(?)");
  for (int i = 0; i < files; ++i) {
    char id[21];
    // Twenty hex digits and the terminating null fill the 21 bytes. The index is the id, so ids
    // are unique and can be rebuilt from a number alone, as the save rounds in `main` do: 255
    // becomes eighteen zeros and "ff".
    std::snprintf(id, sizeof id, "%020x", i);
    // The location wraps after 50 shoots while the card number keeps growing, so folders stay
    // distinct: file 5,123 lands in "shoot-1/card 51".
    std::string location = "shoot-" + std::to_string(i / 100 % 50);
    std::string folder = location + "/card " + std::to_string(i / 100);
    char name[64];
    // Each full folder of 100 gets 4 names of each special kind and 88 camera names. Camera
    // numbers restart in every folder (file 107 is C0008.MP4), so only the folder keeps their
    // paths apart.
    switch (i % 25) {
      case 0: std::snprintf(name, sizeof name, "Promo FINAL v%d.mp4", i); break;
      case 1: std::snprintf(name, sizeof name, "Lower thirds %d.mov", i); break;
      case 2: std::snprintf(name, sizeof name, "holiday at the lake %d.mp4", i); break;
      default: std::snprintf(name, sizeof name, "C%04d.MP4", i % 100 + 1);
    }
    std::string relative = folder + "/" + name;
    bool ready = i % 10 == 0;
    // A stepped statement has to be reset before new values can be bound to it.
    insert.reset();
    insert.bind_all(std::string(id), "/media/card/" + relative, relative, std::string(name), location,
                    static_cast<std::int64_t>(50'000'000 + i), std::string(id) + "0000", std::string(id) + "0000",
                    ready ? "ready" : "pending",
                    ready ? reelwright::db::Value(R"({"duration":12.5,"camera":"FX3","width":3840,"height":2160})")
                          : reelwright::db::Value());
    // An insert returns no rows, so stepping until false just runs it to completion.
    while (insert.step()) {
    }
    // Every clip is queued, those marked ready included.
    queue.reset();
    queue.bind_all(std::string(id));
    while (queue.step()) {
    }
  }
}

// Keeps the first time apart, as it may include work that later calls find done, and sorts only
// the rest. With 7 times the rest sit at indexes 1 to 6, and 1 + 6 / 2 = 4 picks the upper of the
// two middle ones. `times` must not be empty.
void report(const char* name, std::vector<double> times, std::size_t bytes) {
  double first = times.front();
  std::sort(times.begin() + 1, times.end());
  std::printf("%-34s first %8.1f ms  median of the rest %8.1f ms  answer %zu bytes\n", name, first,
              times.size() > 1 ? times[1 + (times.size() - 1) / 2] : first, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each result as soon as it is printed, even when the output goes to a pipe
  // or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int files = 50000;
  int rounds = 7;
  // Arguments are read as pairs of flag and value, so a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
    // At least two rounds, so that there is a rest to take a median of.
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(2, std::atoi(argv[i + 1]));
  }
  // The process id keeps runs that overlap in separate folders.
  fs::path dir = fs::temp_directory_path() / ("rw-review-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "web");
  {
    reelwright::Catalogue catalogue(dir / "data");
    auto fill_start = Clock::now();
    fill(catalogue, files);
    {
      // The lock is held across both the change of `job` and its saving, so the two stay one step
      // for other users of the lock.
      std::lock_guard guard(catalogue.lock);
      catalogue.job = Json{{"state", "review"}, {"root", "/media/card"}, {"full", true}, {"stage", "analysis"},
                           {"started", 1766300000.5}, {"index", 0}, {"total", files}, {"inventory_version", 2}};
      catalogue.persist_job();
    }
    std::printf("stopped inventory of %d files filled in %.1f s\n", files, ms_since(fill_start) / 1000);
    reelwright::app::Server server(catalogue, 0, dir / "web", dir);
    // `serve` occupies its thread until shutdown, so it gets its own while this one acts as the
    // client.
    std::thread serving([&] { server.serve(); });
    const int port = server.port();

    std::vector<double> times;
    std::size_t bytes = 0;
    Json inventory;
    for (int i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      Answer a = get(port, "/api/visual-review");
      times.push_back(ms_since(start));
      bytes = a.body.size();
      // Parsed after the time is recorded, and only once, so JSON parsing stays out of the
      // figures.
      if (i == 0) inventory = Json::parse(a.body);
    }
    report("GET /api/visual-review", times, bytes);
    std::printf("  %zu items, %zu groups\n", inventory["items"].size(), inventory["groups"].size());

    times.clear();
    for (int i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      bytes = get(port, "/api/scan-review").body.size();
      times.push_back(ms_since(start));
    }
    report("GET /api/scan-review (first page)", times, bytes);

    times.clear();
    // Calls the inventory directly, without HTTP, for comparison with the view's time over
    // loopback. There is no answer body, hence the 0 bytes.
    for (int i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      catalogue.visual_inventory();
      times.push_back(ms_since(start));
    }
    report("visual_inventory() in process", times, 0);

    for (int choices : {1000, 0}) {
      times.clear();
      for (int i = 0; i < rounds; ++i) {
        // Every save changes the stamp; the draft is made against the current one.
        std::string revision = catalogue.visual_inventory()["revision"];
        Json list = Json::array();
        for (int k = 0; k < choices; ++k) {
          char id[21];
          // Spreads the choices over the inventory and shifts them by one each round: k = 10 in
          // round 2 gives clip 372. `files` must not be zero, and a small inventory makes ids
          // repeat within a draft.
          std::snprintf(id, sizeof id, "%020x", (k * 37 + i) % files);
          // `include` flips from round to round, so successive drafts differ.
          list.push_back({{"id", id}, {"include", i % 2 == 0}, {"category", nullptr}});
        }
        Json body = {{"revision", revision}, {"rules", {{"patterns", {"*thirds*"}}}}, {"choices", list}};
        // Serialised before the clock starts, so only the request is timed.
        std::string text = body.dump();
        auto start = Clock::now();
        Answer a = post(port, "/api/visual-review/save", server.token, text);
        times.push_back(ms_since(start));
        if (a.status != 200) {
          std::printf("save failed: %d %s\n", a.status, a.body.c_str());
          // Ends the rounds for this number of choices only; the report below still has at least
          // the one time just recorded.
          break;
        }
      }
      report(choices ? "POST /api/visual-review/save (1000)" : "POST /api/visual-review/save (none)", times, 0);
    }
    // The thread has to be joined before it goes out of scope, and `serve` must be told to stop
    // first or the join would wait forever.
    server.shutdown();
    serving.join();
  }
  // Runs after the inner block has closed the server and the catalogue, whose data lies in this
  // folder.
  fs::remove_all(dir);
}
