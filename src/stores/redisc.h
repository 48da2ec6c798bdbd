// RedisClusterWrapper: the one Redis connection of a RedisStore. Each operation sends
// one command on the current connection and gives back the server's reply as it came,
// error replies included (they are values the caller looks at).
//
// A MOVED redirect ("MOVED <slot> <host>:<port>") is followed once: the connection moves
// to the named node for good (with the same credentials, as a cluster's nodes share
// them) and the command is sent again there; its outcome, a second MOVED included, is
// the answer. Every other error reply (ASK included) comes back unchanged and the
// connection stays where it was. Connection failures are never redirects.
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
  RedisReply hget(std::string_view key, std::string_view field);
  RedisReply hgetall(std::string_view key);
  RedisReply hset(std::string_view key, std::string_view field, std::string_view value);
  RedisReply keys(std::string_view pattern);
  RedisReply incr(std::string_view key);
  RedisReply incrby(std::string_view key, long long amount);
  // INCRBYFLOAT with the amount; decrfloat sends INCRBYFLOAT with its negation, as
  // Redis has no command to subtract a fraction.
  RedisReply incrfloat(std::string_view key, double amount);
  RedisReply decr(std::string_view key);
  RedisReply decrby(std::string_view key, long long amount);
  RedisReply decrfloat(std::string_view key, double amount);
  RedisReply exists(std::string_view key);
  RedisReply expire(std::string_view key, long long seconds);

  // Sends any command, following one MOVED redirect; the building block of the
  // operations above.
  RedisReply command(const std::vector<std::string_view>& argv);

  // Looks at one error reply: for a MOVED redirect, moves the connection to the named
  // node and answers true (send the command again); for anything else answers false.
  bool redis_exception_handler(std::string_view error);

  // Where the connection points now ("host:port"), for messages.
  std::string endpoint() const;

 private:
  void connect();
  RedisReply send(const std::vector<std::string_view>& argv);

  RedisConnArgs args_;
  redisContext* ctx_ = nullptr;
};

}  // namespace rookwatchd
