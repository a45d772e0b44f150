// Loopback load on the request frame: 32 concurrent clients, each sending one request per
// connection (HTTP/1.0) as fast as answers come back. Prints requests per second and latency
// percentiles for a small JSON answer and for a static file.
//
//   http_bench [--seconds S] [--clients N] [--port P]
//
// Without --port it serves a temporary workspace in this process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/server.hpp"
#include "loopback.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// One request on a fresh connection; false on any failure.
bool one_request(int port, const std::string& request) {
  return bench::round_trip(port, request, false).status == 200;
}

void run(const char* name, int port, const std::string& target, int clients, double seconds) {
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" +
                              std::to_string(port) + "\r\n\r\n";
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<long> failures{0};
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  auto started = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        if (!one_request(port, request)) ++failures;
        latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))]; };
  std::printf("%-12s %8.0f req/s  p50 %6.2f ms  p90 %6.2f ms  p99 %6.2f ms  max %7.2f ms  (%zu requests, %ld failed, %d clients)\n",
              name, all.size() / elapsed, pct(0.50), pct(0.90), pct(0.99), all.empty() ? 0.0 : all.back(),
              all.size(), failures.load(), clients);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  int clients = 32;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (flag == "--clients") clients = std::atoi(argv[i + 1]);
    else if (flag == "--port") port = std::atoi(argv[i + 1]);
  }
  std::unique_ptr<reelwright::Catalogue> catalogue;
  std::unique_ptr<reelwright::app::Server> server;
  std::thread serving;
  std::string scratch;
  if (port == 0) {
    char pattern[] = "/tmp/rw-bench-XXXXXX";
    scratch = ::mkdtemp(pattern);
    catalogue = std::make_unique<reelwright::Catalogue>(std::filesystem::path(scratch) / "data");
    server = std::make_unique<reelwright::app::Server>(
        *catalogue, 0, std::filesystem::path(REELWRIGHT_SOURCE_DIR) / "web", scratch);
    port = server->port();
    serving = std::thread([&] { server->serve(); });
  }
  run("GET json", port, "/api/state", clients, seconds);
  run("GET static", port, "/style.css", clients, seconds);
  if (server) {
    server->shutdown();
    serving.join();
    server->drain(std::chrono::seconds(5));
    std::filesystem::remove_all(scratch);
  }
  return 0;
}
