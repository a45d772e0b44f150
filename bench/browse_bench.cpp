// Latency of the clip grid over HTTP on a generated catalogue: plain browsing, a deep page,
// keyword search and meaning search (warm and right after a change) for a page of 60, each
// as a ratio against its floor, and the server's memory peak while it searches by meaning.
// The floors, measured in this process on the same catalogue file:
//   - browse and deep page: the bare page query (LIMIT/OFFSET over the folder-order index);
//   - keyword search: the same keyword index query joined to the clip rows in folder order,
//     with the page's rows read whole, through bare SQLite (no functions of ours);
//   - meaning search: a vectorised dot product over the same half-float vectors, contiguous.
//
//   browse_bench [--clips N] [--dims D] [--rounds R] [--keep DIR] [--startup-only]
//
// Start-up comes first: the catalogue opened again (not the first opening after the fill),
// its clip figures and its first state view, each as time since the start; the median of
// five openings.
//
// The catalogue is made through the real catalogue code (clip rows inserted, the index and
// vectors kept by the triggers). With --keep DIR it is generated once into DIR and reused.
// The server runs in a child process so that its memory peak is its own; query embeddings
// come from a small in-process stand-in that answers /api/embed with vectors near one of
// the catalogue's topics.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/server.hpp"
#include "loopback.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/scan/local_ai.hpp"
#include "reelwright/store/search.hpp"
#include "reelwright/store/search_index.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using reelwright::Json;

constexpr int TOPICS = 40;
const char* SUBJECTS[] = {"dog", "boat", "car", "bicycle", "horse", "child", "crowd", "bird", "train", "drone",
                          "sheep", "surfer", "market", "bridge", "tractor", "kite", "lighthouse", "fisherman",
                          "skater", "tram"};
const char* PLACES[] = {"harbour", "beach", "forest", "city street", "mountain road", "field", "river bank",
                        "station", "old town", "coastline"};
const char* MOODS[] = {"at dawn", "in the rain", "at sunset", "under grey skies", "at night", "in bright sun"};
const char* SHOTS[] = {"wide", "close-up", "medium", "aerial", "tracking"};

// Scales a vector to length 1, so that a dot product of two results is their cosine. The sum is
// kept in double to limit rounding over many dimensions. The input must not be all zeros, as its
// length is the divisor.
std::vector<float> unit(std::vector<float> v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  float inv = static_cast<float>(1 / std::sqrt(s));
  for (float& x : v) x *= inv;
  return v;
}

std::vector<float> noisy(const std::vector<float>& centre, double weight, std::mt19937& rng) {
  std::normal_distribution<float> normal(0, 1);
  std::vector<float> noise(centre.size());
  for (float& x : noise) x = normal(rng);
  // The noise needs length 1 before mixing; raw normal values would have a length near the square
  // root of the dimension count and drown the centre.
  noise = unit(noise);
  std::vector<float> v(centre.size());
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<float>(weight * centre[i] + std::sqrt(1 - weight * weight) * noise[i]);
  return unit(v);
}

// The constant seed makes repeated calls with the same dims return identical centres. Changing the
// seed or the draw order would part new query vectors from the vectors in a kept catalogue.
std::vector<std::vector<float>> topic_centres(int dims) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0, 1);
  std::vector<std::vector<float>> centres(TOPICS, std::vector<float>(dims));
  for (auto& c : centres) {
    for (float& x : c) x = normal(rng);
    c = unit(c);
  }
  return centres;
}

std::string json_vector(const std::vector<float>& v) {
  std::string out = "[";
  char buf[32];
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The comma goes before every number but the first, so the list has no trailing comma; an
    // empty vector gives [].
    std::snprintf(buf, sizeof buf, i ? ",%.6g" : "%.6g", v[i]);
    out += buf;
  }
  return out + "]";
}

