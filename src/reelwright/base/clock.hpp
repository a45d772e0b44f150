#pragma once
// Times as the catalogue stores them: seconds since the Unix epoch as real numbers; throttles
// and deadlines use the monotonic clock.

#include <chrono>
#include <ctime>
#include <string>

namespace reelwright {

inline double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

inline double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Local date and time for file names, "20261221-064500".
inline std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return stamp;
}

}  // namespace reelwright
