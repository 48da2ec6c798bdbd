#include "scheduling/coordination.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <utility>

#include "common/clock.h"
#include "common/errors.h"
#include "stores/key_value_store.h"

namespace rookwatchd {
namespace {

// Adds the instance with the server's time, drops members not seen for ARGV[2] ms, and
// answers the members left. The set itself goes when nobody has been seen for as long.
constexpr const char* kMembersScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local window = tonumber(ARGV[2])
redis.call('ZADD', KEYS[1], now, ARGV[1])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - window)
redis.call('PEXPIRE', KEYS[1], window)
return redis.call('ZRANGE', KEYS[1], 0, -1)
)lua";

// Renews a lease only while it is the instance's own.
constexpr const char* kRenewScript = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('PEXPIRE', KEYS[1], ARGV[2])
end
return 0
)lua";

// How much shorter than the period a run lease is: long enough that the holder's next
// pass, a period later give or take how long its reading took, finds it lapsed.
double lease_margin(double period) { return std::clamp(period / 10, 0.2, 5.0); }

std::string millis(double seconds) {
  return std::to_string(std::max<long long>(1, std::llround(seconds * 1000)));
}

// The weight of an instance for a rule: FNV-1a over both, finished with a 64-bit mixer
// so that similar names and keys spread evenly.
std::uint64_t order_of(std::string_view instance, std::string_view key) {
  std::uint64_t h = 14695981039346656037ULL;
  const auto mix = [&h](std::string_view text) {
    for (const char c : text) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ULL;
    }
  };
  mix(instance);
  h ^= 0xff;
  h *= 1099511628211ULL;
  mix(key);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// The members a membership reply names, sorted, the instance itself among them.
std::vector<std::string> members_seen(const RedisReply& reply, const std::string& me) {
  const redisReply& seen = checked_reply(reply, "EVAL (coordination members)");
  std::vector<std::string> members;
  if (seen.type == REDIS_REPLY_ARRAY) {
    for (std::size_t i = 0; i < seen.elements; ++i) {
      const redisReply* m = seen.element[i];
      if (m != nullptr && m->type == REDIS_REPLY_STRING) members.emplace_back(m->str, m->len);
    }
  }
  if (std::find(members.begin(), members.end(), me) == members.end()) members.push_back(me);
  std::sort(members.begin(), members.end());
  return members;
}

bool is_ok(const RedisReply& reply) { return reply && reply->type == REDIS_REPLY_STATUS; }

}  // namespace

std::optional<CoordinationSettings> coordination_settings(const Value& document) {
  if (!document.is_object() || !document.contains("coordination")) return std::nullopt;
  const Value& section = document.at("coordination");
  if (!section.is_object()) {
    throw StartupError("configuration: section 'coordination' must be a JSON object");
  }
  const auto enabled = section.find("enabled");
  if (enabled != section.end() && !enabled->is_boolean()) {
    throw StartupError("configuration: 'coordination.enabled' must be true or false");
  }
  if (enabled == section.end() || !enabled->get<bool>()) return std::nullopt;
  CoordinationSettings settings;
  if (!section.contains("instance")) {
    settings.instance = default_instance_name();
    return settings;
  }
  const Value& instance = section.at("instance");
  if (instance.is_string()) settings.instance = instance.get<std::string>();
  if (settings.instance.empty() ||
      std::any_of(settings.instance.begin(), settings.instance.end(),
                  [](unsigned char c) { return c <= ' ' || c == 0x7f; })) {
    throw StartupError(
        "configuration: 'coordination.instance' must be a non-empty text without blanks or "
        "control characters");
  }
  return settings;
}

std::string default_instance_name() {
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    std::snprintf(host, sizeof host, "%s", "localhost");
  }
  return std::string(host) + ":" + std::to_string(getpid());
}

const std::string& owner_of(const std::vector<std::string>& members, std::string_view rule_key) {
  static const std::string kNobody;
  const std::string* owner = &kNobody;
  std::uint64_t best = 0;
  for (const std::string& m : members) {
    const std::uint64_t weight = order_of(m, rule_key);
    if (owner == &kNobody || weight > best || (weight == best && m < *owner)) {
      owner = &m;
      best = weight;
    }
  }
  return *owner;
}

Coordinator::Coordinator(CoordinationSettings settings, const RedisStoreOptions& state_store)
    : settings_(std::move(settings)),
      prefix_(state_store.prefix),
      conn_(conn_args_of(state_store)) {}

std::string Coordinator::lease_key(std::string_view rule_key) const {
  return prefix_ + KeyValueStore::kSeparator + "lease" + KeyValueStore::kSeparator +
         std::string(rule_key);
}

std::string Coordinator::expiry_lease_key(std::string_view rule_key) const {
  return prefix_ + KeyValueStore::kSeparator + "lease" + KeyValueStore::kSeparator + "expiry" +
         KeyValueStore::kSeparator + std::string(rule_key);
}

std::string Coordinator::removed_rules_key() const {
  return prefix_ + KeyValueStore::kSeparator + "lease" + KeyValueStore::kSeparator +
         "removed-rules";
}

std::string Coordinator::members_key() const {
  return prefix_ + KeyValueStore::kSeparator + "members";
}

