// Relative times (a rule's searchtime) against a few clocks, and the window text
// written from the result. Accepted failure: RequestError for text that does not read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "fuzz_support.h"
#include "rules/search_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rookwatchd;
  using std::chrono::seconds;
  const std::string_view text = fuzz::as_text(data, size);
  // The epoch, a recent date, and the clock as it is.
  for (const TimePoint now :
       {TimePoint{}, TimePoint{seconds(1'700'000'000)}, std::chrono::system_clock::now()}) {
    TimePoint start;
    try {
      start = relativetime_to_datetime(text, now);
    } catch (const RequestError&) {
      return 0;
    }
    if (window_time_text(start).size() < 20) __builtin_trap();  // "YYYY-MM-DDTHH:MM:SSZ"
  }
  return 0;
}
