// A real three-node Redis Cluster for tests: three redis-server processes with cluster
// mode on, on 127.0.0.1 and free ports (client and cluster-bus ports alike), each in
// its own temporary directory with its own cluster config file and no persistence,
// joined with `redis-cli --cluster create` (three masters, no replicas). The
// constructor returns once every node reports cluster_state:ok; the destructor stops
// all three and removes their directories.
//
// With a password every node is started with --requirepass and --masterauth, and every
// helper below authenticates.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "redis_server.h"

namespace rookwatchd::testing {

class RedisCluster {
 public:
  static constexpr int kNodes = 3;

  explicit RedisCluster(std::optional<std::string> password = std::nullopt);
  // The nodes on the given loopback addresses (one per node), each on Redis's own port
  // 6379, as a daemon whose store settings name only a host reaches them.
  explicit RedisCluster(const std::vector<std::string>& hosts);
  ~RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  const std::string& host(int node) const;
  int port(int node) const;
  // "host:port", the way MOVED and ASK replies name a node.
  std::string address(int node) const;
  // The node's cluster id (CLUSTER MYID).
  std::string node_id(int node) const;

  // redis-cli against one node, without cluster redirection (-c is not given), so an
  // error reply such as MOVED shows up as the output.
  std::string cli(int node, const std::vector<std::string>& args) const;

  // The hash slot of a key (CLUSTER KEYSLOT) and the index of the node serving it.
  int slot_of(const std::string& key) const;
  int owner_of(const std::string& key) const;
  // The first of stem + "0", stem + "1", ... that `node` serves.
  std::string key_on(int node, const std::string& stem) const;

  // Per-command counters from INFO commandstats ("get", "set", "eval", ...): commands
  // the node executed, and commands it turned away (a MOVED counts here). Zero when the
  // node has not seen the command since the last reset_stats().
  long long calls(int node, const std::string& command) const;
  long long rejected_calls(int node, const std::string& command) const;
  void reset_stats() const;

 private:
  long long command_stat(int node, const std::string& command, const std::string& field) const;
  void start(const std::vector<std::string>& hosts);
  void wait_until_ok() const;
  void read_slot_owners();

  std::optional<std::string> password_;
  std::vector<std::unique_ptr<RedisServer>> nodes_;
  std::vector<int> slot_owner_;  // node index per hash slot
};

}  // namespace rookwatchd::testing
