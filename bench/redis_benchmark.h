// redis-benchmark as the benches run it: the figure a client reaches that costs nothing
// but its round trips, on the bench's own redis-server. Header-only, for bench/ only.
#pragma once

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "redis_server.h"

namespace rookwatchd::bench {

// The standard output of a shell command.
inline std::string run_command(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe.get()) != nullptr) out += buf;
  return out;
}

// Requests per second of one command ("GET key", "SET key value"), one client,
// `pipeline` commands to a round trip, `requests` in all (redis-benchmark's CSV:
// "test","rps",...).
inline double redis_benchmark_rps(const testing::RedisServer& redis, const std::string& command,
                                  int pipeline, int requests) {
  const std::string out =
      run_command("redis-benchmark -h " + redis.host() + " -p " + std::to_string(redis.port()) +
                  " -n " + std::to_string(requests) + " -c 1 -P " + std::to_string(pipeline) +
                  " --csv " + command + " 2>&1");
  const auto line = out.rfind("\"" + command.substr(0, command.find(' ')));
  const auto comma = line == std::string::npos ? line : out.find("\",\"", line);
  if (comma == std::string::npos) throw std::runtime_error("redis-benchmark said: " + out);
  return std::stod(out.substr(comma + 3));
}

}  // namespace rookwatchd::bench
