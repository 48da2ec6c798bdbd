/*
 * Runs one redis-server as a child process and talks to it through redis-cli command lines. Host
 * and port are settled in the constructor, so each start() comes back on the same address, and
 * start() itself polls with cli() until the server responds. Both cli() overloads end in
 * run_cli(), which quotes the arguments and collects the output.
 */
#include "redis_server.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace rookwatchd::testing {

RedisServer::RedisServer(std::string host, int port, std::vector<std::string> extra_args)
    : host_(std::move(host)),
      port_(port == 0 ? free_port() : port),
      extra_args_(std::move(extra_args)) {
  start();
}

RedisServer::~RedisServer() { stop(); }

void RedisServer::start() {
  if (process_.running()) return;
  ChildOptions child;
  // The empty --save and --appendonly no keep data in memory only, so unless extra_args_ change
  // that, the server is empty after stop() and start().
  child.argv = {"redis-server",
                "--bind",
                host_,
                "--port",
                std::to_string(port_),
                "--save",
                "",
                "--appendonly",
                "no",
                "--dir",
                dir_.path(),
                "--protected-mode",
                "no",
                "--loglevel",
                "warning",
                "--logfile",
                dir_.path() + "/redis.log"};
  child.argv.insert(child.argv.end(), extra_args_.begin(), extra_args_.end());
  process_.start(child);
  // Extra args may set a password; PING then answers NOAUTH, which still means up.
  const auto answers = [this] {
    const std::string answer = cli({"PING"});
    // A refused connection also yields text, since run_cli() captures standard error. Only these
    // two replies count as up; anything else means poll again.
    return answer == "PONG" || answer.find("NOAUTH") != std::string::npos;
  };
  switch (process_.wait_ready(answers, std::chrono::seconds(10), std::chrono::milliseconds(20))) {
    case ChildProcess::Readiness::ready: return;
    case ChildProcess::Readiness::exited:
      throw std::runtime_error("redis-server exited at start on " + host_ + ":" +
                               std::to_string(port_));
    case ChildProcess::Readiness::timed_out: break;
  }
  throw std::runtime_error("redis-server did not answer on " + host_);
}

void RedisServer::stop() { process_.stop(std::chrono::seconds(5)); }

void RedisServer::freeze() { process_.freeze("redis-server"); }

void RedisServer::thaw() { process_.thaw(); }

// The bytes of `last` travel through a temporary file that becomes redis-cli's standard input.
// Once created, the file is removed on every way out, including when run_cli() throws.
std::string RedisServer::cli(const std::vector<std::string>& args, const std::string& last) const {
  char path[] = "/tmp/rw-redis-arg-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  // write() may take fewer bytes than asked, so the loop goes on from where it stopped. With an
  // empty `last` it does not run and the file stays empty.
  for (size_t done = 0; done < last.size();) {
    const ssize_t n = ::write(fd, last.data() + done, last.size() - done);
    if (n <= 0) {
      ::close(fd);
      ::unlink(path);
      throw std::runtime_error("cannot write the argument file");
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // -x has to stand before the command words to be read as an option of redis-cli.
  std::vector<std::string> with_input = {"-x"};
  with_input.insert(with_input.end(), args.begin(), args.end());
  std::string out;
  try {
    out = run_cli(with_input, std::string(" < ") + shell_quote(path));
  } catch (...) {
    ::unlink(path);
    throw;
  }
  ::unlink(path);
  return out;
}

std::string RedisServer::cli(const std::vector<std::string>& args) const {
  return run_cli(args, "");
}

std::string RedisServer::run_cli(const std::vector<std::string>& args,
                                 const std::string& redirect) const {
  std::string command = "redis-cli -h " + shell_quote(host_) + " -p " + std::to_string(port_);
  for (const auto& a : args) command += " " + shell_quote(a);
  // The redirect is appended unquoted because the shell must interpret it; its path was quoted by
  // the caller.
  command += redirect + " 2>&1";
  // All trailing newlines go, so a stored value that itself ends in newlines comes back without
  // them.
  std::string out = run_shell(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace rookwatchd::testing
