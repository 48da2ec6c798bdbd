// A real redis-server for tests: started on a loopback address and port of the test's
// choosing, without persistence, in a temporary directory; stopped (SIGTERM, then
// SIGKILL) when the object goes. stop() and start() let a test take the server away
// under a running client and bring it back on the same address; freeze() and thaw()
// stop and continue the process (SIGSTOP, SIGCONT), so the server keeps its connections
// and its listening socket but answers nothing, as a hung server does.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"
#include "free_port.h"
#include "temp_dir.h"

namespace rookwatchd::testing {

class RedisServer {
 public:
  // extra_args are appended to the command line (e.g. {"--requirepass", "pw"}).
  explicit RedisServer(std::string host = "127.0.0.1", int port = 0,
                       std::vector<std::string> extra_args = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  void start();   // waits until the server answers PING
  void stop();    // waits until the process has ended (a frozen server is thawed first)
  void freeze();  // SIGSTOP; the kernel still accepts connections into the backlog
  void thaw();    // SIGCONT

  const std::string& host() const { return host_; }
  int port() const { return port_; }

  // Runs redis-cli against the server and gives its standard output (trailing newline
  // removed). For seeding and inspecting data.
  std::string cli(const std::vector<std::string>& args) const;
  // The same with `last` as the command's last argument, passed on standard input
  // (redis-cli -x): any bytes, of any length (a command line holds at most 128 KiB).
  std::string cli(const std::vector<std::string>& args, const std::string& last) const;

 private:
  std::string run_cli(const std::vector<std::string>& args, const std::string& redirect) const;

  std::string host_;
  int port_;
  std::vector<std::string> extra_args_;
  TempDir dir_{"rw-redis"};
  ChildProcess process_;
};

}  // namespace rookwatchd::testing
