#include "redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace rookwatchd::testing {
namespace {

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

RedisServer::RedisServer(std::string host, int port, std::vector<std::string> extra_args)
    : host_(std::move(host)),
      port_(port == 0 ? free_port() : port),
      extra_args_(std::move(extra_args)) {
  char templ[] = "/tmp/rw-redis-XXXXXX";
  if (::mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  start();
}

RedisServer::~RedisServer() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void RedisServer::start() {
  if (pid_ > 0) return;
  std::vector<std::string> args = {"redis-server",
                                   "--bind",
                                   host_,
                                   "--port",
                                   std::to_string(port_),
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--dir",
                                   dir_,
                                   "--protected-mode",
                                   "no",
                                   "--loglevel",
                                   "warning",
                                   "--logfile",
                                   dir_ + "/redis.log"};
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("redis-server", argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<std::string> ping = {"PING"};
    // Extra args may set a password; PING then answers NOAUTH, which still means up.
    const std::string answer = cli(ping);
    if (answer == "PONG" || answer.find("NOAUTH") != std::string::npos) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("redis-server exited at start on " + host_ + ":" +
                               std::to_string(port_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("redis-server did not answer on " + host_);
}

void RedisServer::stop() {
  if (pid_ <= 0) return;
  thaw();
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

void RedisServer::freeze() {
  if (pid_ <= 0 || frozen_) return;
  if (::kill(pid_, SIGSTOP) != 0) throw std::runtime_error("cannot stop redis-server");
  // SIGSTOP takes effect asynchronously; wait until the process is seen stopped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WUNTRACED | WNOHANG) != pid_ || !WIFSTOPPED(status)) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("redis-server did not stop on SIGSTOP");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  frozen_ = true;
}

void RedisServer::thaw() {
  if (pid_ <= 0 || !frozen_) return;
  ::kill(pid_, SIGCONT);
  frozen_ = false;
}

std::string RedisServer::cli(const std::vector<std::string>& args, const std::string& last) const {
  char path[] = "/tmp/rw-redis-arg-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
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
  std::vector<std::string> with_input = {"-x"};
  with_input.insert(with_input.end(), args.begin(), args.end());
  std::string out;
  try {
    out = run_cli(with_input, std::string(" < ") + quote(path));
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
  std::string command = "redis-cli -h " + quote(host_) + " -p " + std::to_string(port_);
  for (const auto& a : args) command += " " + quote(a);
  command += redirect + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace rookwatchd::testing
