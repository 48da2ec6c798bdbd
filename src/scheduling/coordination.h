// Coordination: several daemons on the same check store and state store share the
// rules, each rule's run of a period going to exactly one of them. Opt-in (the
// configuration's `coordination` section); without it a daemon runs every rule itself.
//
// The design in full: scheduling/coordination.md beside this header.
//
// Owned and used by the main thread only; the figures (instance, peers, share) are for
// the heartbeat line and the status endpoint. Throws StoreConnectionError when the state
// store cannot be reached and StoreReplyError for an error reply to the membership.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/value.h"
#include "stores/redis_settings.h"
#include "stores/redisc.h"

namespace rookwatchd {

class Config;

struct CoordinationSettings {
  std::string instance;
};

// How much shorter than two periods a run lease is, and how long after its claim a run
// may start or end without looking at its lease again: a tenth of the period, 0.2 s to
// 5 s.
double lease_margin(double period);
// "<state prefix>:lease:<rule key>".
std::string run_lease_key(std::string_view state_prefix, std::string_view rule_key);

// The `coordination` section: nullopt when it is absent or `enabled` is not true. Throws
// StartupError naming the member when `enabled` is not true or false, or `instance` is
// not a non-empty text without blanks.
std::optional<CoordinationSettings> coordination_settings(const Value& document);
// "<host name>:<process id>", the instance name when none is configured.
std::string default_instance_name();

class Coordinator {
 public:
  Coordinator(CoordinationSettings settings, const RedisStoreOptions& state_store);

  // One rule of a pass, in the order the pass read them.
  struct PassRule {
    std::string_view key;
    bool enabled = false;
    bool pending = false;  // its earlier run on this daemon has not ended
  };
  struct PassClaims {
    std::vector<bool> runs;      // per rule: this daemon holds the rule's run lease
    std::vector<bool> expiries;  // per rule, on a feed pass: this daemon feeds it to expiry
    bool removed_rules = false;  // on a feed pass: this daemon looks for removed rules
    // This instance was missing from the membership though it had passed within the
    // membership window (the store lost its keys): the pass shared by the members of its
    // last pass as well.
    bool rejoined = false;
  };
  // Claims the pass's rules; `period` and `feed_interval` in seconds. A rule still
  // pending here is claimed whoever owns it, so that no other daemon runs it meanwhile.
  PassClaims claim(const std::vector<PassRule>& rules, bool feed, double period,
                   double feed_interval);

  // An orderly stop: removes this instance from the membership and hands back the run
  // leases it holds, but those of rules `running` answers true for (their runs go on and
  // keep their leases until they lapse). A lease goes only while it is still this
  // instance's own, and no sooner than half a period after the last pass that ran its
  // rule (it is shortened to that), so a peer never runs the rule twice in one period.
  // Answers how many leases were handed back; throws as claim() does.
  std::size_t leave(const std::function<bool(const std::string&)>& running);
  // The same at the daemon's stop, after its last pass: the runs still pending in
  // `config` keep their leases. Logs one line (at INFO how many leases went back, or
  // the failure as a warning: the leases then lapse on their own); never throws.
  void leave(Config& config);

  const std::string& instance() const { return settings_.instance; }
  // The other members seen at the last pass, sorted.
  const std::vector<std::string>& peers() const { return peers_; }
  // Enabled rules whose run this daemon holds after the last pass, and how many there were.
  std::size_t share() const { return share_; }
  std::size_t enabled_rules() const { return enabled_; }

  // Key names, for tests and tools.
  std::string lease_key(std::string_view rule_key) const;
  std::string expiry_lease_key(std::string_view rule_key) const;
  std::string removed_rules_key() const;
  std::string members_key() const;

 private:
  CoordinationSettings settings_;
  std::string prefix_;
  RedisClusterWrapper conn_;
  std::vector<std::string> view_;  // the members this pass saw, this one among them
  // The run leases this daemon holds, by rule key: until when (steady clock), as far as
  // it knows.
  std::unordered_map<std::string, double> held_until_;
  std::vector<std::string> peers_;
  double last_pass_ = 0;     // steady clock, when the last pass claimed
  double last_attempt_ = 0;  // steady clock, when the last pass began, failed or not
  double period_ = 0;        // the last pass's period
  std::size_t share_ = 0;
  std::size_t enabled_ = 0;
};

// A worker's look at a rule's run lease, over a state-store connection of its own: who
// holds it now. One thread at a time; throws StoreConnectionError when the state store
// cannot be reached and StoreReplyError for an error reply.
class LeaseCheck {
 public:
  LeaseCheck(std::string instance, const RedisStoreOptions& state_store);

  // The instance named by the rule's run lease; empty when no lease is held.
  std::string holder(std::string_view rule_key);
  const std::string& instance() const { return instance_; }

 private:
  std::string instance_;
  std::string prefix_;
  RedisClusterWrapper conn_;
};

// The member (of a sorted list) that owns a rule: the highest weight of member and rule
// key; empty for no members.
const std::string& owner_of(const std::vector<std::string>& members, std::string_view rule_key);

}  // namespace rookwatchd