// Fills a new catalogue with clips whose words and vectors both follow from the topic number, so
// keyword and meaning queries have something to find. Its own seed keeps the moods, shots and
// noise the same from run to run.
void generate(const std::filesystem::path& data, int clips, int dims) {
  reelwright::Catalogue catalogue(data);
  auto centres = topic_centres(dims);
  std::mt19937 rng(11);
  auto db = catalogue.connect();
  // Rows are written in explicit transactions, because a commit for each row would dominate the
  // fill time.
  db.begin_immediate();
  auto insert = db.prepare(
      "INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
      "source_key, status, metadata, ai, media_category, updated) "
      "VALUES (?, ?, '/footage', ?, ?, ?, 1000, 1, ?, ?, 'ready', ?, ?, 'camera', 1)");
  for (int n = 0; n < clips; ++n) {
    // Topics go round in turn. Clip 26 has topic 26, so subject 6 (crowd) and place 13 % 10 = 3
    // (city street). Topic 6 gets the same two words but has a different centre.
    int topic = n % TOPICS;
    const char* subject = SUBJECTS[topic % 20];
    const char* place = PLACES[(topic / 2) % 10];
    const char* mood = MOODS[rng() % 6];
    const char* shot = SHOTS[rng() % 5];
    const char* other = SUBJECTS[rng() % 20];
    char id[21];
    // Twenty hex digits and the closing null fill the 21 bytes exactly. The change loop in main
    // builds ids with the same format to hit existing clips.
    std::snprintf(id, sizeof id, "%020x", n);
    std::string folder = "shoot-" + std::to_string(n / 500);
    std::string file = "C" + std::to_string(10000 + n) + ".MP4";
    Json ai = {{"title", std::string(subject) + " by the " + place + " " + mood},
               {"description", std::string("A ") + shot + " shot of a " + subject + " near the " + place + " " +
                                   mood + ", with a " + other + " passing in the background. The light is soft "
                                   "and the camera holds steady while the scene unfolds."},
               {"keywords", {subject, place, other, shot}},
               {"shot_type", shot}};
    Json metadata = {{"width", 3840}, {"height", 2160}, {"fps", 25}, {"codec", "h264"},
                     {"duration", 5 + int(rng() % 120)}, {"camera", n % 3 ? "FX3" : "A7S III"}};
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    insert.reset();
    insert.bind_all(std::string(id), "/footage/" + folder + "/" + file, folder + "/" + file, file, folder,
                    std::string(id) + "f", std::string(id) + "f", metadata.dump(), ai.dump());
    insert.step();
    auto vector = noisy(centres[topic], 0.7, rng);
    reelwright::store_vector(db, id, std::vector<double>(vector.begin(), vector.end()));
    // Ends the batch every 5,000 clips to bound the size of a transaction, and opens the next at
    // once because the loop goes on writing.
    if ((n + 1) % 5000 == 0) {
      db.commit();
      db.begin_immediate();
      std::fprintf(stderr, "\r%d clips", n + 1);
    }
  }
  std::fprintf(stderr, "\n");
}

