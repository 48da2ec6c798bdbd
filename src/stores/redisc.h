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
// Connections. The connection is opened at the first command, with a connect time-out
// of 5 s; every command then waits at most 10 s for its reply, so a frozen server holds
// a thread for one command time-out on an open connection, or one connect time-out and
// one command time-out on a fresh one (AUTH and the command are each bounded).
// A connection that fails raises StoreConnectionError and is dropped; the next command
// opens a new one.
//
// A command is repeated once, on a fresh connection, when the connection broke under
// it: the server closed it (EOF), or it was reset or its pipe broke (ECONNRESET, EPIPE,
// ECONNABORTED, ENOTCONN), the way a connection made before a Redis restart fails at
// its next use. Every command the daemon sends is safe to repeat. The fresh connect of
// that repetition waits out a server that is restarting: while it is refused it is
// tried again every 50 ms for up to 1 s. Nothing else is repeated:
//   - a time-out (connect or reply): the server is there but hangs, and a second try
//     would only double the wait;
//   - a refused connect at a command's first try (the server is down, or the last
//     command already waited for it), and an unreachable or unknown host;
//   - an error reply (apart from the MOVED redirect above), AUTH refused included.
// The message of the StoreConnectionError is "Redis <host>:<port>: <cause>", with the
// cause of the repetition added after "; on a new connection: " when there was one. It
// never holds the password or a command's arguments; a refused AUTH names the user
// ("authentication as user 'u' failed: <the server's text>", or "as the default user"
// when only a password is given).
//
// SIGPIPE: a write on a broken connection gives EPIPE, never the signal
// (common/sigpipe_guard.h, for the length of each command).
//
// Key listings over a cluster: keys_on_every_master sends KEYS to every master of the
// Redis Cluster the connection points into, as KEYS alone only lists the keys of the
// node it reaches. Whether the server is a cluster node is asked once per connection
// (CLUSTER SLOTS; an error reply, e.g. from a server without cluster mode, means a
// single Redis, and so does an answer that names no slot at all). The masters found
// are kept until a MOVED is followed, a master fails (connection failure or error
// reply) or the connection is replaced; the next listing then asks again. Masters are
// reached with the connection's credentials, each on a connection of its own, kept
// for later listings, with the same time-outs and repetition as above.
//
// Batches: pipeline() sends many commands in chunks of at most kMaxPipeline, each chunk
// written before the replies of the one before it are read (at most two chunks in
// flight on a connection), so the server is never idle between chunks. On a Redis Cluster each
// command goes to the master that owns its key's slot (the key is the command's second
// word; for EVAL and EVALSHA, the first key), as the masters answered CLUSTER SLOTS; the pipelines
// go out node after node, in the order of the masters' first slots. A MOVED reply inside a batch is
// followed for that command exactly as command() follows it (the connection moves for good, one
// redirect); an ASK or any other error reply answers for its command only. A broken
// connection repeats the chunk it broke on, once, as for a single command (the chunk
// after it may have been written too: it goes out again on the new connection); any
// connection failure fails the whole batch (StoreConnectionError, the masters are
// asked for again next time). Commands of one key keep their order.
//
// Outcomes: with RedisConnArgs::outcomes, every command, pipeline and key listing notes
// whether it was answered (error replies included) or failed with StoreConnectionError
// (a pipeline with a `lost` connection counts as failed), once per call.
//
// Owned by one store, used by one thread; no lock. Logs nothing: every failure goes to
// the caller. Users that only carry settings include stores/redis_settings.h instead.
#pragma once

#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stores/redis_settings.h"

namespace rookwatchd {

struct RedisReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyDeleter>;

// The reply, when it is not an error reply; an error reply throws StoreReplyError
// "<command>: <the server's text>", for callers that want values, not error replies.
const redisReply& checked_reply(const RedisReply& reply, std::string_view command);

// One node's answer to KEYS: where it came from ("host:port") and the reply as it came.
struct NodeReply {
  std::string endpoint;
  RedisReply reply;
};

class RedisClusterWrapper {
 public:
  explicit RedisClusterWrapper(RedisConnArgs args);
  ~RedisClusterWrapper();
  RedisClusterWrapper(const RedisClusterWrapper&) = delete;
  RedisClusterWrapper& operator=(const RedisClusterWrapper&) = delete;

