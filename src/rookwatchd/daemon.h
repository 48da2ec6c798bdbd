// The daemon from its command line to its exit status: start-up, the scheduler loop on
// the calling thread, and the orderly shutdown on SIGINT. Call from main() only,
// before any other thread exists.
#pragma once

namespace rookwatchd {

// 0 after an orderly shutdown, 1 when start-up fails, 2 for a command-line error.
int run_daemon(int argc, char** argv);

}  // namespace rookwatchd
