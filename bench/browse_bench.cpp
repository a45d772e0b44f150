// Latency of the clip grid over HTTP on a generated catalogue: plain browsing, keyword search
// and meaning search for a page of 60, against a bare in-memory scan of the same vectors,
// and the server's memory peak while it searches by meaning.
//
//   browse_bench [--clips N] [--dims D] [--rounds R] [--keep DIR]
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
  noise = unit(noise);
  std::vector<float> v(centre.size());
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<float>(weight * centre[i] + std::sqrt(1 - weight * weight) * noise[i]);
  return unit(v);
}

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
    std::snprintf(buf, sizeof buf, i ? ",%.6g" : "%.6g", v[i]);
    out += buf;
  }
  return out + "]";
}

void generate(const std::filesystem::path& data, int clips, int dims) {
  reelwright::Catalogue catalogue(data);
  auto centres = topic_centres(dims);
  std::mt19937 rng(11);
  auto db = catalogue.connect();
  db.begin_immediate();
  auto insert = db.prepare(
      "INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
      "source_key, status, metadata, ai, embedding, media_category, updated) "
      "VALUES (?, ?, '/footage', ?, ?, ?, 1000, 1, ?, ?, 'ready', ?, ?, ?, 'camera', 1)");
  for (int n = 0; n < clips; ++n) {
    int topic = n % TOPICS;
    const char* subject = SUBJECTS[topic % 20];
    const char* place = PLACES[(topic / 2) % 10];
    const char* mood = MOODS[rng() % 6];
    const char* shot = SHOTS[rng() % 5];
    const char* other = SUBJECTS[rng() % 20];
    char id[21];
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
    insert.reset();
    insert.bind_all(std::string(id), "/footage/" + folder + "/" + file, folder + "/" + file, file, folder,
                    std::string(id) + "f", std::string(id) + "f", metadata.dump(), ai.dump(),
                    json_vector(noisy(centres[topic], 0.7, rng)));
    insert.step();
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
  std::vector<float> vector_for(const std::string& text) const {
    std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>{}(text)));
    return noisy(centres_[std::hash<std::string>{}(text) % TOPICS], 0.9, rng);
  }
  void serve() {
    std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] { answer(c); }).detach();
      }
    }).detach();
  }

 private:
  void answer(int c) {
    std::string in;
    char buf[8192];
    std::size_t need = std::string::npos;
    while (true) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      auto head = in.find("\r\n\r\n");
      if (head != std::string::npos && need == std::string::npos) {
        auto at = in.find("Content-Length:");
        if (at == std::string::npos) at = in.find("content-length:");
        need = head + 4 + (at == std::string::npos ? 0 : std::stoul(in.substr(at + 15)));
      }
      if (need != std::string::npos && in.size() >= need) break;
    }
    auto head = in.find("\r\n\r\n");
    Json body = Json::parse(in.substr(head == std::string::npos ? in.size() : head + 4), nullptr, false);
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

long status_kb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return -1;
}

std::string encoded(const std::string& text) {
  std::string out;
  for (char c : text) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

struct Figures {
  double p50, p95, first;
  std::string mode;
  long total;
};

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
      double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (status != 200) {
        std::fprintf(stderr, "%s answered %d: %.300s\n", t.c_str(), status, answer.c_str());
        std::exit(1);
      }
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
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
  return {pct(0.5), pct(0.95), first, mode, total};
}

}  // namespace

int main(int argc, char** argv) {
  int clips = 100000, dims = 768, rounds = 5;
  std::string keep;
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
  if (!std::filesystem::exists(data / "catalogue.sqlite3")) {
    auto t0 = Clock::now();
    generate(data, clips, dims);
    std::printf("generated %d clips of %d dimensions in %.1f s\n", clips, dims,
                std::chrono::duration<double>(Clock::now() - t0).count());
  }

  EmbedStandIn embedder(dims);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    reelwright::local_ai::set_port(embedder.port());
    reelwright::Catalogue catalogue(data);
    reelwright::app::Server server(catalogue, 0, std::filesystem::path(REELWRIGHT_SOURCE_DIR) / "web", folder);
    int port = server.port();
    if (::write(pipe_fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
    server.serve();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  embedder.serve();
  int port = 0;
  if (::read(pipe_fds[0], &port, sizeof port) != sizeof port) return 1;

  std::vector<std::string> browse, keyword, meaning;
  for (int i = 0; i < 20; ++i) {
    browse.push_back("/api/clips?page_size=60&offset=" + std::to_string(i * 600));
    keyword.push_back("/api/clips?page_size=60&q=" +
                      encoded(std::string(SUBJECTS[i]) + " " + PLACES[(i / 2) % 10]));
    meaning.push_back("/api/clips?page_size=60&search_mode=broad&q=" +
                      encoded(std::string("a ") + SUBJECTS[i] + " somewhere quiet " + std::to_string(i)));
  }
  long rss_idle = status_kb(child, "VmRSS:");
  auto frame = measure(port, std::vector<std::string>(20, "/api/filters"), rounds);
  auto b = measure(port, browse, rounds);
  long hwm_browse = status_kb(child, "VmHWM:");
  auto k = measure(port, keyword, rounds);
  long hwm_keyword = status_kb(child, "VmHWM:");
  auto m = measure(port, meaning, rounds);
  long hwm_meaning = status_kb(child, "VmHWM:");

  // The floor: the same meaning search as a bare scan over the same vectors in memory.
  reelwright::Catalogue reader(data);
  std::shared_ptr<const reelwright::VectorSet> set;
  {
    auto db = reader.connect();
    set = reader.vectors(db);
  }
  std::vector<const float*> rows;
  for (const auto& [rowid, slot] : set->by_rowid) rows.push_back(set->values.data() + slot.start);
  std::vector<float> stored_query = embedder.vector_for("\"a dog somewhere quiet 0\"");
  std::vector<double> query(stored_query.begin(), stored_query.end());
  std::vector<double> scans;
  volatile float sink = 0;
  for (int r = 0; r < 20; ++r) {
    auto t0 = Clock::now();
    int hits = 0;
    for (std::size_t i = 0; i < set->values.size() / dims; ++i)
      hits += reelwright::dot(query.data(), set->values.data() + i * dims, dims) >= 0.45;
    sink = sink + hits;
    scans.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(scans.begin(), scans.end());
  double floor = scans[scans.size() / 2];

  std::printf("catalogue: %zu clips with vectors, %d dimensions\n", rows.size(), dims);
  auto line = [](const char* name, const Figures& f) {
    std::printf("%-16s p50 %7.2f ms  p95 %7.2f ms  first %8.2f ms  (mode %s, total %ld)\n", name, f.p50,
                f.p95, f.first, f.mode.c_str(), f.total);
  };
  line("filter values", frame);
  line("browse", b);
  line("keyword search", k);
  line("meaning search", m);
  std::printf("bare scan floor  p50 %7.2f ms; meaning search / floor = %.1f\n", floor, m.p50 / floor);
  std::printf("server memory: idle RSS %ld MB, peak %ld MB after browse, %ld MB after keyword, %ld MB after "
              "meaning search\n",
              rss_idle / 1024, hwm_browse / 1024, hwm_keyword / 1024, hwm_meaning / 1024);

  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  if (keep.empty()) std::filesystem::remove_all(folder);
  return 0;
}
