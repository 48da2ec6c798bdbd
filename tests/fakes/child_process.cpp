/*
 * Runs one program at a time as a child process. start() prepares the arguments, environment, file
 * and pipes in the parent, then forks, and the child only rewires its descriptors and execs. pid_
 * is positive from a successful fork until the child is reaped, and both kill() and wait_exit()
 * reap it, store the raw status in status_ and set pid_ back to -1. stop() is built on those two,
 * and freeze() and thaw() track a stopped child in frozen_. The free functions at the end serve
 * callers that read a port line or drive shell tools.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace rookwatchd::testing {
namespace {

// The result points into `strings`, which must outlive it unchanged. The closing null is what
// execve takes as the end, so {"echo", "x"} gives three entries.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec keeps stray copies of the write end out of other children, where they would hold
  // back the reader's end of file. The dup2 copies do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace

// The self-check matters: without it reset() would close the very descriptor being moved.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ChildProcess::~ChildProcess() { kill(); }

void ChildProcess::start(const ChildOptions& options) {
  kill();
  std::vector<std::string> argv_text = options.argv;
  // execvp may allocate while it walks PATH, so the walk happens before fork. A program
  // not found stays as given: execve then fails in the child, which ends with 127 as a
  // shell's would.
  std::string program = argv_text.at(0);
  if (program.find('/') == std::string::npos) {
    const std::string found = find_on_path(program);
    if (!found.empty()) program = found;
  }
  // An engaged but empty list yields just the terminating null, so the child gets no variables at
  // all, unlike an absent list.
  std::vector<std::string> env_text = options.env.value_or(std::vector<std::string>{});
  std::vector<char*> argv = pointers(argv_text);
  std::vector<char*> own_env = pointers(env_text);
  char** envp = options.env ? own_env.data() : environ;
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  Fd output;
  if (!options.output_file.empty()) {
    output =
        Fd(::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  }
  Pipe out;
  Pipe err;
  if (options.pipe_stdout) out = make_pipe();
  if (options.pipe_stderr) err = make_pipe();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (output.get() >= 0) {
      ::dup2(output.get(), STDOUT_FILENO);
      ::dup2(output.get(), STDERR_FILENO);
    }
    // Done after the output file, so a stream with both options set goes to the pipe.
    if (out.write.get() >= 0) ::dup2(out.write.get(), STDOUT_FILENO);
    if (err.write.get() >= 0) ::dup2(err.write.get(), STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // An ignored signal stays ignored across execve, so each one is put back to default here.
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);  // SIGKILL/SIGSTOP refuse
    // The directory changes before execve, so a relative program path such as "./x" is resolved
    // from cwd.
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp);
    ::_exit(127);
  }
  pid_ = pid;
  frozen_ = false;
  // Forgets the previous child's status, which wait_exit() would otherwise report for this one.
  status_.reset();
  // Only the read ends are kept. The parent's write ends close on return, so a reader sees end of
  // file once the child's side is closed.
  stdout_ = std::move(out.read);
  stderr_ = std::move(err.read);
}

Fd ChildProcess::take_stdout() { return std::move(stdout_); }

Fd ChildProcess::take_stderr() { return std::move(stderr_); }

ChildProcess::Readiness ChildProcess::wait_ready(const std::function<bool()>& ready,
                                                 std::chrono::milliseconds timeout,
                                                 std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // `ready` is asked before the exit check, so a child that became ready and then ended counts as
  // ready. A zero timeout never asks.
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return Readiness::ready;
    if (wait_exit(std::chrono::milliseconds(0))) return Readiness::exited;
    std::this_thread::sleep_for(interval);
  }
  return Readiness::timed_out;
}

void ChildProcess::signal(int signal) const {
  // The guard is essential: kill() with pid -1 would signal every process the test may signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  // A stopped process would leave SIGTERM pending and use up the whole grace period.
  thaw();
  ::kill(pid_, SIGTERM);
  // Tests for an empty optional, not for the status value: a clean exit gives 0 and still counts
  // as ended.
  if (!wait_exit(grace)) kill();
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  status_ = status;
  pid_ = -1;
  frozen_ = false;
}

void ChildProcess::freeze(const std::string& what) {
  if (pid_ <= 0 || frozen_) return;
  if (::kill(pid_, SIGSTOP) != 0) throw std::runtime_error("cannot stop " + what);
  // SIGSTOP takes effect asynchronously; wait until the process is seen stopped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // `status` is filled in only when waitpid returns the pid, hence the order of the two tests.
  while (::waitpid(pid_, &status, WUNTRACED | WNOHANG) != pid_ || !WIFSTOPPED(status)) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error(what + " did not stop on SIGSTOP");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  frozen_ = true;
}

void ChildProcess::thaw() {
  if (pid_ <= 0 || !frozen_) return;
  ::kill(pid_, SIGCONT);
  frozen_ = false;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // Checked before the deadline, so a zero timeout still makes one check.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      pid_ = -1;
      frozen_ = false;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int read_port_line(int fd, std::chrono::milliseconds timeout, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error(what + " did not start in time");
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check above.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error(what + " exited at start");
    line.append(buf, static_cast<size_t>(n));
  }
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error(what + " said: " + line);
  // For "PORT 4711\n" the text from index 5 is "4711\n", and stoi stops at the newline.
  return std::stoi(line.substr(5));
}

std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry means the current directory: "/a::/b" tries /a, then ".", then /b.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string run_shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ::pclose(pipe);
  // The command's exit status is dropped, so callers judge success by the output alone.
  return out;
}

}  // namespace rookwatchd::testing
