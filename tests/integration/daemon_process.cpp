/*
 * Runs the daemon as a child with pipes on both of its outputs and gathers what it writes while a
 * test waits on it. Two reader threads drain the pipes into err_lines_ and out_text_ under mu_;
 * the standard-error reader also wakes waiters through cv_. Line indexes stay valid because
 * err_lines_ only grows. wait_exit joins the readers after the process has ended, so text fetched
 * after it is complete.
 */
#include "daemon_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace rookwatchd::testing {
namespace {

bool dropped_from_env(const std::string& entry) {
  // "DEBUG=" carries the equals sign, so a variable such as DEBUGGER stays; the other test matches
  // a prefix of the name.
  return entry.rfind("CORVANE_", 0) == 0 || entry.rfind("DEBUG=", 0) == 0;
}

}  // namespace

DaemonProcess::DaemonProcess(const Options& options) {
  ChildOptions child;
  child.argv = {ROOKWATCHD_BINARY};
  child.argv.insert(child.argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // A variable the test gives replaces the inherited one.
    const std::string name = entry.substr(0, entry.find('='));
    if (!dropped_from_env(entry) && options.env.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  child.env = std::move(env);
  child.cwd = options.cwd;
  child.pipe_stdout = true;
  child.pipe_stderr = true;
  process_.start(child);
  // release() hands the descriptor to the thread, and read_stream closes it.
  err_reader_ =
      std::thread([this, fd = process_.take_stderr().release()] { read_stream(fd, true); });
  out_reader_ =
      std::thread([this, fd = process_.take_stdout().release()] { read_stream(fd, false); });
}

DaemonProcess::~DaemonProcess() {
  // Kill comes before the joins: a reader blocks in read() until the writing end closes.
  process_.kill();
  if (err_reader_.joinable()) err_reader_.join();
  if (out_reader_.joinable()) out_reader_.join();
}

void DaemonProcess::read_stream(int fd, bool is_err) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Locked only after read() has returned, so a silent daemon does not block the waiting test.
    std::lock_guard<std::mutex> lock(mu_);
    if (!is_err) {
      out_text_.append(buf, static_cast<size_t>(n));
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t nl = 0;
    // A chunk can end mid-line: "ab\ncd" stores "ab" and keeps "cd" for the next read.
    while ((nl = pending.find('\n')) != std::string::npos) {
      err_lines_.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  if (is_err) {
    // A last line without a newline still counts.
    if (!pending.empty()) err_lines_.push_back(pending);
    err_closed_ = true;
    cv_.notify_all();
  }
}

std::optional<size_t> DaemonProcess::wait_for_line(const std::regex& pattern,
                                                   std::chrono::milliseconds timeout, size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  // Kept across wake-ups, so lines already searched are not searched again.
  size_t next = from;
  for (;;) {
    for (; next < err_lines_.size(); ++next) {
      if (std::regex_search(err_lines_[next], pattern)) return next;
    }
    if (err_closed_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // Lines may have arrived between the time-out and getting the lock back, hence one last
      // look.
      for (; next < err_lines_.size(); ++next) {
        if (std::regex_search(err_lines_[next], pattern)) return next;
      }
      return std::nullopt;
    }
  }
}

bool DaemonProcess::wait_for_count(const std::regex& pattern, size_t count,
                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t found = 0;
  size_t from = 0;
  while (found < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped to zero: past the deadline, lines already stored are still counted.
    const auto index = wait_for_line(pattern, std::max(left, std::chrono::milliseconds(0)), from);
    if (!index) return false;
    ++found;
    from = *index + 1;
  }
  return true;
}

void DaemonProcess::send_signal(int signal) const { process_.signal(signal); }

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const std::optional<int> status = process_.wait_exit(timeout);
  if (!status) return std::nullopt;
  // Exit code 3 gives 3, death by SIGKILL gives -9. The value is kept, as a child can be reaped
  // only once.
  status_ = WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
  // Joined without holding mu_, which the readers need to finish.
  if (err_reader_.joinable()) err_reader_.join();
  if (out_reader_.joinable()) out_reader_.join();
  return status_;
}

std::vector<std::string> DaemonProcess::err_lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_lines_;
}

std::string DaemonProcess::out_text() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_text_;
}

std::string DaemonProcess::err_text() {
  std::string text;
  for (const std::string& line : err_lines()) text += line + "\n";
  return text;
}

}  // namespace rookwatchd::testing
