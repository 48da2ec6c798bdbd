// Last-resort guard for a thread body: an exception that escapes a loop would end the
// whole process, so it is logged and the daemon is asked to stop in order instead.
#pragma once

#include <exception>

#include "runtime/context.h"

namespace rookwatchd {

template <typename Body>
void guarded_thread(Config& config, const char* what, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    config.logger->error("{} ended by an unexpected failure: {}; stopping the daemon", what,
                         e.what());
    config.request_exit();
  } catch (...) {
    config.logger->error("{} ended by an unexpected failure; stopping the daemon", what);
    config.request_exit();
  }
}

}  // namespace rookwatchd
