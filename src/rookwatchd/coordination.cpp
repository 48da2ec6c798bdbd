#include "rookwatchd/coordination.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <utility>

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

// FNV-1a over instance and key: each instance's own order of the rules.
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
  return h;
}

bool is_ok(const RedisReply& reply) {
  return reply && reply->type == REDIS_REPLY_STATUS;
}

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

std::size_t fair_share(std::size_t enabled_rules, std::size_t members) {
  if (members <= 1) return enabled_rules;
  const std::size_t part = (enabled_rules + members - 1) / members;
  return std::min(enabled_rules, part + std::max<std::size_t>(1, (part + 19) / 20));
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
  const std::string lease = millis(period - lease_margin(period));
  const std::string expiry_lease = millis(feed_interval);
  const std::string removed_key = removed_rules_key();  // the commands below only view it

  // First round trip: the membership, and a claim of every enabled rule.
  std::vector<std::string> keys;  // the run lease of each enabled rule, by index into rules
  keys.resize(rules.size());
  std::vector<RedisClusterWrapper::Argv> first;
  first.reserve(rules.size() + 1);
  first.push_back({"EVAL", kMembersScript, "1", members, me, window});
  std::vector<std::size_t> claimed_at(rules.size(), 0);  // index into `first`, 0: none
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!rules[i].enabled) continue;
    keys[i] = lease_key(rules[i].key);
    claimed_at[i] = first.size();
    first.push_back({"SET", keys[i], me, "NX", "GET", "PX", lease});
  }
  const std::vector<RedisReply> replies = conn_.pipeline(first);
  const redisReply& seen = checked_reply(replies[0], "EVAL (coordination members)");
  std::vector<std::string> all_members;
  if (seen.type == REDIS_REPLY_ARRAY) {
    for (std::size_t i = 0; i < seen.elements; ++i) {
      const redisReply* m = seen.element[i];
      if (m != nullptr && m->type == REDIS_REPLY_STRING) all_members.emplace_back(m->str, m->len);
    }
  }
  if (std::find(all_members.begin(), all_members.end(), me) == all_members.end()) {
    all_members.push_back(me);
  }

  // Which of the claimed rules this daemon keeps: pending runs first (another daemon
  // must not start them meanwhile), then leases it held already, then new ones, each in
  // its own order; at most its fair share.
  struct Held {
    std::size_t rule;
    int rank;  // 0 pending, 1 held already, 2 new
    std::uint64_t order;
    bool fresh;  // taken by this claim, not held before
  };
  std::vector<Held> held;
  std::size_t enabled = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!rules[i].enabled) continue;
    ++enabled;
    const RedisReply& reply = replies[claimed_at[i]];
    if (!reply) continue;
    bool mine = false;
    bool fresh = false;
    if (reply->type == REDIS_REPLY_NIL) {
      fresh = true;
    } else if (reply->type == REDIS_REPLY_STRING) {
      mine = std::string_view(reply->str, reply->len) == me;
    } else if (reply->type == REDIS_REPLY_ERROR) {
      throw StoreReplyError("SET (coordination lease of " + std::string(rules[i].key) +
                            "): " + std::string(reply->str, reply->len));
    }
    if (!mine && !fresh) continue;
    held.push_back(
        Held{i, rules[i].pending ? 0 : (mine ? 1 : 2), order_of(me, rules[i].key), fresh});
  }
  std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.order < b.order;
  });
  const std::size_t keep = std::max(fair_share(enabled, all_members.size()),
                                    static_cast<std::size_t>(std::count_if(
                                        held.begin(), held.end(),
                                        [](const Held& h) { return h.rank == 0; })));

  PassClaims claims;
  claims.runs.assign(rules.size(), false);
  claims.expiries.assign(rules.size(), false);
  // Second round trip, when there is anything for it: releases beyond the share,
  // renewals of the leases held already, and a feed's expiry claims.
  std::vector<RedisClusterWrapper::Argv> second;
  std::vector<std::string> expiry_keys(rules.size());
  std::vector<std::size_t> expiry_at(rules.size(), 0);
  for (std::size_t k = 0; k < held.size(); ++k) {
    const std::size_t i = held[k].rule;
    const bool fresh = held[k].fresh;
    if (k >= keep) {
      // Taken in this pass: given back at once. Held already: left to lapse.
      if (fresh) second.push_back({"DEL", keys[i]});
      continue;
    }
    claims.runs[i] = true;
    if (!fresh) second.push_back({"EVAL", kRenewScript, "1", keys[i], me, lease});
  }
  if (feed) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].enabled && !claims.runs[i]) continue;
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

  peers_.clear();
  for (std::string& m : all_members) {
    if (m != me) peers_.push_back(std::move(m));
  }
  std::sort(peers_.begin(), peers_.end());
  share_ = static_cast<std::size_t>(std::count(claims.runs.begin(), claims.runs.end(), true));
  enabled_ = enabled;
  return claims;
}

}  // namespace rookwatchd
