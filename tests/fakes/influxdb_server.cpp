#include "influxdb_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "redis_server.h"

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

// Runs a shell command and gives its standard output.
std::string run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

}  // namespace

InfluxdbServer::InfluxdbServer() : http_port_(free_port()), rpc_port_(free_port()) {
  while (rpc_port_ == http_port_) rpc_port_ = free_port();
  char templ[] = "/tmp/rw-influxdb-XXXXXX";
  if (::mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  std::ofstream conf(dir_ + "/influxdb.conf");
  conf << "reporting-disabled = true\n"
       << "bind-address = \"127.0.0.1:" << rpc_port_ << "\"\n"
       << "[meta]\n  dir = \"" << dir_ << "/meta\"\n"
       << "[data]\n  dir = \"" << dir_ << "/data\"\n  wal-dir = \"" << dir_ << "/wal\"\n"
       << "  query-log-enabled = false\n"
       << "[http]\n  enabled = true\n  bind-address = \"127.0.0.1:" << http_port_ << "\"\n"
       << "  log-enabled = false\n"
       << "[monitor]\n  store-enabled = false\n"
       << "[continuous_queries]\n  enabled = false\n"
       << "[logging]\n  level = \"error\"\n";
  conf.close();
  start();
}

InfluxdbServer::~InfluxdbServer() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void InfluxdbServer::start() {
  if (pid_ > 0) return;
  const std::string conf = dir_ + "/influxdb.conf";
  const std::string log = dir_ + "/influxd.log";
  // Everything the child needs is built before fork: only async-signal-safe calls
  // after it.
  std::vector<std::string> args = {"influxd", "run", "-config", conf};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    ::execvp("influxd", argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  const std::string ping = "curl -s -o /dev/null -w '%{http_code}' --max-time 2 " +
                           quote("http://" + host_ + ":" + std::to_string(http_port_) + "/ping");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (run(ping) == "204") return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("influxd exited at start; see " + log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("influxd did not answer /ping on port " + std::to_string(http_port_));
}

void InfluxdbServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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

InfluxdbServer::Reply InfluxdbServer::query(const std::string& q, const std::string& db) const {
  std::string url = "http://" + host_ + ":" + std::to_string(http_port_) + "/query";
  std::string command =
      "curl -s -G --max-time 10 -w '\\n%{http_code}' --data-urlencode " + quote("q=" + q);
  if (!db.empty()) command += " --data-urlencode " + quote("db=" + db);
  command += " " + quote(url);
  std::string out = run(command);
  // The status is the last line, after the body.
  const auto nl = out.rfind('\n');
  Reply reply;
  if (nl == std::string::npos) return reply;
  reply.status = std::strtol(out.c_str() + nl + 1, nullptr, 10);
  reply.body = out.substr(0, nl);
  return reply;
}

}  // namespace rookwatchd::testing
