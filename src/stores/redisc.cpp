#include "stores/redisc.h"

#include <sys/time.h>

#include "common/errors.h"
#include "common/json_text.h"

namespace rookwatchd {
namespace {

// Bounds so that a Redis server that hangs cannot hold a thread forever; the daemon's
// loops notice the exit bit only between commands.
constexpr timeval kConnectTimeout{5, 0};
constexpr timeval kCommandTimeout{30, 0};

}  // namespace

RedisClusterWrapper::RedisClusterWrapper(RedisConnArgs args) : args_(std::move(args)) {}

RedisClusterWrapper::~RedisClusterWrapper() {
  if (ctx_ != nullptr) redisFree(ctx_);
}

std::string RedisClusterWrapper::endpoint() const {
  return args_.host + ":" + std::to_string(args_.port);
}

void RedisClusterWrapper::connect() {
  redisContext* ctx = redisConnectWithTimeout(args_.host.c_str(), args_.port, kConnectTimeout);
  if (ctx == nullptr) {
    throw StoreConnectionError("Redis " + endpoint() + ": cannot allocate a connection");
  }
  if (ctx->err != 0) {
    std::string message = "Redis " + endpoint() + ": " + ctx->errstr;
    redisFree(ctx);
    throw StoreConnectionError(message);
  }
  redisSetTimeout(ctx, kCommandTimeout);
  ctx_ = ctx;
  if (args_.password) {
    std::vector<std::string_view> auth{"AUTH"};
    if (args_.username) auth.emplace_back(*args_.username);
    auth.emplace_back(*args_.password);
    RedisReply reply = command(auth);
    if (reply->type == REDIS_REPLY_ERROR) {
      // Never echo the credentials; the server's text does not contain them.
      std::string message =
          "Redis " + endpoint() + ": authentication failed: " + std::string(reply->str, reply->len);
      redisFree(ctx_);
      ctx_ = nullptr;
      throw StoreConnectionError(message);
    }
  }
}

RedisReply RedisClusterWrapper::command(const std::vector<std::string_view>& argv) {
  RedisReply reply = send(argv);
  if (reply->type == REDIS_REPLY_ERROR &&
      redis_exception_handler(std::string_view(reply->str, reply->len))) {
    reply = send(argv);
  }
  return reply;
}

bool RedisClusterWrapper::redis_exception_handler(std::string_view error) {
  // Exactly three words separated by single blanks: MOVED <slot> <host>:<port>.
  const auto first = error.find(' ');
  if (first == std::string_view::npos || error.substr(0, first) != "MOVED") return false;
  const auto second = error.find(' ', first + 1);
  if (second == std::string_view::npos || second == first + 1) return false;
  std::string_view node = error.substr(second + 1);
  if (node.empty() || node.find(' ') != std::string_view::npos) return false;
  // The port follows the last ":", so an IPv6 node (with or without brackets) keeps
  // its colons.
  const auto colon = node.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == node.size()) return false;
  std::string_view host = node.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  for (char c : node.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return false;
    port = port * 10 + (c - '0');
  }
  if (port == 0 || port > 65535) return false;
  if (ctx_ != nullptr) {
    redisFree(ctx_);
    ctx_ = nullptr;
  }
  args_.host = std::string(host);
  args_.port = port;
  return true;
}

RedisReply RedisClusterWrapper::send(const std::vector<std::string_view>& argv) {
  if (ctx_ == nullptr) connect();
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
  ptrs.reserve(argv.size());
  lens.reserve(argv.size());
  for (const auto& arg : argv) {
    ptrs.push_back(arg.data());
    lens.push_back(arg.size());
  }
  void* raw = redisCommandArgv(ctx_, static_cast<int>(argv.size()), ptrs.data(), lens.data());
  if (raw == nullptr) {
    std::string message = "Redis " + endpoint() + ": " +
                          (ctx_->errstr[0] != '\0' ? ctx_->errstr : "connection failed");
    redisFree(ctx_);
    ctx_ = nullptr;
    throw StoreConnectionError(message);
  }
  return RedisReply(static_cast<redisReply*>(raw));
}

RedisReply RedisClusterWrapper::get(std::string_view key) { return command({"GET", key}); }
RedisReply RedisClusterWrapper::set(std::string_view key, std::string_view value) {
  return command({"SET", key, value});
}
RedisReply RedisClusterWrapper::del(std::string_view key) { return command({"DEL", key}); }
RedisReply RedisClusterWrapper::keys(std::string_view pattern) {
  return command({"KEYS", pattern});
}
RedisReply RedisClusterWrapper::exists(std::string_view key) { return command({"EXISTS", key}); }
RedisReply RedisClusterWrapper::hget(std::string_view key, std::string_view field) {
  return command({"HGET", key, field});
}
RedisReply RedisClusterWrapper::hgetall(std::string_view key) { return command({"HGETALL", key}); }
RedisReply RedisClusterWrapper::hset(std::string_view key, std::string_view field,
                                     std::string_view value) {
  return command({"HSET", key, field, value});
}
RedisReply RedisClusterWrapper::incr(std::string_view key) { return command({"INCR", key}); }
RedisReply RedisClusterWrapper::incrby(std::string_view key, long long amount) {
  const std::string n = std::to_string(amount);
  return command({"INCRBY", key, n});
}
RedisReply RedisClusterWrapper::incrfloat(std::string_view key, double amount) {
  const std::string n = float_repr(amount);
  return command({"INCRBYFLOAT", key, n});
}
RedisReply RedisClusterWrapper::decr(std::string_view key) { return command({"DECR", key}); }
RedisReply RedisClusterWrapper::decrby(std::string_view key, long long amount) {
  const std::string n = std::to_string(amount);
  return command({"DECRBY", key, n});
}
RedisReply RedisClusterWrapper::decrfloat(std::string_view key, double amount) {
  return incrfloat(key, -amount);
}
RedisReply RedisClusterWrapper::expire(std::string_view key, long long seconds) {
  const std::string n = std::to_string(seconds);
  return command({"EXPIRE", key, n});
}

}  // namespace rookwatchd