  RedisReply get(std::string_view key);
  RedisReply set(std::string_view key, std::string_view value);
  RedisReply del(std::string_view key);
  RedisReply exists(std::string_view key);
  RedisReply hgetall(std::string_view key);

  // KEYS on every master of a cluster, one reply per master in the order of their first
  // slots; on a single Redis the one reply of KEYS there. A key may appear in two replies
  // while its slot migrates. Throws StoreConnectionError when a node cannot be reached.
  std::vector<NodeReply> keys_on_every_master(std::string_view pattern);

  // Sends any command, following one MOVED redirect; the building block of the
  // operations above.
  RedisReply command(const std::vector<std::string_view>& argv);

  static constexpr std::size_t kMaxPipeline = 1000;
  // One command of a batch: its words, the first three held in place (GET, SET and
  // DEL of one key need no allocation of their own), longer commands on the heap.
  class Argv {
   public:
    Argv(std::initializer_list<std::string_view> words) {
      if (words.size() <= kInline) {
        std::copy(words.begin(), words.end(), inline_.begin());
        size_ = words.size();
      } else {
        heap_.assign(words.begin(), words.end());
        size_ = heap_.size();
      }
    }
    // Any number of words (HSET of many fields).
    explicit Argv(std::vector<std::string_view> words) {
      if (words.size() <= kInline) {
        std::copy(words.begin(), words.end(), inline_.begin());
        size_ = words.size();
      } else {
        heap_ = std::move(words);
        size_ = heap_.size();
      }
    }
    std::span<const std::string_view> words() const {
      return {heap_.empty() ? inline_.data() : heap_.data(), size_};
    }

   private:
    static constexpr std::size_t kInline = 3;
    std::array<std::string_view, kInline> inline_{};
    std::vector<std::string_view> heap_;
    std::size_t size_ = 0;
  };
  // One reply per command, in the order given; see the header's Batches. With `lost`,
  // a connection failure does not throw: the commands whose replies had arrived keep
  // them, every other reply is null, and `lost` holds the StoreConnectionError.
  std::vector<RedisReply> pipeline(const std::vector<Argv>& commands,
                                   std::exception_ptr* lost = nullptr);

  // Looks at one error reply: for a MOVED redirect, moves the connection to the named
  // node and answers true (send the command again); for anything else answers false.
  bool redis_exception_handler(std::string_view error);

  // Where the connection points now ("host:port"), for messages.
  std::string endpoint() const;

 private:
  class Link;  // one connection to one server, with the repetition described above
  enum class Topology { kUnknown, kSingle, kCluster };

  // command(), pipeline() and keys_on_every_master() without noting their outcome.
  RedisReply send_command(const std::vector<std::string_view>& argv);
  std::vector<RedisReply> send_pipeline(const std::vector<Argv>& commands,
                                        std::exception_ptr* lost);
  std::vector<NodeReply> list_keys(std::string_view pattern);
  // The reply, or, for a MOVED the handler takes, the repeated command's reply.
  RedisReply followed(RedisReply reply, std::span<const std::string_view> argv);
  void learn_topology();
  // The master serving the slot, as an index into masters_; -1 when none is known.
  int master_of(int slot) const;
  void forget_topology();
  Link& link_to(const RedisConnArgs& node);

  const std::shared_ptr<OutcomeTimes> outcomes_;  // null: outcomes are not noted
  std::unique_ptr<Link> link_;
  Topology topology_ = Topology::kUnknown;
  std::uint64_t topology_connection_ = 0;  // link_'s connection the answer belongs to
  std::vector<RedisConnArgs> masters_;
  struct SlotRange {
    int first;
    int last;
    int master;  // index into masters_
  };
  std::vector<SlotRange> slot_ranges_;                         // sorted by first slot
  std::map<std::string, std::unique_ptr<Link>> master_links_;  // by "host:port"
};

}  // namespace rookwatchd
