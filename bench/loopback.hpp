#pragma once
// The benchmarks' HTTP client: one request per fresh loopback connection (HTTP/1.0, so the
// server closes after answering), timing and percentile helpers. Header only: every .cpp in
// bench/ is a program of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

struct Answer {
  int status = 0;          // 0 when the connection failed or the answer had no status line
  std::size_t bytes = 0;   // everything received, head included
  std::string text;        // everything received, when kept
  std::string body() const {
    auto cut = text.find("\r\n\r\n");
    return cut == std::string::npos ? std::string() : text.substr(cut + 4);
  }
};

// Sends `request` on a new connection to 127.0.0.1:`port` and reads until the server closes.
// With `keep` false only the status and the byte count are kept.
inline Answer round_trip(int port, const std::string& request, bool keep = true) {
  Answer answer;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return answer;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return answer;
  }
  static thread_local std::vector<char> buf(1 << 20);
  char head[16] = {};
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) {
    if (answer.bytes < sizeof head - 1)
      std::copy_n(buf.data(), std::min<std::size_t>(static_cast<std::size_t>(n), sizeof head - 1 - answer.bytes),
                  head + answer.bytes);
    answer.bytes += static_cast<std::size_t>(n);
    if (keep) answer.text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (answer.bytes > 12) answer.status = std::atoi(head + 9);
  return answer;
}

// A GET request's text; `extra` holds further header lines, each ending in "\r\n".
inline std::string get_request(int port, const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

inline Answer get(int port, const std::string& target, const std::string& extra = "") {
  return round_trip(port, get_request(port, target, extra));
}

inline Answer post(int port, const std::string& target, const std::string& token, const std::string& body) {
  return round_trip(port, "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nX-ReelWright-Token: " + token +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The bytes of a GET's whole answer, without keeping them.
inline std::size_t fetch(int port, const std::string& target, const std::string& extra = "") {
  return round_trip(port, get_request(port, target, extra), false).bytes;
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The value below which a share `p` (0..1) of `values` lies.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Prints the median and 95th percentile of `requests` GETs of `target`, one at a time, after
// one untimed request that warms caches.
inline void latency(const char* name, int port, const std::string& target, int requests) {
  fetch(port, target);
  std::vector<double> times;
  std::size_t bytes = 0;
  for (int i = 0; i < requests; ++i) {
    auto start = Clock::now();
    bytes = fetch(port, target);
    times.push_back(ms_since(start));
  }
  std::printf("%-28s %6d requests  p50 %8.2f ms  p95 %8.2f ms  answer %zu bytes\n", name, requests,
              percentile(times, 0.50), percentile(times, 0.95), bytes);
}

}  // namespace bench
