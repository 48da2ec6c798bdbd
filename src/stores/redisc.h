// RedisClusterWrapper: the one Redis connection of a RedisStore. Each operation sends
// one command on the current connection and gives back the server's reply as it came,
// error replies included (they are values the caller looks at).
//
// The connection is opened at the first command. A connection that fails (refused,
// lost, timed out) raises StoreConnectionError and is dropped; the next command opens
// a new one, so a store outlives a Redis restart. A failed command is not repeated.
//
// Owned by one store, used by one thread; no lock.
#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rookwatchd {

struct RedisConnArgs {
  std::string host = "localhost";
  int port = 6379;
  std::optional<std::string> username;  // present only when given and not empty
  std::optional<std::string> password;  // present only when given and not empty
};

struct RedisReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyDeleter>;

class RedisClusterWrapper {
 public:
  explicit RedisClusterWrapper(RedisConnArgs args);
  ~RedisClusterWrapper();
  RedisClusterWrapper(const RedisClusterWrapper&) = delete;
  RedisClusterWrapper& operator=(const RedisClusterWrapper&) = delete;

  RedisReply get(std::string_view key);
  RedisReply set(std::string_view key, std::string_view value);
  RedisReply del(std::string_view key);
  RedisReply keys(std::string_view pattern);
  RedisReply exists(std::string_view key);

  // Sends any command; the building block of the operations above.
  RedisReply command(const std::vector<std::string_view>& argv);

  // Where the connection points now ("host:port"), for messages.
  std::string endpoint() const;

 private:
  void connect();

  RedisConnArgs args_;
  redisContext* ctx_ = nullptr;
};

}  // namespace rookwatchd
