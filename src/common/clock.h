// Clock helpers.
#pragma once

#include <chrono>

namespace rookwatchd {

// Wall-clock seconds since the epoch, to the microsecond.
inline double wall_seconds() {
  using namespace std::chrono;
  return static_cast<double>(
             duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) /
         1e6;
}

}  // namespace rookwatchd