Coordinator::PassClaims Coordinator::claim(const std::vector<PassRule>& rules, bool feed,
                                           double period, double feed_interval) {
  const std::string& me = settings_.instance;
  const std::string members = members_key();
  // A member refreshes its entry once a pass, a period apart give or take its reading's
  // jitter: one not seen for a little longer has stopped, and its share is taken over.
  const std::string window = millis(period + 2 * lease_margin(period));
  // A run lease lasts two periods less the margin: a daemon claims a rule at one pass,
  // runs it on the same lease at the next, and claims it again at the one after, when
  // it has just lapsed. So each pass claims about half of its rules, and a dead daemon's
  // leases have all lapsed two periods after its last pass.
  const double lease_seconds = 2 * period - lease_margin(period);
  const std::string lease = millis(lease_seconds);
  const std::string expiry_lease = millis(feed_interval);
  const std::string removed_key = removed_rules_key();  // the commands below only view it
  // A lease known to be held is used only while this much of it is left, for the
  // difference between this daemon's clock and the server's expiry.
  const double safety = lease_margin(period) / 2;

  // The members as they are now (one command), so that a member gone is left out at the
  // first pass after its entry lapsed, not one pass later.
  view_ = members_seen(conn_.command({"EVAL", kMembersScript, "1", members, me, window}), me);
  const auto owned_here = [&](std::string_view key) { return owner_of(view_, key) == me; };

  // One pipelined round trip: a claim of every enabled rule this daemon owns among the
  // members, or whose run is still going here, unless it holds the rule's lease already
  // for longer than this pass needs.
  const double now = steady_seconds();
  std::unordered_map<std::string, double> held;  // this pass's leases, by rule key
  std::vector<std::string> keys(rules.size());   // the run lease of each claimed rule
  std::vector<RedisClusterWrapper::Argv> first;
  std::vector<RedisClusterWrapper::Argv> second;  // releases, renewals, a feed's claims
  first.reserve(rules.size());
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> claimed_at(rules.size(), kNone);  // index into `first`
  PassClaims claims;
  claims.runs.assign(rules.size(), false);
  claims.expiries.assign(rules.size(), false);
  std::size_t enabled = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!rules[i].enabled) continue;
    ++enabled;
    const std::string key(rules[i].key);
    const auto known = held_until_.find(key);
    const bool holding = known != held_until_.end() && known->second > now + safety;
    if (!rules[i].pending && !owned_here(key)) {
      // Owned elsewhere now (a member joined): given back, so its owner need not wait.
      if (holding) {
        keys[i] = lease_key(key);
        second.push_back({"DEL", keys[i]});
      }
      continue;
    }
    if (holding) {
      claims.runs[i] = true;
      held[key] = known->second;
      // A run still going keeps its lease past the next pass, which looks again.
      if (rules[i].pending && known->second < now + period + safety) {
        keys[i] = lease_key(key);
        second.push_back({"PEXPIRE", keys[i], lease});
        held[key] = now + lease_seconds;
      }
      continue;
    }
    keys[i] = lease_key(key);
    claimed_at[i] = first.size();
    first.push_back({"SET", keys[i], me, "NX", "GET", "PX", lease});
  }
  const std::vector<RedisReply> replies = conn_.pipeline(first);

  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (claimed_at[i] == kNone) continue;
    const RedisReply& reply = replies[claimed_at[i]];
    if (!reply) continue;
    if (reply->type == REDIS_REPLY_ERROR) {
      throw StoreReplyError("SET (coordination lease of " + std::string(rules[i].key) +
                            "): " + std::string(reply->str, reply->len));
    }
    const bool fresh = reply->type == REDIS_REPLY_NIL;
    const bool mine =
        reply->type == REDIS_REPLY_STRING && std::string_view(reply->str, reply->len) == me;
    if (!fresh && !mine) continue;  // another daemon's
    claims.runs[i] = true;
    held[std::string(rules[i].key)] = now + lease_seconds;
    // Held already, for how long is not known here (this pass came early, or this
    // instance started again under its name): renewed while it is still its own.
    if (mine) second.push_back({"EVAL", kRenewScript, "1", keys[i], me, lease});
  }
  held_until_ = std::move(held);
  std::vector<std::string> expiry_keys(rules.size());
  std::vector<std::size_t> expiry_at(rules.size(), 0);
  if (feed) {
    // The expiry of a rule goes with its run; a disabled rule's to its owner.
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].enabled ? !claims.runs[i] : !owned_here(rules[i].key)) continue;
      expiry_keys[i] = expiry_lease_key(rules[i].key);
      expiry_at[i] = second.size() + 1;  // 0 stays "none"
      second.push_back({"SET", expiry_keys[i], me, "NX", "PX", expiry_lease});
    }
    second.push_back({"SET", removed_key, me, "NX", "PX", expiry_lease});
  }
  if (!second.empty()) {
    const std::vector<RedisReply> answers = conn_.pipeline(second);
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (expiry_at[i] != 0) claims.expiries[i] = is_ok(answers[expiry_at[i] - 1]);
    }
    if (feed) claims.removed_rules = is_ok(answers.back());
  }

  peers_.clear();  // in order: view_ is sorted
  for (const std::string& m : view_) {
    if (m != me) peers_.push_back(m);
  }
  share_ = static_cast<std::size_t>(std::count(claims.runs.begin(), claims.runs.end(), true));
  enabled_ = enabled;
  return claims;
}

}  // namespace rookwatchd
