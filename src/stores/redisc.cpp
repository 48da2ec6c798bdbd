#include "stores/redisc.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "common/errors.h"
#include "common/outcome_times.h"
#include "common/sigpipe_guard.h"
#include "stores/redis_commands.h"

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

  // One reply per command, in order, for at most kMaxPipeline commands sent in one
  // write; the failures and the one repetition of command(). When it throws, `arrived`
  // (if given) holds the replies that did come, the first commands' in order, from
  // whichever try got further.
  // `after_stream`: the chunk is the one a stream() stopped at; when the stream failed
  // there, that was the chunk's first try.
  std::vector<RedisReply> commands(const std::vector<const Argv*>& batch,
                                   std::vector<RedisReply>* arrived = nullptr,
                                   bool after_stream = false) {
    const SigpipeGuard no_sigpipe;
    std::vector<RedisReply> replies;
    Failure first;
    if (after_stream && stream_failed_) {
      first = stream_failure_;
    } else if (attempt_many(batch, false, first, replies)) {
      return replies;
    }
    if (arrived != nullptr) *arrived = std::move(replies);
    if (first.cause != Cause::kBroken) throw StoreConnectionError(message(first.text));
    Failure second;
    replies.clear();
    if (attempt_many(batch, true, second, replies)) return replies;
    if (arrived != nullptr && replies.size() > arrived->size()) *arrived = std::move(replies);
    throw StoreConnectionError(message(first.text + "; on a new connection: " + second.text));
  }

  // The chunks from `from` on an open connection, each written before the replies of
  // the one before it are read, so that the server has the next chunk to work on while
  // this thread reads: at most two chunks are in flight. Answers how many chunks came
  // back whole, their replies in `replies` (a chunk it stopped at keeps those that
  // came). It stops at the first failure, dropping the connection, and does nothing
  // without one: commands(..., after_stream) then takes that chunk, with its repetition.
  std::size_t stream(const std::vector<std::vector<const Argv*>>& chunks, std::size_t from,
                     std::vector<std::vector<RedisReply>>& replies) {
    stream_failed_ = false;
    if (!ctx_ || from >= chunks.size()) return 0;
    stream_failed_ = true;
    if (!send_chunk(chunks[from], stream_failure_)) return 0;
    for (std::size_t k = from; k < chunks.size(); ++k) {
      if (k + 1 < chunks.size() && !send_chunk(chunks[k + 1], stream_failure_)) return k - from;
      if (!read_replies(chunks[k].size(), stream_failure_, replies[k])) return k - from;
    }
    stream_failed_ = false;
    return chunks.size() - from;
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

  static Failure timed_out(bool connecting) {
    return {Cause::kTimedOut,
            connecting ? "no connection within " + std::to_string(kConnectTimeout.tv_sec) + " s"
                       : "no reply within " + std::to_string(kCommandTimeout.tv_sec) + " s"};
  }

  // The failure of the hiredis call that just failed on `ctx`, from the kind of error
  // hiredis reports and, for an I/O error, `error`, the errno that call left: the peer
  // gone, a refusal, a time-out (a socket time-out shows as EAGAIN), or anything else.
  // The text is hiredis's own.
  static Failure failure_of(const redisContext* ctx, int error, bool connecting) {
    std::string text = ctx->errstr[0] != '\0' ? ctx->errstr : "connection failed";
    switch (ctx->err) {
      case REDIS_ERR_EOF: return {Cause::kBroken, std::move(text)};
#ifdef REDIS_ERR_TIMEOUT
      case REDIS_ERR_TIMEOUT: return timed_out(connecting);
#endif
      case REDIS_ERR_IO: break;
      default: return {Cause::kOther, std::move(text)};
    }
    switch (error) {
      case ECONNRESET:
      case EPIPE:
      case ECONNABORTED:
      case ENOTCONN: return {Cause::kBroken, std::move(text)};
      case ECONNREFUSED: return {Cause::kRefused, std::move(text)};
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      case EAGAIN:
      case ETIMEDOUT: return timed_out(connecting);
      default: return {Cause::kOther, std::move(text)};
    }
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

  // attempt() for a batch: the commands are written, then the replies are read in
  // order. On a failure `replies` keeps those that came before it.
  bool attempt_many(const std::vector<const Argv*>& batch, bool wait_for_listener, Failure& failure,
                    std::vector<RedisReply>& replies) {
    replies.clear();
    if (!ctx_ && !open(wait_for_listener, failure)) return false;
    return send_chunk(batch, failure) && read_replies(batch.size(), failure, replies);
  }

  // The whole chunk in the protocol's own form in out_, handed to hiredis in one piece,
  // rather than two allocations and a copy per command in the client library.
  void format_chunk(const std::vector<const Argv*>& chunk) {
    std::size_t size = 0;
    for (const Argv* argv : chunk) size += redis_command_size(argv->words());
    out_.clear();
    out_.reserve(size);
    for (const Argv* argv : chunk) append_redis_command(out_, argv->words());
  }

  // Queues the chunk and writes out all that hiredis holds, so that nothing is left
  // unsent between chunks and the replies that follow are only read. On a failure the
  // connection is dropped.
  bool send_chunk(const std::vector<const Argv*>& chunk, Failure& failure) {
    format_chunk(chunk);
    int status = redisAppendFormattedCommand(ctx_.get(), out_.data(), out_.size());
    // A large chunk's room is not kept for the life of the connection.
    if (out_.capacity() > kKeptOutputRoom) std::string().swap(out_);
    for (int done = 0; status == REDIS_OK && done == 0;) {
      status = redisBufferWrite(ctx_.get(), &done);
    }
    if (status == REDIS_OK) return true;
    failure = failure_of(ctx_.get(), errno, false);
    drop();
    return false;
  }

  // The next `count` replies, in order; on a failure the connection is dropped and
  // `replies` keeps those that came.
  bool read_replies(std::size_t count, Failure& failure, std::vector<RedisReply>& replies) {
    replies.clear();
    replies.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      void* raw = nullptr;
      if (redisGetReply(ctx_.get(), &raw) != REDIS_OK || raw == nullptr) {
        failure = failure_of(ctx_.get(), errno, false);
        drop();
        return false;
      }
      replies.emplace_back(static_cast<redisReply*>(raw));
    }
    return true;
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
      failure = failure_of(ctx_.get(), errno, false);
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
      failure = failure_of(ctx.get(), errno, true);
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

  // Room for a chunk's text kept between chunks; a larger one is given back once hiredis
  // holds its copy.
  static constexpr std::size_t kKeptOutputRoom = std::size_t{64} * 1024;

  RedisConnArgs args_;
  RedisContext ctx_;
  std::uint64_t connection_ = 0;
  std::string out_;         // the chunk being written
  Failure stream_failure_;  // why the last stream() stopped, when stream_failed_
  bool stream_failed_ = false;
};

RedisClusterWrapper::RedisClusterWrapper(RedisConnArgs args)
    : outcomes_(args.outcomes), link_(std::make_unique<Link>(std::move(args))) {}

RedisClusterWrapper::~RedisClusterWrapper() = default;

std::string RedisClusterWrapper::endpoint() const { return link_->endpoint(); }

RedisReply RedisClusterWrapper::command(const std::vector<std::string_view>& argv) {
  return noted_outcome(outcomes_.get(), [&] { return send_command(argv); });
}

RedisReply RedisClusterWrapper::send_command(const std::vector<std::string_view>& argv) {
  return followed(link_->command(argv), argv);
}

RedisReply RedisClusterWrapper::followed(RedisReply reply, std::span<const std::string_view> argv) {
  if (reply->type == REDIS_REPLY_ERROR &&
      redis_exception_handler(std::string_view(reply->str, reply->len))) {
    return link_->command(std::vector<std::string_view>(argv.begin(), argv.end()));
  }
  return reply;
}

int RedisClusterWrapper::master_of(int slot) const {
  const auto after = std::upper_bound(slot_ranges_.begin(), slot_ranges_.end(), slot,
                                      [](int s, const SlotRange& r) { return s < r.first; });
  if (after == slot_ranges_.begin()) return -1;
  const SlotRange& range = *std::prev(after);
  return slot <= range.last ? range.master : -1;
}

std::vector<RedisReply> RedisClusterWrapper::pipeline(const std::vector<Argv>& commands,
                                                      std::exception_ptr* lost) {
  if (commands.empty()) return {};
  return noted_outcome(
      outcomes_.get(), [&] { return send_pipeline(commands, lost); }, lost);
}

std::vector<RedisReply> RedisClusterWrapper::send_pipeline(const std::vector<Argv>& commands,
                                                           std::exception_ptr* lost) {
  std::vector<RedisReply> replies(commands.size());
  if (commands.empty()) return replies;
  if (topology_ == Topology::kUnknown || topology_connection_ != link_->connection()) {
    try {
      learn_topology();
    } catch (const StoreConnectionError&) {
      if (lost == nullptr) throw;
      *lost = std::current_exception();
      return replies;
    }
  }
  // Command indices per destination: one group per master, the last one for the
  // connection itself (a single Redis, or a slot no master claimed).
  std::vector<std::vector<std::size_t>> groups(masters_.size() + 1);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string_view* key = redis_routing_key(commands[i].words());
    const int master =
        topology_ == Topology::kCluster && key != nullptr ? master_of(redis_key_slot(*key)) : -1;
    groups[master >= 0 ? static_cast<std::size_t>(master) : masters_.size()].push_back(i);
  }
  // The links are looked up before anything is sent: a MOVED followed below changes the
  // masters this wrapper knows.
  std::vector<Link*> links;
  links.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    links.push_back(g < masters_.size() && !groups[g].empty() ? &link_to(masters_[g])
                                                              : link_.get());
  }
  try {
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const std::vector<std::size_t>& group = groups[g];
      std::vector<std::vector<const Argv*>> chunks;
      chunks.reserve((group.size() + kMaxPipeline - 1) / kMaxPipeline);
      for (std::size_t start = 0; start < group.size(); start += kMaxPipeline) {
        const std::size_t end = std::min(group.size(), start + kMaxPipeline);
        std::vector<const Argv*>& chunk = chunks.emplace_back();
        chunk.reserve(end - start);
        for (std::size_t k = start; k < end; ++k) chunk.push_back(&commands[group[k]]);
      }
      std::vector<std::vector<RedisReply>> answers(chunks.size());
      // The replies that came before a failure still answer their commands: those of
      // the first `whole` chunks and `partial` of the chunk after them.
      const auto keep = [&](std::size_t whole, std::vector<RedisReply>& partial) {
        std::size_t at = 0;
        for (std::size_t c = 0; c < whole; ++c) {
          for (RedisReply& reply : answers[c]) replies[group[at++]] = std::move(reply);
        }
        for (RedisReply& reply : partial) replies[group[at++]] = std::move(reply);
      };
      // Chunks stream while the connection holds; the chunk a stream stops at goes
      // through commands(), with its repetition, and the stream goes on after it.
      std::size_t next = 0;
      while (next < chunks.size()) {
        next += links[g]->stream(chunks, next, answers);
        if (next == chunks.size()) break;
        std::vector<RedisReply> arrived;
        try {
          answers[next] = links[g]->commands(chunks[next], &arrived, true);
        } catch (const StoreConnectionError&) {
          if (answers[next].size() > arrived.size()) arrived = std::move(answers[next]);
          keep(next, arrived);
          throw;
        }
        ++next;
      }
      std::vector<RedisReply> none;
      keep(chunks.size(), none);
    }
  } catch (const StoreConnectionError&) {
    forget_topology();
    if (lost == nullptr) throw;
    *lost = std::current_exception();
  }
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (!replies[i]) continue;
    if (lost == nullptr) {
      replies[i] = followed(std::move(replies[i]), commands[i].words());
      continue;
    }
    try {
      replies[i] = followed(std::move(replies[i]), commands[i].words());
    } catch (const StoreConnectionError&) {
      replies[i].reset();
      if (!*lost) *lost = std::current_exception();
    }
  }
  return replies;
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
  slot_ranges_.clear();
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
      const auto known =
          std::find_if(masters_.begin(), masters_.end(),
                       [&](const RedisConnArgs& m) { return endpoint_of(m) == endpoint; });
      const int index = static_cast<int>(known - masters_.begin());
      if (known == masters_.end()) masters_.push_back(std::move(master));
      if (range->element[0]->type == REDIS_REPLY_INTEGER &&
          range->element[1]->type == REDIS_REPLY_INTEGER) {
        slot_ranges_.push_back({static_cast<int>(range->element[0]->integer),
                                static_cast<int>(range->element[1]->integer), index});
      }
    }
  }
  std::sort(slot_ranges_.begin(), slot_ranges_.end(),
            [](const SlotRange& a, const SlotRange& b) { return a.first < b.first; });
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
  return noted_outcome(outcomes_.get(), [&] { return list_keys(pattern); });
}

std::vector<NodeReply> RedisClusterWrapper::list_keys(std::string_view pattern) {
  if (topology_ == Topology::kUnknown || topology_connection_ != link_->connection()) {
    learn_topology();
  }
  std::vector<NodeReply> replies;
  if (topology_ == Topology::kSingle) {
    replies.push_back({endpoint(), send_command({"KEYS", pattern})});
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
RedisReply RedisClusterWrapper::exists(std::string_view key) { return command({"EXISTS", key}); }
RedisReply RedisClusterWrapper::hgetall(std::string_view key) { return command({"HGETALL", key}); }

}  // namespace rookwatchd