// Answers every POST /api/embed with a vector near the topic that the query text hashes to.
class EmbedStandIn {
 public:
  // Binds to loopback with port 0, so the kernel picks a free port, and reads the choice back with
  // getsockname. The socket listens from here on, so a connection made before serve() waits in the
  // queue.
  explicit EmbedStandIn(int dims) : dims_(dims), centres_(topic_centres(dims)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }
  // The text's hash picks both the topic and the noise seed, so equal texts get equal vectors and
  // no state is kept between requests. The 0.9 weight keeps queries closer to their centre than
  // the clips are.
  std::vector<float> vector_for(const std::string& text) const {
    std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>{}(text)));
    return noisy(centres_[std::hash<std::string>{}(text) % TOPICS], 0.9, rng);
  }
  // Accepts on a detached thread and returns at once. The threads use this object's members, so it
  // must stay alive while requests can arrive.
  void serve() {
    std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Each connection has its own thread, so a slow request does not hold up the next accept.
        // The descriptor is captured by value, as c ends with the loop pass.
        std::thread([this, c] { answer(c); }).detach();
      }
    }).detach();
  }

 private:
  // Handles one request and closes the connection. It reads until the headers and the announced
  // body are in, then answers with a single embedding; the path and method are not looked at.
  void answer(int c) {
    std::string in;
    char buf[8192];
    // npos means the end of the headers has not been seen yet, so the total length is still
    // unknown.
    std::size_t need = std::string::npos;
    while (true) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // The peer closed or the read failed; whatever has arrived is answered.
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      auto head = in.find("\r\n\r\n");
      if (head != std::string::npos && need == std::string::npos) {
        auto at = in.find("Content-Length:");
        if (at == std::string::npos) at = in.find("content-length:");
        // The full request is the headers, the 4-byte blank line and the body: headers ending at
        // 120 with a length of 50 need 174 bytes. The 15 skips the header name and its colon, and
        // stoul skips the space. Without the header the body counts as empty.
        need = head + 4 + (at == std::string::npos ? 0 : std::stoul(in.substr(at + 15)));
      }
      if (need != std::string::npos && in.size() >= need) break;
    }
    auto head = in.find("\r\n\r\n");
    // With exceptions off, a broken body yields a discarded value, which is not an object, so the
    // text becomes empty instead of the thread throwing.
    Json body = Json::parse(in.substr(head == std::string::npos ? in.size() : head + 4), nullptr, false);
    // dump() gives the JSON form, so a string input is hashed with its quotes. The query for the
    // meaning floor in main is written with quotes for that reason.
    std::string text = body.is_object() && body.contains("input") ? body["input"].dump() : "";
    std::string answer = "{\"embeddings\":[" + json_vector(vector_for(text)) + "]}";
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(answer.size()) + "\r\n\r\n" + answer;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(c);
  }
  int dims_;
  std::vector<std::vector<float>> centres_;
  int fd_ = -1;
  int port_ = 0;
};

// Finds the line that starts with field, which must include the colon, and reads the number after
// it; atol skips the padding and stops at the unit. Returns -1 when the process or the field is
// not there. VmRSS is the present size, VmHWM the peak so far.
long status_kb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return -1;
}

// Escapes spaces and nothing else, which is enough for the queries here, made of letters, digits,
// hyphens and spaces. Text with & or % would need more.
std::string encoded(const std::string& text) {
  std::string out;
  for (char c : text) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

// Times are in milliseconds. mode and total come from the last answer whose body was a JSON
// object.
struct Figures {
  double p50, p95, first;
  std::string mode;
  long total;
};

// Sends every target once per round, one at a time, and keeps the very first request apart from
// the percentiles, as it may carry one-off work. At least two requests in all are needed, or no
// times are left to rank. An answer other than 200 ends the program, so failures never count as
// fast times.
Figures measure(int port, const std::vector<std::string>& targets, int rounds) {
  std::vector<double> ms;
  double first = 0;
  std::string mode;
  long total = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& t : targets) {
      auto t0 = Clock::now();
      bench::Answer got = bench::get(port, t);
      int status = got.status;
      const std::string& answer = got.text;
      // The clock stops before the body is parsed, so this program's JSON work is not charged to
      // the server.
      double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (status != 200) {
        std::fprintf(stderr, "%s answered %d: %.300s\n", t.c_str(), status, answer.c_str());
        std::exit(1);
      }
      // True for the opening request alone: after it, first is above zero.
      if (ms.empty() && first == 0) {
        first = elapsed;
      } else {
        ms.push_back(elapsed);
      }
      Json body = Json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
      if (body.is_object()) {
        mode = body.value("mode", "");
        total = body.value("total", 0L);
      }
    }
  }
  std::sort(ms.begin(), ms.end());
  // Picks by rank from the sorted times. Twenty targets over five rounds leave 99 times, so p50 is
  // index 49 and p95 index 94. The min keeps p = 1 inside the array.
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
  return {pct(0.5), pct(0.95), first, mode, total};
}

}  // namespace

