// ChildProcess: one program run as a child of a test process, for the server fixtures
// and the daemon tests. The owner (one fixture object, one thread at a time) starts,
// stops, freezes and reaps it; the destructor kills a child still running and reaps it.
//
// The test process has threads (clients under test, log readers), so everything the
// child needs (argv, envp, the resolved program path, the output file) is built before
// fork, and the child makes only async-signal-safe calls: dup2, an empty signal mask
// (tests block SIGINT/SIGTERM on their threads), default dispositions, chdir, execve,
// _exit(127) when the program cannot run (126 when the directory cannot be entered).
//
// start() throws std::runtime_error("pipe failed" / "fork failed"); the readiness
// helpers throw std::runtime_error with the `what` the fixture gives.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rookwatchd::testing {

// An owned file descriptor, closed when the object goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0]: a path, or a program name looked up on PATH
  // "NAME=value" entries; empty: the test process's own environment.
  std::optional<std::vector<std::string>> env;
  std::string cwd;           // empty: the test's own
  std::string output_file;   // non-empty: standard output and error appended to it
  bool pipe_stdout = false;  // give the parent standard output through take_stdout()
  bool pipe_stderr = false;  // the same for standard error, through take_stderr()
};

class ChildProcess {
 public:
  enum class Readiness { ready, exited, timed_out };

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the program; a child still running is killed first.
  void start(const ChildOptions& options);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The read ends of the pipes start() made (an empty Fd when none).
  Fd take_stdout();
  Fd take_stderr();

  // Polls `ready` every `interval` until it holds (ready), the child has ended (exited:
  // reaped, no longer running) or `timeout` passed (timed_out).
  Readiness wait_ready(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds interval);

  // Sends a signal to a running child; nothing otherwise.
  void signal(int signal) const;
  // SIGTERM (a frozen child is thawed first), up to `grace` for it to end, then SIGKILL;
  // reaped either way. Nothing when not running.
  void stop(std::chrono::milliseconds grace);
  // SIGKILL and reap. Nothing when not running.
  void kill();
  // SIGSTOP, returning once the child is seen stopped: it keeps its sockets and answers
  // nothing. Throws std::runtime_error(what + " did not stop on SIGSTOP") after 5 s.
  void freeze(const std::string& what);
  void thaw();  // SIGCONT

  // The raw wait status once the child has ended, waiting up to `timeout`; empty while it
  // still runs then. The child is reaped; later calls give the same status.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool frozen_ = false;
  std::optional<int> status_;
  Fd stdout_;
  Fd stderr_;
};

// Reads the one line a child prints when it listens ("PORT <n>") from `fd` and gives the
// port. Throws std::runtime_error: "<what> did not start in time" after `timeout`,
// "<what> exited at start" when the stream ends first, "<what> said: <line>" for any
// other line.
int read_port_line(int fd, std::chrono::milliseconds timeout, const std::string& what);

// The path of the first executable `program` in the directories of PATH; empty when
// there is none.
std::string find_on_path(const std::string& program);

// `s` in single quotes for /bin/sh, any byte kept as it is.
std::string shell_quote(const std::string& s);

// Runs a /bin/sh command line (popen) and gives its standard output, for the command
// line tools fixtures drive (redis-cli, curl). Throws std::runtime_error("popen failed").
std::string run_shell(const std::string& command);

}  // namespace rookwatchd::testing
