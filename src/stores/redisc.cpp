#include "stores/redisc.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/sigpipe_guard.h"

namespace rookwatchd {
namespace {

// Bounds so that a Redis server that hangs cannot hold a thread for long; the daemon's
// loops notice the exit bit only between commands.
constexpr timeval kConnectTimeout{5, 0};
constexpr timeval kCommandTimeout{10, 0};
// How long the repetition after a broken connection waits for a restarting server to
// listen again, and how often it knocks meanwhile.
constexpr auto kRestartGrace = std::chrono::seconds(1);
constexpr auto kRestartPoll = std::chrono::milliseconds(50);

// hiredis reports a system error as the text of strerror(errno), sometimes after a
// prefix; the text is what it keeps, so that is what is compared.
bool reports(const redisContext* ctx, int error) {
  const std::string_view text = ctx->errstr;
  const std::string_view wanted = std::strerror(error);
  return text.size() >= wanted.size() && text.substr(text.size() - wanted.size()) == wanted;
}

struct RedisContextDeleter {
  void operator()(redisContext* ctx) const { redisFree(ctx); }
};
using RedisContext = std::unique_ptr<redisContext, RedisContextDeleter>;

std::string endpoint_of(const RedisConnArgs& args) {
  return args.host + ":" + std::to_string(args.port);
}

}  // namespace

const redisReply& checked_reply(const RedisReply& reply, std::string_view command) {
  if (reply->type == REDIS_REPLY_ERROR) {
    throw StoreReplyError(std::string(command) + ": " + std::string(reply->str, reply->len));
  }
  return *reply;
}

class RedisClusterWrapper::Link {
 public:
  explicit Link(RedisConnArgs args) : args_(std::move(args)) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The command's reply, error replies included; StoreConnectionError when no reply
  // came, after the one repetition the header describes.
  RedisReply command(const std::vector<std::string_view>& argv) {
    const SigpipeGuard no_sigpipe;
    Failure first;
    if (RedisReply reply = attempt(argv, false, first)) return reply;
    if (first.cause != Cause::kBroken) throw StoreConnectionError(message(first.text));
    Failure second;
    if (RedisReply reply = attempt(argv, true, second)) return reply;
    throw StoreConnectionError(message(first.text + "; on a new connection: " + second.text));
  }

  void move_to(std::string host, int port) {
    drop();
    args_.host = std::move(host);
    args_.port = port;
  }

  const RedisConnArgs& args() const { return args_; }
  std::string endpoint() const { return endpoint_of(args_); }
  // Tells connections apart: a new number for every connection opened, 0 before the first.
  std::uint64_t connection() const { return connection_; }

 private:
  enum class Cause { kBroken, kRefused, kTimedOut, kOther };
  struct Failure {
    Cause cause = Cause::kOther;
    std::string text;
  };

  std::string message(const std::string& cause) const {
    return "Redis " + endpoint() + ": " + cause;
  }

  static Failure failure_of(const redisContext* ctx, bool connecting) {
    const std::string text = ctx->errstr[0] != '\0' ? ctx->errstr : "connection failed";
    if (ctx->err == REDIS_ERR_EOF) return {Cause::kBroken, text};
    if (ctx->err == REDIS_ERR_IO) {
      for (int error : {ECONNRESET, EPIPE, ECONNABORTED, ENOTCONN}) {
        if (reports(ctx, error)) return {Cause::kBroken, text};
      }
      if (reports(ctx, ECONNREFUSED)) return {Cause::kRefused, text};
      for (int error : {EAGAIN, EWOULDBLOCK, ETIMEDOUT}) {
        if (!reports(ctx, error)) continue;
        return {Cause::kTimedOut,
                connecting ? "no connection within " + std::to_string(kConnectTimeout.tv_sec) + " s"
                           : "no reply within " + std::to_string(kCommandTimeout.tv_sec) + " s"};
      }
    }
    return {Cause::kOther, text};
  }

  // One try: opens a connection when there is none, sends the command and reads the
  // reply. Null, with `failure` filled, when the connection failed; it is then dropped.
  RedisReply attempt(const std::vector<std::string_view>& argv, bool wait_for_listener,
                     Failure& failure) {
    if (!ctx_ && !open(wait_for_listener, failure)) return nullptr;
    RedisReply reply = exchange(argv, failure);
    if (!reply) drop();
    return reply;
  }

  RedisReply exchange(const std::vector<std::string_view>& argv, Failure& failure) {
    std::vector<const char*> ptrs;
    std::vector<size_t> lens;
    ptrs.reserve(argv.size());
    lens.reserve(argv.size());
    for (const auto& arg : argv) {
      ptrs.push_back(arg.data());
      lens.push_back(arg.size());
    }
    void* raw =
        redisCommandArgv(ctx_.get(), static_cast<int>(argv.size()), ptrs.data(), lens.data());
    if (raw == nullptr) {
      failure = failure_of(ctx_.get(), false);
      return nullptr;
    }
    return RedisReply(static_cast<redisReply*>(raw));
  }

