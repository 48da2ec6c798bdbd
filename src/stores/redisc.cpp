#include "stores/redisc.h"

#include <sys/time.h>

#include "common/errors.h"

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

}  // namespace rookwatchd
