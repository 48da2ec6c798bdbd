/*
 * Starts three redis-server processes, joins them into one cluster and answers questions about it
 * by parsing what redis-cli prints. Both constructors go through start(), which fills nodes_,
 * creates the cluster, waits until each node sees it whole and only then reads slot_owner_ from
 * node 0. That table is read once, so owner_of() and key_on() do not notice slots moved later,
 * while the command counters are fetched from the node on each call.
 */
#include "redis_cluster.h"

#include <chrono>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace rookwatchd::testing {
namespace {

constexpr int kSlots = 16384;

// Compares whole lines, so cluster_known_nodes:3 does not match cluster_known_nodes:30. The
// carriage return is cut because Redis ends these lines with CR LF and getline removes only the
// LF.
bool has_line(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l == line) return true;
  }
  return false;
}

}  // namespace

RedisCluster::RedisCluster(std::optional<std::string> password) : password_(std::move(password)) {
  start({});
}

RedisCluster::RedisCluster(const std::vector<std::string>& hosts) {
  if (hosts.size() != kNodes) throw std::runtime_error("a cluster has three nodes");
  start(hosts);
}

void RedisCluster::start(const std::vector<std::string>& hosts) {
  // Client and bus ports are all picked here: the default bus port (port + 10000) may
  // lie beyond 65535 for a port from the ephemeral range.
  std::set<int> ports;
  while (ports.size() < 2 * kNodes) ports.insert(free_port());
  // The set drops a port handed out twice and gives the six in ascending order, two per node: node
  // 0 takes the first as client port and the second as bus port, node 1 the third and fourth. With
  // hosts given, the first of each pair is skipped.
  auto it = ports.begin();
  for (int i = 0; i < kNodes; ++i) {
    const int port = hosts.empty() ? *it : 6379;
    ++it;
    const int bus_port = *it++;
    std::vector<std::string> args = {"--cluster-enabled", "yes",
                                     // Relative to the node's own --dir.
                                     "--cluster-config-file", "nodes.conf", "--cluster-port",
                                     std::to_string(bus_port), "--cluster-node-timeout", "5000"};
    if (password_) {
      args.insert(args.end(), {"--requirepass", *password_, "--masterauth", *password_});
    }
    if (!hosts.empty()) {
      // Off 127.0.0.1 the nodes must name their own address to each other, and talk
      // from it, or they would meet at 127.0.0.1 where none of them listens.
      args.insert(args.end(), {"--cluster-announce-ip", hosts[i], "--bind-source-addr", hosts[i]});
    }
    nodes_.push_back(
        std::make_unique<RedisServer>(hosts.empty() ? "127.0.0.1" : hosts[i], port, args));
  }

  std::vector<std::string> create = {"--cluster", "create"};
  for (int i = 0; i < kNodes; ++i) create.push_back(address(i));
  create.insert(create.end(), {"--cluster-replicas", "0", "--cluster-yes"});
  // Not judged here: wait_until_ok() decides whether the cluster formed, and this text only
  // explains a failure.
  const std::string output = cli(0, create);
  try {
    wait_until_ok();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(e.what()) + "; redis-cli --cluster create said:\n" +
                             output);
  }
  read_slot_owners();
}

RedisCluster::~RedisCluster() = default;

const std::string& RedisCluster::host(int node) const { return nodes_.at(node)->host(); }

int RedisCluster::port(int node) const { return nodes_.at(node)->port(); }

std::string RedisCluster::address(int node) const {
  return host(node) + ":" + std::to_string(port(node));
}

std::string RedisCluster::node_id(int node) const { return cli(node, {"CLUSTER", "MYID"}); }

std::string RedisCluster::cli(int node, const std::vector<std::string>& args) const {
  if (!password_) return nodes_.at(node)->cli(args);
  // The options go first because redis-cli passes on everything after the command's first word as
  // arguments.
  std::vector<std::string> with_auth = {"--no-auth-warning", "-a", *password_};
  with_auth.insert(with_auth.end(), args.begin(), args.end());
  return nodes_.at(node)->cli(with_auth);
}