int main(int argc, char** argv) {
  int clips = 100000, dims = 768, rounds = 5;
  std::string keep;
  bool startup_only = false;
  // This flag takes no value, so it is looked for at every position, apart from the name and value
  // pairs below.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--startup-only") startup_only = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--clips") clips = std::atoi(argv[i + 1]);
    else if (flag == "--dims") dims = std::atoi(argv[i + 1]);
    else if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (flag == "--keep") keep = argv[i + 1];
  }
  std::filesystem::path folder;
  if (keep.empty()) {
    char pattern[] = "/tmp/rw-browse-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
  } else {
    folder = keep;
  }
  auto data = folder / "data";
  // A kept catalogue is reused as it stands. --clips and --dims must then match the values it was
  // made with, because the offsets, random ids, centres and vector length below still come from
  // the flags.
  if (!std::filesystem::exists(data / "catalogue.sqlite3")) {
    auto t0 = Clock::now();
    generate(data, clips, dims);
    std::printf("generated %d clips of %d dimensions in %.1f s\n", clips, dims,
                std::chrono::duration<double>(Clock::now() - t0).count());
  }

  {
    // The opening right after the fill does the fill's one-off work; later ones are starts.
    { reelwright::Catalogue warm(data); }
    // The three times share one start, so they are cumulative: the state figure includes the
    // opening and the clip figures.
    std::vector<double> opened, figures, state;
    for (int r = 0; r < 5; ++r) {
      auto t0 = Clock::now();
      reelwright::Catalogue catalogue(data);
      opened.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      catalogue.clip_figures();
      figures.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      catalogue.state();
      state.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    // Each list is sorted by itself, so index 2 is its own median and the three may come from
    // different openings.
    for (auto* v : {&opened, &figures, &state}) std::sort(v->begin(), v->end());
    // The state view in this process right after one clip changed, as while a scan runs.
    std::vector<double> changed;
    {
      reelwright::Catalogue catalogue(data);
      // An unmeasured view first, so that the loop times a refresh after one change and not the
      // first build.
      catalogue.state();
      // An odd count gives a true middle value, index 10 of 21.
      for (int r = 0; r < 21; ++r) {
        // 1 - favourite flips the value, so every pass makes a real change; setting a constant
        // would change nothing after the first. The write is done before the clock starts.
        catalogue.connect().run("UPDATE clips SET favourite = 1 - favourite WHERE rowid = 1");
        auto t0 = Clock::now();
        catalogue.state();
        changed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::sort(changed.begin(), changed.end());
    }
    std::printf("start-up, %d clips: opened %8.2f ms, clip figures at %8.2f ms, first state view at %8.2f ms "
                "(target < 300 ms)\n",
                clips, opened[2], figures[2], state[2]);
    std::printf("state view after one change, in process: median %8.2f ms (target < 10 ms)\n", changed[10]);
    if (startup_only) {
      if (keep.empty()) std::filesystem::remove_all(folder);
      return 0;
    }
  }

  // Created before the fork so that the child knows its port.
  EmbedStandIn embedder(dims);
  int pipe_fds[2];
  // The pipe carries the server's port to the parent, and the parent's read doubles as the wait
  // for the server to be ready to connect to.
  if (::pipe(pipe_fds) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    reelwright::local_ai::set_port(embedder.port());
    // The child opens its own catalogue, as SQLite connections must not be carried across a fork;
    // the ones used above were closed with their scopes.
    reelwright::Catalogue catalogue(data);
    reelwright::app::Server server(catalogue, 0, std::filesystem::path(REELWRIGHT_SOURCE_DIR) / "web", folder);
    int port = server.port();
    // _exit skips the exit handlers and output buffers copied from the parent, which could
    // otherwise print buffered lines twice.
    if (::write(pipe_fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
    server.serve();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // Started after the fork because only the forking thread lives on in a child; the accept loop
  // belongs in the parent.
  embedder.serve();
  int port = 0;
  // The parent has closed its own write end, so if the child dies first this read returns 0
  // instead of blocking for ever.
  if (::read(pipe_fds[0], &port, sizeof port) != sizeof port) return 1;

  std::vector<std::string> browse, deep, keyword, meaning;
  std::vector<std::string> keyword_queries;
  // Starts nine tenths of the way in, at most at 90,000: 100,000 clips give 90,000 and 20,000 give
  // 18,000. The twenty pages then move on by 60 each.
  const int deep_offset = std::max(0, std::min(90000, clips * 9 / 10));
  for (int i = 0; i < 20; ++i) {
    browse.push_back("/api/clips?page_size=60&offset=" + std::to_string(i * 600));
    deep.push_back("/api/clips?page_size=60&offset=" + std::to_string(deep_offset + i * 60));
    // Pairs words by the same rule as generate, so each query names a subject and place that occur
    // together: i = 6 gives crowd and city street.
    keyword_queries.push_back(std::string(SUBJECTS[i]) + " " + PLACES[(i / 2) % 10]);
    keyword.push_back("/api/clips?page_size=60&q=" + encoded(keyword_queries.back()));
    // The number at the end makes the twenty texts differ, so each has its own query vector.
    meaning.push_back("/api/clips?page_size=60&search_mode=broad&q=" +
                      encoded(std::string("a ") + SUBJECTS[i] + " somewhere quiet " + std::to_string(i)));
  }
  // Taken before the first request, as the base for the later readings.
  long rss_idle = status_kb(child, "VmRSS:");
  // The same address twenty times, so this line rests on as many requests as the others.
  auto frame = measure(port, std::vector<std::string>(20, "/api/filters"), rounds);
  auto b = measure(port, browse, rounds);
  auto d = measure(port, deep, rounds);
  // The peak includes everything before it, so a reading shows a step's cost only as far as it
  // exceeds the previous one. Moving the meaning search earlier would hide the rest.
  long hwm_browse = status_kb(child, "VmHWM:");
  auto k = measure(port, keyword, rounds);
  long hwm_keyword = status_kb(child, "VmHWM:");
  long rss_before_meaning = status_kb(child, "VmRSS:");
  auto m = measure(port, meaning, rounds);
  long hwm_meaning = status_kb(child, "VmHWM:");
  long rss_meaning = status_kb(child, "VmRSS:");

  // Meaning search right after a change: one clip's vector written again, or a clip starred,
  // before each request.
  reelwright::Catalogue writer(data);
  std::vector<double> after_change;
  {
    std::mt19937 rng(5);
    auto centres = topic_centres(dims);
    for (int r = 0; r < 10 * rounds; ++r) {
      char id[21];
      std::snprintf(id, sizeof id, "%020x", static_cast<int>(rng() % clips));
      {
        auto db = writer.connect();
        // Odd passes replace a vector with one near a random topic; even passes flip a star and
        // leave the vectors alone. The connection closes with this block, before the clock starts.
        if (r % 2) {
          auto v = noisy(centres[rng() % TOPICS], 0.7, rng);
          reelwright::store_vector(db, id, std::vector<double>(v.begin(), v.end()));
        } else {
          db.run("UPDATE clips SET favourite = 1 - favourite WHERE id = ?", std::string(id));
        }
      }
      auto t0 = Clock::now();
      int status = bench::get(port, meaning[r % meaning.size()]).status;
      after_change.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (status != 200) return 1;
    }
    std::sort(after_change.begin(), after_change.end());
  }
  double changed_p50 = after_change[after_change.size() / 2];
  long hwm_changed = status_kb(child, "VmHWM:");

  // The floors.
  auto median = [](std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  auto timed = [](auto&& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  auto bare = reelwright::db::Connection::open_plain(data / "catalogue.sqlite3");
  // Reads whole rows with row(), since stepping alone would leave out the cost of fetching the
  // columns.
  auto bare_page = [&](int offset) {
    auto page = bare.prepare("SELECT * FROM clips WHERE archived = 0 ORDER BY location, relative_path, id "
                             "LIMIT 60 OFFSET ?");
    page.bind(1, offset);
    while (page.step()) page.row();
  };
  std::vector<double> browse_floor, deep_floor, keyword_floor;
  for (int r = 0; r < rounds; ++r)
    for (int i = 0; i < 20; ++i) {
      // The offsets repeat those of the request lists, so the floor and the server read the same
      // pages.
      browse_floor.push_back(timed([&] { bare_page(i * 600); }));
      deep_floor.push_back(timed([&] { bare_page(deep_offset + i * 60); }));
      keyword_floor.push_back(timed([&] {
        auto hits = bare.prepare("SELECT clips.rowid FROM clip_search JOIN clips ON clips.rowid = clip_search.rowid "
                                 "WHERE clip_search MATCH ? AND clips.archived = 0 "
                                 "ORDER BY clips.location, clips.relative_path, clips.id");
        // The program's own expression builder is used, so both sides give the index the same
        // match terms.
        hits.bind(1, reelwright::search::expression(keyword_queries[i]));
        std::vector<std::int64_t> rowids;
        while (hits.step()) rowids.push_back(hits.integer(0));
        auto row = bare.prepare("SELECT * FROM clips WHERE rowid = ?");
        // Every hit is found and ordered above, but just the first 60 are read whole, as for one
        // page.
        for (std::size_t n = 0; n < rowids.size() && n < 60; ++n) {
          row.reset();
          row.bind(1, rowids[n]);
          row.step();
          row.row();
        }
      }));
    }

  // The same half floats as the server holds, in one contiguous array, and the query in float.
  std::vector<std::uint16_t> halves;
  std::size_t vectors = 0;
  {
    auto rows = bare.prepare("SELECT v.vector FROM clip_vectors v JOIN clips c ON c.id = v.clip_id "
                             "WHERE v.vector IS NOT NULL AND c.archived = 0");
    while (rows.step()) {
      auto floats = reelwright::unpack_vector(rows.value(0).blob());
      // Vector i is found at i * dims in the flat array, so one of another length would shift all
      // that follow it; such vectors are left out and not counted.
      if (static_cast<int>(floats.size()) != dims) continue;
      for (float x : floats) halves.push_back(reelwright::to_half(x));
      ++vectors;
    }
  }
  std::vector<float> query = embedder.vector_for("\"a dog somewhere quiet 0\"");
  std::vector<double> scans;
  // Writing the count to a volatile keeps the compiler from dropping the scan as unused work.
  volatile int sink = 0;
  for (int r = 0; r < 20; ++r)
    scans.push_back(timed([&] {
      int hits = 0;
      for (std::size_t i = 0; i < vectors; ++i)
        hits += reelwright::dot_half(query.data(), halves.data() + i * dims, dims) >= 0.45;
      sink = sink + hits;
    }));
  double meaning_floor = median(scans);

  std::printf("catalogue: %d clips, %zu with vectors of %d dimensions\n", clips, vectors, dims);
  auto line = [](const char* name, const Figures& f, double floor) {
    std::printf("%-22s p50 %8.2f ms  p95 %8.2f ms  first %8.2f ms", name, f.p50, f.p95, f.first);
    // A floor of 0 marks a line without one, such as the filter values, and avoids dividing by it.
    if (floor > 0)
      std::printf("  floor %7.2f ms  ratio %5.2f", floor, f.p50 / floor);
    std::printf("  (mode %s, total %ld)\n", f.mode.c_str(), f.total);
  };
  line("filter values", frame, 0);
  line("browse", b, median(browse_floor));
  line("deep page", d, median(deep_floor));
  line("keyword search", k, median(keyword_floor));
  line("meaning search", m, meaning_floor);
  // A ratio to warm of 1.00 would mean that a change just before the search costs nothing extra.
  std::printf("%-22s p50 %8.2f ms  ratio to warm %5.2f  ratio to floor %5.2f\n", "meaning after change",
              changed_p50, changed_p50 / m.p50, changed_p50 / meaning_floor);
  // /proc reports kilobytes, hence the division by 1024.
  std::printf("server memory: idle RSS %ld MB, peak %ld MB after browse, %ld MB after keyword, %ld MB after "
              "meaning search, %ld MB after changes (target < 200 MB)\n",
              rss_idle / 1024, hwm_browse / 1024, hwm_keyword / 1024, hwm_meaning / 1024, hwm_changed / 1024);
  std::printf("server RSS: %ld MB before meaning search, %ld MB after it (the vector block's share)\n",
              rss_before_meaning / 1024, rss_meaning / 1024);

  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  // The child has been waited for by now, so no server still uses the files; a folder given with
  // --keep stays.
  if (keep.empty()) std::filesystem::remove_all(folder);
  return 0;
}
