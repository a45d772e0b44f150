#pragma once
// Times as the catalogue stores them: seconds since the Unix epoch as real numbers; throttles
// and deadlines use the monotonic clock.

#include <chrono>

namespace reelwright {

inline double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

inline double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace reelwright
