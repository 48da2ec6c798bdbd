// RedisClusterWrapper: the one Redis connection of a RedisStore. Each operation sends
// one command on the current connection and gives back the server's reply as it came,
// error replies included (they are values the caller looks at).
//
// The design in full: stores/redisc.md beside this header.
//
// Connections. The connection is opened at the first command, with a connect time-out
// of 5 s; every command then waits at most 10 s for its reply, so a frozen server holds
// a thread for one command time-out on an open connection, or one connect time-out and
// one command time-out on a fresh one (AUTH and the command are each bounded).
// A connection that fails raises StoreConnectionError and is dropped; the next command
// opens a new one.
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
