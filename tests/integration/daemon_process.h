// DaemonProcess: build/rookwatchd run as a child process, for tests that look only at
// what leaves the process (standard output, standard error, exit status).
//
// The child gets the test's own environment minus every CORVANE_ variable and DEBUG,
// plus the variables the test gives (which replace inherited ones of the same name).
// Standard error is read line by line by a thread of its own, so a test can wait, with a
// deadline, for a line to appear while the daemon runs. The destructor kills a daemon that is still
// running (SIGKILL) and reaps it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"  // TempDir, for the tests that start the daemon

namespace rookwatchd::testing {

class DaemonProcess {
 public:
  struct Options {
    std::vector<std::string> args;           // after the program name
    std::map<std::string, std::string> env;  // added to the cleaned environment
    std::string cwd;                         // empty: the test's own
  };

  explicit DaemonProcess(const Options& options);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Index of the first standard-error line at or after `from` that matches, waiting up
  // to `timeout` for it; empty when none came (or the stream ended without one).
  std::optional<size_t> wait_for_line(const std::regex& pattern, std::chrono::milliseconds timeout,
                                      size_t from = 0);
  // Waits until at least `count` lines match; false at the deadline.
  bool wait_for_count(const std::regex& pattern, size_t count, std::chrono::milliseconds timeout);

  void send_signal(int signal) const;

  // The exit status (a negative signal number when a signal ended it), waiting up to
  // `timeout`; empty when it is still running then. Once it has ended, both output
  // streams have been read to the end.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  std::vector<std::string> err_lines();
  std::string out_text();
  // Standard error as one text, for failure messages.
  std::string err_text();

 private:
  void read_stream(int fd, bool is_err);

  ChildProcess process_;
  std::optional<int> status_;
  std::thread err_reader_;
  std::thread out_reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> err_lines_;
  std::string out_text_;
  bool err_closed_ = false;
};

}  // namespace rookwatchd::testing
