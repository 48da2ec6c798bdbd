#include "expiry/expiry_loop.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "common/logging.h"
#include "common/repeat_limit.h"
#include "evaluation/alert_machine.h"
#include "evaluation/evaluate.h"
#include "evaluation/evidence.h"
#include "evaluation/track_state.h"
#include "rules/format_template.h"
#include "rules/rule.h"
#include "runtime/loop.h"
#include "runtime/rule_errors.h"
#include "runtime/thread_entry.h"
#include "storedrules/stored_rule.h"
#include "stores/store_redis.h"

namespace rookwatchd {
namespace {

// Object records read per batch in a pass.
constexpr std::size_t kExpiryReadBatch = 500;

// Lines that can repeat for every rule or object of a feed: the first
// RepeatLimit::kShownDefault of each kind in full, the rest as one count per feed.
constexpr RepeatKind kPostponed{spdlog::level::info,
                                "rule's expiry postponed: its last search failed",
                                "rules' expiry postponed: their last search failed"};
constexpr RepeatKind kUnreadableRecord{spdlog::level::warn,
                                       "unreadable state record removed without an alert",
                                       "unreadable state records removed without an alert"};
constexpr RepeatKind kObjectFailed{spdlog::level::err, "object could not be expired",
                                   "objects could not be expired"};

// Whether a line of `kind` is written in full: always without a feed's limit.
bool shows(RepeatLimit* repeats, const RepeatKind& kind) {
  return repeats == nullptr || repeats->note(kind);
}

// The stored result with rc 0 and the rule's normal message filled from it (after rc
// became 0, before the new message is stored). As on the bucket path, a template that
// does not fill stays as it is and a message that is not text is taken as it is; a rule
// without a normal message gives an empty rc_text. Each is logged, and the object
// expires all the same: an object that can never expire would stay alerting forever.
Value expiry_record(Config& config, const Value& rule, const std::string& objid, Value record) {
  if (!record.is_object()) throw Error("the stored result is not a mapping");
  record["rc"] = 0;
  const Value* messages = find_rule_field(rule, "messages");
  const Value* normal =
      messages != nullptr ? find_rule_field(*messages, "messages.normal") : nullptr;
  if (normal == nullptr) {
    config.logger->warn("{}: no normal message field; objid {} expires with an empty rc_text",
                        rule_display_name(rule), objid);
    record["rc_text"] = "";
    return record;
  }
  if (!normal->is_string()) {
    record["rc_text"] = *normal;
    return record;
  }
  try {
    record["rc_text"] = format_template(normal->get_ref<const std::string&>(), record);
  } catch (const TemplateError& e) {
    config.logger->warn("{}: {} in normal message field", rule_display_name(rule),
                        template_failure_text(e));
    if (const std::string detail = template_failure_detail(e, record); !detail.empty()) {
      config.logger->warn("{}: {}", rule_display_name(rule), detail);
    }
    record["rc_text"] = *normal;
  }
  return record;
}

// A stored result whose rule is gone: no normal message to fill, so the text says why
// the object stops being watched.
Value removed_rule_record(const std::string& rule_key, Value record) {
  if (!record.is_object()) throw Error("the stored result is not a mapping");
  record["rc"] = 0;
  record["rc_text"] = "Rule " + rule_key + " was removed";
  return record;
}

// An absent object: stored at absent_rc with messages.absent (filled from its last stored
// result and absent_for, whole seconds of silence), alerted once; its silence goes on
// counting (last_touched stays) towards forget_after.
void mark_absent(Config& config, StateTracker& tracker, const WorkItem& item,
                 const MachineRules& rules, const std::string& objid, Value data, double idle,
                 MachineState state) {
  data["rc"] = rules.absent_rc;
  Value fields = data;
  fields["absent_for"] = static_cast<long long>(idle);
  data["rc_text"] = rule_message(config, item.config(), "messages.absent", fields,
                                 "{alert_object} has sent nothing for {absent_for} s");
  state.absent = true;
  state.runs.clear();
  state.pending_rc.reset();
  tracker.write_machine(objid, rules.absent_rc, &data, state.to_value(), false);
  config.logger->info("{} state changed (absent) rc={}: nothing for {} s", objid, rules.absent_rc,
                      static_cast<long long>(idle));
  if (const std::size_t keep = history_per_object(config.daemon_config); keep > 0) {
    const double now = tracker.clock() ? tracker.clock()() : wall_seconds();
    try {
      tracker.impl().append_history(
          {{history_name(objid), evidence_fields(item.config(), data, "absence", now, nullptr)}},
          keep, {}, 0);
    } catch (const std::exception& e) {
      config.logger->warn("{}: evidence of its absence not kept: {}", objid, e.what());
    }
  }
  config.alert_queue.put(ResultPair{item, data});
  config.metric_queue.put(ResultPair{item, std::move(data)});
}

// Hours as a short text: "24", "1.5".
std::string hours_text(double seconds) {
  return fmt::format("{:g}", std::round(seconds / 360.0) / 10.0);
}

// An object silent forget_after: removed, with one rc 0 alert unless it was never announced.
void forget(Config& config, StateTracker& tracker, const WorkItem& item, const std::string& objid,
            Value data, double idle, bool unannounced, FeedListing* listing) {
  tracker.remove(objid);
  if (listing != nullptr) listing->removed(objid);
  if (unannounced) {
    config.logger->info("Forgetting objid {} after {} h of silence; it was never announced", objid,
                        hours_text(idle));
    return;
  }
  config.logger->info("Forgetting objid {} after {} h of silence", objid, hours_text(idle));
  data["rc"] = 0;
  data["rc_text"] = name_text(data.value("alert_object", Value())) + " forgotten after " +
                    hours_text(idle) + " h of silence";
  config.alert_queue.put(ResultPair{item, data});
  config.metric_queue.put(ResultPair{item, std::move(data)});
}

// Reads the listed objects' records a batch at a time (one round trip for many objects)
// and hands each to `each(objid, stored)`. `what` names the pass in the error line that a
// store connection failure ends it with; a record that does not read is removed without
// an alert; any other failure on one object is logged naming it. The lines about one
// object each go through the feed's `repeats` when there is one. Stops at the drain.
template <typename Each>
void for_each_record(Config& config, StateTracker& tracker, const std::vector<std::string>& objids,
                     const std::string& what, FeedListing* listing, RepeatLimit* repeats,
                     Each&& each) {
  std::vector<BatchAnswer> records;
  for (std::size_t i = 0; i < objids.size(); ++i) {
    const std::string& objid = objids[i];
    // Past the drain nobody would send the return to normal: leave the object for the
    // next start.
    if (config.drain_requested()) return;
    // A batch that cannot be read ends the pass as a failing single read would.
    if (i % kExpiryReadBatch == 0) {
      const auto end = objids.begin() +
                       static_cast<std::ptrdiff_t>(std::min(objids.size(), i + kExpiryReadBatch));
      try {
        records = tracker.read_many(
            std::vector<std::string>(objids.begin() + static_cast<std::ptrdiff_t>(i), end));
      } catch (const StoreConnectionError& e) {
        config.logger->error("{} failed: {}", what, e.what());
        config.metrics.state_store_failures.inc();
        return;
      } catch (const std::exception& e) {
        config.logger->error("{} failed: {}", what, e.what());
        return;
      }
    }
    try {
      each(objid, records[i % kExpiryReadBatch].value());
    } catch (const StoreConnectionError& e) {
      config.logger->error("{} failed: {}", what, e.what());
      config.metrics.state_store_failures.inc();
      return;
    } catch (const UnreadableStateError& e) {
      // Nothing in it can be trusted to alert on: the record goes, silently for the
      // receiver; a later result for the object starts it afresh.
      if (shows(repeats, kUnreadableRecord)) {
        config.logger->warn("{}; removed without an alert", e.what());
      }
      try {
        tracker.remove(objid);
        if (listing != nullptr) listing->removed(objid);
      } catch (const std::exception& removal) {
        if (shows(repeats, kObjectFailed)) {
          config.logger->error("Expiry of objid {} failed: {}", objid, removal.what());
        }
      }
    } catch (const std::exception& e) {
      // A state key of another Redis type (WRONGTYPE), a record of the wrong shape.
      if (shows(repeats, kObjectFailed)) {
        config.logger->error("Expiry of objid {} failed: {}", objid, e.what());
      }
    }
  }
}

// A stored result whose rule is disabled: rc 0, and a text that says why.
Value disabled_rule_record(const std::string& rule_key, Value record) {
  if (!record.is_object()) throw Error("the stored result is not a mapping");
  record["rc"] = 0;
  record["rc_text"] = "Rule " + rule_key + " was disabled";
  return record;
}

// Expires each listed object idle for more than STATE_EXPIRE_SECS: `item_of` gives the
// item its pairs carry, `record_of` the record from the stored result.
template <typename ItemOf, typename RecordOf>
void expire_idle(Config& config, StateTracker& tracker, const std::vector<std::string>& objids,
                 const std::string& what, FeedListing* listing, RepeatLimit* repeats,
                 ItemOf&& item_of, RecordOf&& record_of) {
  for_each_record(config, tracker, objids, what, listing, repeats,
                  [&](const std::string& objid, const Value& stored) {
                    const double idle = tracker.last_touched_duration_of(stored);
                    if (idle <= STATE_EXPIRE_SECS) return;
                    if (const auto sm = stored.find("sm");
                        sm != stored.end() && MachineState::from(*sm).unannounced) {
                      // Its first raise never completed its pending runs: the receiver
                      // never heard of it.
                      config.logger->info(
                          "Expiring objid {} last_touched={}; it was never "
                          "announced",
                          objid, static_cast<long long>(idle));
                      tracker.remove(objid);
                      if (listing != nullptr) listing->removed(objid);
                      return;
                    }
                    const Value data = stored.value("data", Value());
                    WorkItem item = item_of(objid, data);
                    Value record = record_of(item, objid, data);
                    config.logger->info("Expiring objid {} last_touched={}", objid,
                                        static_cast<long long>(idle));
                    tracker.remove(objid);
                    if (listing != nullptr) listing->removed(objid);
                    config.alert_queue.put(ResultPair{item, record});
                    config.metric_queue.put(ResultPair{std::move(item), std::move(record)});
                  });
}

// For a rule with absent_after: an object silent that long is marked absent once, at
// absent_rc with messages.absent (not removed); one silent forget_after is removed with
// one rc 0 alert. An object never announced (its first raise still pending) goes
// silently at forget_after.
void watch_absence(Config& config, StateTracker& tracker, const WorkItem& item,
                   const MachineRules& rules, const std::vector<std::string>& objids,
                   const std::string& what, FeedListing* listing, RepeatLimit* repeats) {
  for_each_record(
      config, tracker, objids, what, listing, repeats,
      [&](const std::string& objid, const Value& stored) {
        const double idle = tracker.last_touched_duration_of(stored);
        if (idle < *rules.absent_after) return;
        const auto sm = stored.find("sm");
        MachineState state = sm != stored.end() ? MachineState::from(*sm) : MachineState{};
        Value data = stored.value("data", Value());
        if (!data.is_object()) throw Error("the stored result is not a mapping");
        if (idle >= rules.forget_after) {
          forget(config, tracker, item, objid, std::move(data), idle, state.unannounced, listing);
        } else if (!state.absent && !state.unannounced) {
          mark_absent(config, tracker, item, rules, objid, std::move(data), idle, std::move(state));
        }
      });
}

// A rule's error object (rule_errors.h) does not wait for the idle limit: it goes with
// an rc 0 alert saying why, as soon as its rule's search works again (noticed here only
// when the worker does not clear it itself), the rule is disabled or it is removed.
void clear_error_object(Config& config, StateTracker& tracker, const std::string& objid,
                        const WorkItem& item, const char* why, FeedListing* listing) {
  try {
    tracker.remove(objid);
  } catch (const StoreConnectionError& e) {
    config.logger->error("Expiry of objid {} failed: {}", objid, e.what());
    config.metrics.state_store_failures.inc();
    return;
  } catch (const std::exception& e) {
    config.logger->error("Expiry of objid {} failed: {}", objid, e.what());
    return;
  }
  if (listing != nullptr) listing->removed(objid);
  config.logger->info("{} state changed rc=0 ({})", objid, why);
  Value record = rule_error_cleared_record(item.name, why);
  config.alert_queue.put(ResultPair{item, record});
  config.metric_queue.put(ResultPair{item, std::move(record)});
}

// The error line of a listing that failed, counted as a state store failure.
void listing_failed(Config& config, const std::string& what, const Error& e) {
  config.logger->error("{} failed: {}", what, e.what());
  config.metrics.state_store_failures.inc();
}

constexpr const char* kRemovedRulesPass = "Expiry of removed rules' objects";

void expire_uncovered(Config& config, StateTracker& tracker, std::vector<std::string> objids,
                      FeedListing* listing, RepeatLimit* repeats) {
  // A removed rule's error object names its rule by its id alone: no need to read it.
  std::erase_if(objids, [&](const std::string& objid) {
    const std::string key = rule_key_of_object(objid, Value());
    if (!is_error_object(objid, key)) return false;
    clear_error_object(config, tracker, objid, WorkItem{key, Value()}, kRuleRemovedText, listing);
    return true;
  });
  expire_idle(
      config, tracker, objids, kRemovedRulesPass, listing, repeats,
      [](const std::string& objid, const Value& data) {
        return WorkItem{rule_key_of_object(objid, data), Value()};
      },
      [](const WorkItem& item, const std::string&, const Value& data) {
        return removed_rule_record(item.name, data);
      });
}

}  // namespace

FeedListing::FeedListing(StateTracker& tracker, const std::vector<std::string>& rule_keys)
    : objids_(tracker.impl().keys(kRuleKeyPrefix)), not_taken_(rule_keys.begin(), rule_keys.end()) {
  const std::unordered_set<std::string>& live = not_taken_;
  for (std::size_t i = 0; i < objids_.size(); ++i) {
    const std::string& objid = objids_[i];
    bool covered = false;
    for (std::size_t colon = objid.find(':'); colon != std::string::npos;
         colon = objid.find(':', colon + 1)) {
      const auto rule = live.find(objid.substr(0, colon));
      if (rule == live.end()) continue;
      by_rule_[*rule].push_back(static_cast<std::uint32_t>(i));
      covered = true;
    }
    if (!covered) uncovered_.push_back(static_cast<std::uint32_t>(i));
  }
}

std::optional<std::vector<std::string>> FeedListing::take(const std::string& rule_key) {
  if (not_taken_.erase(rule_key) == 0) return std::nullopt;
  std::vector<std::string> objids;
  const auto group = by_rule_.find(rule_key);
  if (group == by_rule_.end()) return objids;  // the rule has no objects
  objids.reserve(group->second.size());
  for (const std::uint32_t i : group->second) {
    if (removed_.count(objids_[i]) == 0) objids.push_back(objids_[i]);
  }
  by_rule_.erase(group);
  return objids;
}

bool FeedListing::has_objects(const std::string& rule_key) const {
  const auto group = by_rule_.find(rule_key);
  if (group == by_rule_.end()) return false;
  return std::any_of(group->second.begin(), group->second.end(),
                     [&](std::uint32_t i) { return removed_.count(objids_[i]) == 0; });
}

std::vector<std::string> FeedListing::uncovered() const {
  std::vector<std::string> objids;
  objids.reserve(uncovered_.size());
  for (const std::uint32_t i : uncovered_) objids.push_back(objids_[i]);
  return objids;
}

void expire_rule(Config& config, StateTracker& tracker, const WorkItem& item, long tid,
                 FeedListing* listing, RepeatLimit* repeats) {
  if (item.name.empty() || item.config().is_null()) return;
  const bool enabled = rule_enabled(item.config());
  RuleRuns::Outcome outcome = RuleRuns::Outcome::kNone;
  if (enabled) {
    const auto awaited =
        config.rule_runs.await_outcome(item.name, [&config] { return config.exit_requested(); });
    if (!awaited) {
      config.logger->info("Expiry of rule {} dropped: the daemon is stopping", item.name);
      return;
    }
    outcome = *awaited;
    if (outcome == RuleRuns::Outcome::kFailed) {
      // Nothing is held back for a rule without objects: a search outage over many
      // rules would otherwise give a line per rule and feed that says nothing.
      if (listing != nullptr && !listing->has_objects(item.name)) {
        config.logger->debug("Expiry of rule {} skipped: its last search failed, no objects",
                             item.name);
      } else if (shows(repeats, kPostponed)) {
        config.logger->info("Expiry of rule {} postponed: its last search failed", item.name);
      }
      return;
    }
  }
  config.logger->info("[tid={}] Performing expiry for rule {}", tid, item.name);
  const std::string what = "Expiry for rule " + item.name;
  std::optional<std::vector<std::string>> objids;
  if (listing != nullptr) objids = listing->take(item.name);
  if (!objids) {
    try {
      objids = tracker.impl().keys(item.name);
    } catch (const Error& e) {
      listing_failed(config, what, e);
      return;
    }
  }
  // The rule's error object is the worker's while the rule runs (with error_alerts
  // every_run the worker keeps none, so one left from before goes once the search works);
  // a disabled rule's goes now. The objects whose results failed in the rule's last run
  // are kept as they are: their silence says nothing.
  const std::string error_objid = error_object_id(item.name);
  const std::vector<std::string> failed = config.rule_runs.failed_objects(item.name);
  std::erase_if(*objids, [&](const std::string& objid) {
    if (objid == error_objid) {
      if (!enabled) {
        clear_error_object(config, tracker, objid, item, kRuleDisabledText, listing);
      } else if (outcome == RuleRuns::Outcome::kSucceeded &&
                 error_alerts_mode(config.daemon_config) == ErrorAlerts::kEveryRun) {
        clear_error_object(config, tracker, objid, item, kSearchWorksAgain, listing);
      }
      return true;
    }
    if (std::find(failed.begin(), failed.end(), objid) == failed.end()) return false;
    config.logger->debug("Expiry keeps objid {}: its result failed in the rule's last run", objid);
    return true;
  });
  if (enabled) {
    // A member that does not read fails the rule's runs, which postpones expiry above;
    // should it be read here first, the 840 s expiry stands.
    const MachineRules* rules = nullptr;
    try {
      rules = &machine_rules_of(item);
    } catch (const RuleFieldError&) {
    }
    if (rules != nullptr && rules->absent_after) {
      watch_absence(config, tracker, item, *rules, *objids, what, listing, repeats);
      return;
    }
  }
  expire_idle(
      config, tracker, *objids, what, listing, repeats,
      [&](const std::string&, const Value&) { return item; },
      [&](const WorkItem&, const std::string& objid, const Value& data) {
        // A disabled rule no longer watches its objects: their return says so rather than
        // reading as if the problem were fixed.
        if (!enabled) return disabled_rule_record(item.name, data);
        return expiry_record(config, item.config(), objid, data);
      });
}

std::string rule_key_of_object(const std::string& objid, const Value& data) {
  if (data.is_object()) {
    // record_track_state made the id from these very fields.
    const std::string tail = object_id(WorkItem{}, data);
    if (objid.size() > tail.size() &&
        objid.compare(objid.size() - tail.size(), tail.size(), tail) == 0) {
      return objid.substr(0, objid.size() - tail.size());
    }
  }
  const std::size_t last = objid.rfind(':');
  if (last == std::string::npos || last == 0) return objid;
  const std::size_t before = objid.rfind(':', last - 1);
  return before == std::string::npos ? objid : objid.substr(0, before);
}

namespace {

// A feed's one listing of the state store; with `expire_removed`, the objects of removed
// rules expire at once. Empty, with one error line, when the listing fails.
std::optional<FeedListing> list_for_feed(Config& config, StateTracker& tracker,
                                         const std::vector<std::string>& rule_keys,
                                         bool expire_removed, long tid, RepeatLimit* repeats) {
  if (expire_removed) config.logger->debug("[tid={}] Looking for objects of removed rules", tid);
  std::optional<FeedListing> listing;
  try {
    listing.emplace(tracker, rule_keys);
  } catch (const Error& e) {
    listing_failed(config, kRemovedRulesPass, e);
    return std::nullopt;
  }
  if (expire_removed) {
    expire_uncovered(config, tracker, listing->uncovered(), &*listing, repeats);
  }
  return listing;
}

}  // namespace

void expire_removed_rules(Config& config, StateTracker& tracker,
                          const std::vector<std::string>& rule_keys, long tid) {
  list_for_feed(config, tracker, rule_keys, true, tid, nullptr);
}

void expiration_thread(Config& config) {
  guarded_thread(config, "Expiration thread", [&] {
    const long tid = current_thread_id();
    config.logger->info("[tid={}] Expiration thread started", tid);
    StateTracker tracker(std::make_unique<RedisStore>(state_record_store(*config.state_store)));
    // The state store is listed once per feed, before its first item (or, for a feed
    // without rules, at the next idle take): the objects of removed rules are expired
    // then, and each rule's pass takes its own objects from that listing. When the
    // listing fails, each pass of the feed lists its rule's objects on its own.
    std::uint64_t feed_seen = 0;
    std::optional<FeedListing> listing;
    // The feed's budget of lines that repeat for every rule or object. Its counts are
    // written whenever the queue runs empty (normally once, at the end of the feed) and
    // before the next feed starts afresh.
    RepeatLimit repeats;
    const auto after_a_new_feed = [&] {
      if (const auto feed = config.rule_runs.feed_after(feed_seen)) {
        feed_seen = feed->number;
        repeats.log_summaries(*config.logger);
        repeats.reset();
        listing.reset();  // first, so that two listings are never held at once
        listing =
            list_for_feed(config, tracker, feed->rule_keys, feed->expire_removed, tid, &repeats);
      }
    };
    // Like the other loops it ends at the exit bit: an item taken after it is left, and
    // the item in hand is finished (a wait for its rule's run gives up at once).
    run_queue_loop(
        config, config.expire_queue, false,
        [&](WorkItem& item) {
          after_a_new_feed();
          expire_rule(config, tracker, item, tid, listing ? &*listing : nullptr, &repeats);
          if (config.expire_queue.size() == 0) repeats.log_summaries(*config.logger);
        },
        [&] {
          if (config.exit_requested()) return;
          config.logger->debug("[tid={}] timeout", tid);
          after_a_new_feed();
          repeats.log_summaries(*config.logger);
        });
    repeats.log_summaries(*config.logger);
  });
}

}  // namespace rookwatchd
