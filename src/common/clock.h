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

// Seconds of the steady clock (since an unspecified start), for lengths of time that a
// change of the wall clock must not move.
inline double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace rookwatchd
