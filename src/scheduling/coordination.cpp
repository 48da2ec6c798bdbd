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
#include "runtime/context.h"
#include "stores/key_value_store.h"

namespace rookwatchd {
namespace {

// Adds the instance with the server's time, drops members not seen for ARGV[2] ms, and
// answers whether the instance was missing (1) and the members left. The set itself
// goes when nobody has been seen for as long.
constexpr const char* kMembersScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local window = tonumber(ARGV[2])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - window)
local added = redis.call('ZADD', KEYS[1], now, ARGV[1])
redis.call('PEXPIRE', KEYS[1], window)
return {added, redis.call('ZRANGE', KEYS[1], 0, -1)}
)lua";

// Gives a lease back while it is the instance's own: deleted, or, with ARGV[2] ms
// above 0, shortened to lapse then at the latest.
constexpr const char* kHandBackScript = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
if tonumber(ARGV[2]) > 0 then
  local left = redis.call('PTTL', KEYS[1])
  if left < 0 or left > tonumber(ARGV[2]) then redis.call('PEXPIRE', KEYS[1], ARGV[2]) end
  return 1
end
return redis.call('DEL', KEYS[1])
)lua";

// Renews a lease only while it is the instance's own.
constexpr const char* kRenewScript = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('PEXPIRE', KEYS[1], ARGV[2])
end
return 0
)lua";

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

// The members a membership reply names, sorted, the instance itself among them;
// `missing` tells whether the instance had to be added.
std::vector<std::string> members_seen(const RedisReply& reply, const std::string& me,
                                      bool& missing) {
  const redisReply& answer = checked_reply(reply, "EVAL (coordination members)");
  std::vector<std::string> members;
  missing = false;
  if (answer.type != REDIS_REPLY_ARRAY || answer.elements != 2 || answer.element[0] == nullptr ||
      answer.element[1] == nullptr) {
    throw StoreReplyError("EVAL (coordination members): an answer of another shape");
  }
  missing = answer.element[0]->type == REDIS_REPLY_INTEGER && answer.element[0]->integer == 1;
  const redisReply& seen = *answer.element[1];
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

// The text of a string reply; empty for nil. Throws StoreReplyError for an error reply.
std::string text_of(const RedisReply& reply, const std::string& what) {
  if (!reply) return {};
  if (reply->type == REDIS_REPLY_ERROR) {
    throw StoreReplyError(what + ": " + std::string(reply->str, reply->len));
  }
  if (reply->type != REDIS_REPLY_STRING) return {};
  return {reply->str, reply->len};
}

std::string lease_what(std::string_view rule_key) {
  return "coordination lease of " + std::string(rule_key);
}

}  // namespace

double lease_margin(double period) { return std::clamp(period / 10, 0.2, 5.0); }