  bool open(bool wait_for_listener, Failure& failure) {
    const auto give_up = std::chrono::steady_clock::now() + kRestartGrace;
    RedisContext ctx;
    for (;;) {
      ctx.reset(redisConnectWithTimeout(args_.host.c_str(), args_.port, kConnectTimeout));
      if (!ctx) {
        failure = {Cause::kOther, "cannot allocate a connection"};
        return false;
      }
      if (ctx->err == 0) break;
      failure = failure_of(ctx.get(), true);
      ctx.reset();
      if (!wait_for_listener || failure.cause != Cause::kRefused ||
          std::chrono::steady_clock::now() + kRestartPoll > give_up) {
        return false;
      }
      std::this_thread::sleep_for(kRestartPoll);
    }
    redisSetTimeout(ctx.get(), kCommandTimeout);
    ctx_ = std::move(ctx);
    ++connection_;
    if (!args_.password) return true;
    std::vector<std::string_view> auth{"AUTH"};
    if (args_.username) auth.emplace_back(*args_.username);
    auth.emplace_back(*args_.password);
    const RedisReply reply = exchange(auth, failure);
    if (!reply) {
      drop();
      return false;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      // The user is named so a wrong one can be told from a wrong password; the password
      // is never echoed, and the server's text does not contain it.
      const std::string text(reply->str, reply->len);
      const std::string who =
          args_.username ? "user '" + *args_.username + "'" : std::string("the default user");
      drop();
      throw StoreConnectionError(message("authentication as " + who + " failed: " + text));
    }
    return true;
  }

  void drop() { ctx_.reset(); }

  RedisConnArgs args_;
  RedisContext ctx_;
  std::uint64_t connection_ = 0;
};

RedisClusterWrapper::RedisClusterWrapper(RedisConnArgs args)
    : link_(std::make_unique<Link>(std::move(args))) {}

RedisClusterWrapper::~RedisClusterWrapper() = default;

std::string RedisClusterWrapper::endpoint() const { return link_->endpoint(); }

RedisReply RedisClusterWrapper::command(const std::vector<std::string_view>& argv) {
  RedisReply reply = link_->command(argv);
  if (reply->type == REDIS_REPLY_ERROR &&
      redis_exception_handler(std::string_view(reply->str, reply->len))) {
    reply = link_->command(argv);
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
  link_->move_to(std::string(host), port);
  // A redirect means the slots are not where this wrapper last looked.
  forget_topology();
  return true;
}

void RedisClusterWrapper::forget_topology() { topology_ = Topology::kUnknown; }

void RedisClusterWrapper::learn_topology() {
  // CLUSTER SLOTS: one entry per slot range, [first, last, master, replica...], each
  // node as [host, port, id, ...]. An empty host (or "?") stands for the node asked.
  const RedisReply reply = link_->command({"CLUSTER", "SLOTS"});
  topology_connection_ = link_->connection();
  masters_.clear();
  if (reply->type == REDIS_REPLY_ARRAY) {
    for (size_t i = 0; i < reply->elements; ++i) {
      const redisReply* range = reply->element[i];
      if (range->type != REDIS_REPLY_ARRAY || range->elements < 3) continue;
      const redisReply* node = range->element[2];
      if (node->type != REDIS_REPLY_ARRAY || node->elements < 2 ||
          node->element[0]->type != REDIS_REPLY_STRING ||
          node->element[1]->type != REDIS_REPLY_INTEGER) {
        continue;
      }
      RedisConnArgs master = link_->args();
      const std::string host(node->element[0]->str, node->element[0]->len);
      if (!host.empty() && host != "?") master.host = host;
      master.port = static_cast<int>(node->element[1]->integer);
      const std::string endpoint = endpoint_of(master);
      const bool known = std::any_of(masters_.begin(), masters_.end(), [&](const RedisConnArgs& m) {
        return endpoint_of(m) == endpoint;
      });
      if (!known) masters_.push_back(std::move(master));
    }
  }
  topology_ = masters_.empty() ? Topology::kSingle : Topology::kCluster;
  std::erase_if(master_links_, [&](const auto& link) {
    return std::none_of(masters_.begin(), masters_.end(),
                        [&](const RedisConnArgs& m) { return endpoint_of(m) == link.first; });
  });
}

RedisClusterWrapper::Link& RedisClusterWrapper::link_to(const RedisConnArgs& node) {
  const std::string endpoint = endpoint_of(node);
  if (endpoint == link_->endpoint()) return *link_;
  std::unique_ptr<Link>& link = master_links_[endpoint];
  if (!link) link = std::make_unique<Link>(node);
  return *link;
}

std::vector<NodeReply> RedisClusterWrapper::keys_on_every_master(std::string_view pattern) {
  if (topology_ == Topology::kUnknown || topology_connection_ != link_->connection()) {
    learn_topology();
  }
  std::vector<NodeReply> replies;
  if (topology_ == Topology::kSingle) {
    replies.push_back({endpoint(), keys(pattern)});
    return replies;
  }
  bool stale = false;
  try {
    for (const RedisConnArgs& master : masters_) {
      Link& link = link_to(master);
      RedisReply reply = link.command({"KEYS", pattern});
      stale = stale || reply->type == REDIS_REPLY_ERROR;
      replies.push_back({link.endpoint(), std::move(reply)});
    }
  } catch (const StoreConnectionError&) {
    forget_topology();
    throw;
  }
  if (stale) forget_topology();
  return replies;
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