void RedisCluster::wait_until_ok() const {
  // One deadline covers all three nodes, each asked for its own view of the cluster. It is tested
  // only after a failed check, so a node whose turn comes late is still asked once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < kNodes; ++i) {
    for (;;) {
      const std::string info = cli(i, {"CLUSTER", "INFO"});
      if (has_line(info, "cluster_state:ok") && has_line(info, "cluster_known_nodes:3") &&
          has_line(info, "cluster_slots_ok:16384")) {
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("Redis Cluster node " + address(i) + " is not ok:\n" + info);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

void RedisCluster::read_slot_owners() {
  // CLUSTER NODES, one line per node: <id> <ip:port@bus> <flags> <master> <ping> <pong>
  // <epoch> <link> <slot or range>...
  slot_owner_.assign(kSlots, -1);
  std::istringstream in(cli(0, {"CLUSTER", "NODES"}));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, addr, skip;
    fields >> id >> addr;
    for (int k = 0; k < 6; ++k) fields >> skip;
    const std::string hostport = addr.substr(0, addr.find('@'));
    int node = -1;
    for (int i = 0; i < kNodes; ++i) {
      if (address(i) == hostport) node = i;
    }
    if (node < 0) throw std::runtime_error("unknown node in CLUSTER NODES: " + line);
    std::string range;
    while (fields >> range) {
      if (range.front() == '[') continue;  // a slot being migrated or imported
      const auto dash = range.find('-');
      // An entry 0-5460 gives first 0 and last 5460; a lone 5461 has no dash and becomes a range
      // of one slot.
      const int first = std::stoi(range.substr(0, dash));
      const int last = dash == std::string::npos ? first : std::stoi(range.substr(dash + 1));
      for (int s = first; s <= last; ++s) slot_owner_.at(s) = node;
    }
  }
  for (int s = 0; s < kSlots; ++s) {
    if (slot_owner_[s] < 0) throw std::runtime_error("slot without owner: " + std::to_string(s));
  }
}

int RedisCluster::slot_of(const std::string& key) const {
  // Node 0 can answer for any key, since the slot depends on the key alone. An error text instead
  // of a number makes stoi throw.
  return std::stoi(cli(0, {"CLUSTER", "KEYSLOT", key}));
}

int RedisCluster::owner_of(const std::string& key) const { return slot_owner_.at(slot_of(key)); }

std::string RedisCluster::key_on(int node, const std::string& stem) const {
  // Each try runs redis-cli once. With a hash tag in the stem, such as {a}, all candidates share
  // one slot, so either the first fits or all 1000 fail.
  for (int n = 0; n < 1000; ++n) {
    std::string key = stem + std::to_string(n);
    if (owner_of(key) == node) return key;
  }
  throw std::runtime_error("no key for node " + std::to_string(node) + " from stem " + stem);
}

long long RedisCluster::command_stat(int node, const std::string& command,
                                     const std::string& field) const {
  // cmdstat_get:calls=3,usec=12,usec_per_call=4.00,rejected_calls=1,failed_calls=0
  std::istringstream in(cli(node, {"INFO", "commandstats"}));
  // The colon ends the name, so get does not match cmdstat_getex.
  const std::string head = "cmdstat_" + command + ":";
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(head, 0) != 0) continue;
    std::istringstream pairs(line.substr(head.size()));
    std::string pair;
    while (std::getline(pairs, pair, ',')) {
      const auto eq = pair.find('=');
      // The full name is compared, so calls does not match rejected_calls; for the line shown
      // above, rejected_calls gives 1. A field that is absent ends in the same 0 as an absent
      // command.
      if (pair.substr(0, eq) == field) return std::stoll(pair.substr(eq + 1));
    }
  }
  return 0;
}

long long RedisCluster::calls(int node, const std::string& command) const {
  return command_stat(node, command, "calls");
}

long long RedisCluster::rejected_calls(int node, const std::string& command) const {
  return command_stat(node, command, "rejected_calls");
}

void RedisCluster::reset_stats() const {
  for (int i = 0; i < kNodes; ++i) cli(i, {"CONFIG", "RESETSTAT"});
}

}  // namespace rookwatchd::testing