std::string run_lease_key(std::string_view state_prefix, std::string_view rule_key) {
  std::string key(state_prefix);
  key += KeyValueStore::kSeparator;
  key += "lease";
  key += KeyValueStore::kSeparator;
  key += rule_key;
  return key;
}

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
  return run_lease_key(prefix_, rule_key);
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
  const double window_seconds = period + 2 * lease_margin(period);
  const std::string window = millis(window_seconds);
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
  PassClaims claims;
  // Whether this daemon itself was away (paused) for longer than the window, counted from
  // its last attempt, so that passes the store failed do not count as its absence.
  const double attempt = steady_seconds();
  const bool away = attempt - last_attempt_ > window_seconds;
  last_attempt_ = attempt;

  // The members as they are now (one command), so that a member gone is left out at the
  // first pass after its entry lapsed, not one pass later.
  std::vector<std::string> seen = members_seen(
      conn_.command({"EVAL", kMembersScript, "1", members, me, window}), me, claims.rejoined);
  // Missing from the membership though its last pass (or attempt at one) was within the
  // window: the store lost its keys. Peers that have not passed since are not in it yet,
  // so the rules are shared by the members of the last pass as well, and theirs are left
  // to them. A daemon that was away itself (paused) finds the others as they are.
  claims.rejoined = claims.rejoined && !view_.empty() && !away;
  std::vector<std::string> owners = seen;
  if (claims.rejoined) {
    owners.insert(owners.end(), view_.begin(), view_.end());
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  }
  view_ = std::move(seen);
  const auto owned_here = [&](std::string_view key) { return owner_of(owners, key) == me; };

  // One pipelined round trip: a claim of every enabled rule this daemon owns among the
  // members, or whose run is still going here, and a look (GET) at each lease it holds
  // already for longer than this pass needs, which is used only while it still names
  // this instance.
  const double now = steady_seconds();
  std::unordered_map<std::string, double> held;  // this pass's leases, by rule key
  std::vector<std::string> keys(rules.size());   // the run lease of each claimed rule
  std::vector<RedisClusterWrapper::Argv> first;
  std::vector<RedisClusterWrapper::Argv> second;  // hand-backs, renewals, a feed's claims
  first.reserve(rules.size());
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> claimed_at(rules.size(), kNone);  // index into `first`
  std::vector<bool> verified(rules.size(), false);           // `first` holds a GET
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
        second.push_back({"EVAL", kHandBackScript, "1", keys[i], me, "0"});
      }
      continue;
    }
    keys[i] = lease_key(key);
    claimed_at[i] = first.size();
    if (holding) {
      verified[i] = true;
      first.push_back({"GET", keys[i]});
    } else {
      first.push_back({"SET", keys[i], me, "NX", "GET", "PX", lease});
    }
  }
  const std::vector<RedisReply> replies = conn_.pipeline(first);

  // Remembered leases whose key is gone (the store restarted empty): claimed afresh, in
  // a round trip of their own (none otherwise) before anything depends on the runs.
  std::vector<RedisClusterWrapper::Argv> again;
  std::vector<std::size_t> again_of;  // rule index of each
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (claimed_at[i] == kNone) continue;
    const RedisReply& reply = replies[claimed_at[i]];
    if (!reply) continue;
    const std::string holder =
        text_of(reply, (verified[i] ? "GET (" : "SET (") + lease_what(rules[i].key) + ")");
    const std::string key(rules[i].key);
    if (verified[i]) {
      if (reply->type == REDIS_REPLY_NIL) {
        again_of.push_back(i);
        again.push_back({"SET", keys[i], me, "NX", "GET", "PX", lease});
        continue;
      }
      if (holder != me) continue;  // another daemon's since
      claims.runs[i] = true;
      held[key] = held_until_[key];
      // A run still going keeps its lease past the next pass, which looks again.
      if (rules[i].pending && held[key] < now + period + safety) {
        second.push_back({"EVAL", kRenewScript, "1", keys[i], me, lease});
        held[key] = now + lease_seconds;
      }
      continue;
    }
    const bool fresh = reply->type == REDIS_REPLY_NIL;
    const bool mine = holder == me;
    if (!fresh && !mine) continue;  // another daemon's
    claims.runs[i] = true;
    held[key] = now + lease_seconds;
    // Held already, for how long is not known here (this pass came early, or this
    // instance started again under its name): renewed while it is still its own.
    if (mine) second.push_back({"EVAL", kRenewScript, "1", keys[i], me, lease});
  }
  if (!again.empty()) {
    const std::vector<RedisReply> answers = conn_.pipeline(again);
    for (std::size_t a = 0; a < again.size(); ++a) {
      const std::size_t i = again_of[a];
      if (!answers[a]) continue;
      const std::string holder = text_of(answers[a], "SET (" + lease_what(rules[i].key) + ")");
      if (answers[a]->type != REDIS_REPLY_NIL && holder != me) continue;
      claims.runs[i] = true;
      held[std::string(rules[i].key)] = now + lease_seconds;
    }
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
  last_pass_ = now;
  period_ = period;
  return claims;
}

std::size_t Coordinator::leave(const std::function<bool(const std::string&)>& running) {
  const std::string& me = settings_.instance;
  // No sooner than half a period after the pass that last ran the rules: a peer whose
  // pass comes at once would otherwise run a rule this daemon has just run.
  const double until = last_pass_ + period_ / 2 - steady_seconds();
  const std::string hold = until > 0 ? millis(until) : "0";
  const std::string members = members_key();  // the commands hold views of their words
  std::vector<RedisClusterWrapper::Argv> commands;
  commands.push_back({"ZREM", members, me});
  std::vector<std::string> keys;
  keys.reserve(held_until_.size());
  for (const auto& [rule_key, until_known] : held_until_) {
    if (!running(rule_key)) keys.push_back(lease_key(rule_key));
  }
  for (const std::string& key : keys) {
    commands.push_back({"EVAL", kHandBackScript, "1", key, me, hold});
  }
  const std::vector<RedisReply> replies = conn_.pipeline(commands);
  checked_reply(replies.front(), "ZREM (coordination members)");
  std::size_t handed_back = 0;
  for (std::size_t i = 1; i < replies.size(); ++i) {
    const redisReply& reply = checked_reply(replies[i], "EVAL (hand back a coordination lease)");
    if (reply.type == REDIS_REPLY_INTEGER && reply.integer == 1) ++handed_back;
  }
  held_until_.clear();
  view_.clear();
  return handed_back;
}

void Coordinator::leave(Config& config) {
  try {
    const std::size_t kept = static_cast<std::size_t>(
        std::count_if(held_until_.begin(), held_until_.end(),
                      [&](const auto& lease) { return config.rule_runs.pending(lease.first); }));
    const std::size_t handed_back =
        leave([&](const std::string& rule_key) { return config.rule_runs.pending(rule_key); });
    config.logger->info(
        "Coordination: instance {} left the members and handed back {} leases ({} kept for "
        "runs still going)",
        settings_.instance, handed_back, kept);
  } catch (const Error& e) {
    config.logger->warn(
        "Coordination: could not leave the members and hand back the leases, which lapse on "
        "their own: {}",
        e.what());
  }
}

LeaseCheck::LeaseCheck(std::string instance, const RedisStoreOptions& state_store)
    : instance_(std::move(instance)),
      prefix_(state_store.prefix),
      conn_(conn_args_of(state_store)) {}

std::string LeaseCheck::holder(std::string_view rule_key) {
  const std::string key = run_lease_key(prefix_, rule_key);
  return text_of(conn_.command({"GET", key}), "GET (" + lease_what(rule_key) + ")");
}

}  // namespace rookwatchd
