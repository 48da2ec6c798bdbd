#include "scheduling/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "common/repeat_limit.h"
#include "rules/rule.h"
#include "scheduling/coordination.h"
#include "scheduling/runs_hash.h"

namespace rookwatchd {
namespace {

// Rules read per pipelined batch: large enough that a pass over thousands of rules is a
// handful of round trips, small enough that the first rules are queued early and an
// interrupt is noticed soon.
constexpr std::size_t kRuleBatch = 500;

// Lines that can repeat for every key of a pass: the first RepeatLimit::kShownDefault of
// each kind are logged in full, the rest as one count at the end of the pass.
constexpr RepeatKind kKeyNotJson{spdlog::level::warn, "key under the rule prefix is not JSON",
                                 "keys under the rule prefix are not JSON"};
constexpr RepeatKind kKeyRefused{spdlog::level::warn,
                                 "key under the rule prefix that the check store refused to read",
                                 "keys under the rule prefix that the check store refused to read"};
constexpr RepeatKind kKeyEmpty{spdlog::level::warn,
                               "key under the rule prefix has no definition stored",
                               "keys under the rule prefix have no definition stored"};
constexpr RepeatKind kKeyNotObject{
    spdlog::level::warn, "key under the rule prefix holds a definition that is not a JSON object",
    "keys under the rule prefix hold definitions that are not JSON objects"};
constexpr RepeatKind kStillRunning{
    spdlog::level::warn, "rule is still running from an earlier pass; not queued again",
    "rules are still running from an earlier pass; not queued again"};

// Whether stored_rule_of would find the rule usable; an unusable one is logged as a
// warning naming the key (within the pass's budget of such lines).
bool usable(Config& config, RepeatLimit& repeats, StoredRule::Problem problem,
            const std::string& detail, const std::string& key) {
  switch (problem) {
    case StoredRule::Problem::kNone: return true;
    case StoredRule::Problem::kUndecodable:
      if (repeats.note(kKeyNotJson)) config.logger->warn("Skipping rule {}: {}", key, detail);
      break;
    case StoredRule::Problem::kRefused:
      if (repeats.note(kKeyRefused)) {
        config.logger->warn("Skipping rule {}: the check store refused to read it: {}", key,
                            detail);
      }
      break;
    case StoredRule::Problem::kNothingStored:
      if (repeats.note(kKeyEmpty))
        config.logger->warn("Skipping rule {}: no definition stored", key);
      break;
    case StoredRule::Problem::kNotAnObject:
      if (repeats.note(kKeyNotObject)) {
        config.logger->warn("Skipping rule {}: definition is not a JSON object", key);
      }
      break;
  }
  return false;
}

// The status endpoint's view of the coordination, registered once it is on.
struct CoordinationGauges {
  CoordinationGauges(Config& config, const Coordinator& coordinator)
      : peers(config.metrics.registry.gauge(
            "rookwatchd_coordination_peers",
            "Other daemons sharing the rules, as the last pass saw them.")),
        share(config.metrics.registry.gauge(
            "rookwatchd_coordination_share_rules",
            "Enabled rules whose run this daemon held after the last pass.")) {
    config.metrics.registry
        .gauge("rookwatchd_coordination_instance_info",
               "Always 1; the instance name this daemon claims rules as is a label.",
               {{"instance", coordinator.instance()}})
        .set(1);
  }
  status::Gauge& peers;
  status::Gauge& share;
};

}  // namespace

namespace {

PassOutcome pass_over(Config& config, KeyValueStore& check_store, double& last_expiry_feed,
                      const InterruptWait& interrupt, const std::function<double()>& now,
                      DecodedValues* decoded, Coordinator* coordinator, RepeatLimit& repeats) {
  PassOutcome outcome;
  // The pass's runs are counted for its search verdict; once all were queued, a verdict
  // whose runs all ended already goes to a worker as a job of its own.
  const std::uint64_t pass = config.search_watch.begin_pass();
  struct ClosePass {
    Config& config;
    std::uint64_t pass;
    ~ClosePass() {
      if (config.search_watch.closed(pass)) {
        WorkItem job;
        job.pass = pass;
        job.search_verdict = true;
        config.work_queue.put(std::move(job));
      }
    }
  } close_pass{config, pass};
  // The rules this daemon runs (queued or still running): the others' failure series go.
  std::vector<std::string> running;
  // One run of a rule at a time: with searches slower than the period, queuing it again
  // would grow work_queue without bound and run the rule on several workers at once.
  double claimed = 0;  // with coordination, when the pass claimed its leases
  const auto queue_run = [&](const std::string& key, const std::shared_ptr<const Value>& rule) {
    running.push_back(key);
    ++outcome.enabled;
    if (config.rule_runs.queue_unless_pending(key)) {
      WorkItem run{key, rule};
      run.pass = pass;
      run.claimed = claimed;
      config.search_watch.queued(pass);
      config.work_queue.put(std::move(run));
      ++outcome.queued;
    } else {
      if (repeats.note(kStillRunning)) {
        config.logger->warn("Rule {} is still running from an earlier pass; not queued again", key);
      }
      config.metrics.runs_not_queued.inc();
      ++outcome.still_running;
    }
  };
  DecodedValues this_pass_only;
  DecodedValues& rules_decoded = decoded != nullptr ? *decoded : this_pass_only;
  rules_decoded.start_round();
  try {
    outcome.listed = check_store.keys(kRuleKeyPrefix);
    outcome.listed_whole = true;
    const std::vector<std::string>& keys = outcome.listed;
    // Each rule is read once per pass (and an unusable one warned about once); the
    // expiry feed takes the definitions this pass read, by index into keys.
    std::vector<std::pair<std::size_t, std::shared_ptr<const Value>>> readable;
    readable.reserve(keys.size());
    // With coordination the rules are claimed once all are read: their runs are queued
    // after the claims, in the order they were read.
    std::vector<bool> enabled;  // by index into readable
    // The interrupt is looked at before each rule, as the batch's reads are one wait.
    for (std::size_t start = 0; start < keys.size(); start += kRuleBatch) {
      const std::vector<std::string> batch(
          keys.begin() + static_cast<std::ptrdiff_t>(start),
          keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), start + kRuleBatch)));
      std::vector<BatchAnswer> answers = check_store.get_many(batch, rules_decoded);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::string& key = batch[i];
        if (interrupt(0)) {
          outcome.interrupted = true;
          return outcome;
        }
        BatchAnswer& answer = answers[i];
        std::string detail;
        const StoredRule::Problem problem = problem_of_answer(answer, detail);
        if (!usable(config, repeats, problem, detail, key)) continue;
        std::shared_ptr<const Value> rule = answer.share();
        if (coordinator != nullptr) {
          enabled.push_back(rule_enabled(*rule));
        } else if (rule_enabled(*rule)) {
          queue_run(key, rule);
        }
        readable.emplace_back(start + i, std::move(rule));
      }
    }
    const double t = now();
    const bool feed = t - last_expiry_feed > config.expiry_feed_interval;
    // Without coordination every readable rule is fed, and this daemon looks for removed
    // rules' objects.
    std::vector<bool> fed(readable.size(), true);
    bool expire_removed = true;
    if (coordinator != nullptr) {
      std::vector<Coordinator::PassRule> pass_rules(readable.size());
      for (std::size_t r = 0; r < readable.size(); ++r) {
        const std::string& key = keys[readable[r].first];
        pass_rules[r] = {key, enabled[r], enabled[r] && config.rule_runs.pending(key)};
      }
      Coordinator::PassClaims claims;
      try {
        claimed = steady_seconds();
        claims = coordinator->claim(pass_rules, feed, config.check_interval,
                                    config.expiry_feed_interval);
      } catch (const Error& e) {
        config.logger->error("Coordination failed, no rule queued in this pass: {}", e.what());
        config.metrics.state_store_failures.inc();
        outcome.store_failed = true;
        return outcome;
      }
      if (claims.rejoined) {
        config.logger->warn(
            "Coordination: instance {} was missing from the members (the state store lost its "
            "keys); this pass leaves the rules of the members of its last pass to them",
            coordinator->instance());
      }
      for (std::size_t r = 0; r < readable.size(); ++r) {
        if (claims.runs[r]) queue_run(keys[readable[r].first], readable[r].second);
      }
      if (feed) fed = claims.expiries;
      expire_removed = claims.removed_rules;
    }
    config.metrics.keep_failing_only(running);
    if (feed) {
      last_expiry_feed = t;
      // Every listed key, readable or not: the expiry thread takes objects whose rule key
      // is not among them for objects of removed rules, and an unreadable rule is not
      // removed. Noted before the items go out, so the expiry thread waits for this
      // pass's runs.
      config.rule_runs.fed(keys, expire_removed);
      for (std::size_t r = 0; r < readable.size(); ++r) {
        if (interrupt(0)) {
          outcome.interrupted = true;
          return outcome;
        }
        if (!fed[r]) continue;
        config.expire_queue.put(WorkItem{keys[readable[r].first], readable[r].second});
        ++outcome.fed;
      }
    }
  } catch (const Error& e) {
    config.logger->error("Check store failure, retrying at the next pass: {}", e.what());
    config.metrics.check_store_failures.inc();
    outcome.store_failed = true;
  }
  return outcome;
}

}  // namespace

PassOutcome scheduler_pass(Config& config, KeyValueStore& check_store, double& last_expiry_feed,
                           const InterruptWait& interrupt, const std::function<double()>& now,
                           DecodedValues* decoded, Coordinator* coordinator) {
  RepeatLimit repeats;
  PassOutcome outcome = pass_over(config, check_store, last_expiry_feed, interrupt, now, decoded,
                                  coordinator, repeats);
  // Also after an interrupted or failed pass: what it met is counted.
  repeats.log_summaries(*config.logger);
  return outcome;
}

std::string coordination_summary(const Coordinator& coordinator) {
  std::string peers;
  for (const std::string& peer : coordinator.peers()) {
    peers += peers.empty() ? " (" : ", ";
    peers += peer;
  }
  if (!peers.empty()) peers += ')';
  return fmt::format("instance {}, {} peers{}, running {} of {} enabled rules",
                     coordinator.instance(), coordinator.peers().size(), peers, coordinator.share(),
                     coordinator.enabled_rules());
}

double sleep_after_pass(double pass_seconds, bool& warn, double period) {
  const double sleep = period - pass_seconds;
  warn = sleep < kMinSleepSecs;
  return warn ? kMinSleepSecs : sleep;
}

void scheduler_loop(Config& config, KeyValueStore& check_store, const InterruptWait& interrupt,
                    Coordinator* coordinator) {
  double last_expiry_feed = 0;
  // Rules whose stored bytes have not changed since the last pass are not decoded again.
  DecodedValues rules_decoded;
  std::uint64_t failed_before = config.rule_runs.failed_total();
  std::optional<CoordinationGauges> coordination_gauges;
  if (coordinator != nullptr) coordination_gauges.emplace(config, *coordinator);
  // Written off the main thread: a state store that hangs must not hold up the passes.
  std::optional<BackgroundRunsHashWriter> runs_hash;
  if (config.state_store) runs_hash.emplace(config);
  for (;;) {
    const double start = wall_seconds();
    const PassOutcome outcome = scheduler_pass(config, check_store, last_expiry_feed, interrupt,
                                               wall_seconds, &rules_decoded, coordinator);
    if (outcome.interrupted) return;
    if (runs_hash) runs_hash->offer(outcome.listed_whole ? &outcome.listed : nullptr);
    const double end = wall_seconds();
    const double took = end - start;
    config.metrics.passes.inc();
    // Only a pass that read the whole check store counts as finished for /health.
    if (!outcome.store_failed) {
      config.metrics.pass_finished(end, took, outcome.queued, outcome.fed, outcome.enabled);
    }
    config.logger->debug("Pass queued {} rules and fed {} to expiry in {:.3f} seconds",
                         outcome.queued, outcome.fed, took);
    // The one line an operator at INFO sees per pass: that the daemon is alive, keeps up
    // (queue lengths) and whether its searches work. Failures are counted as they end,
    // so a run of this pass still in a worker shows up in the next heartbeat.
    const std::uint64_t failed_now = config.rule_runs.failed_total();
    const PassSummary summary{static_cast<std::size_t>(outcome.queued),
                              static_cast<std::size_t>(outcome.fed),
                              failed_now - failed_before,
                              config.work_queue.size(),
                              config.alert_queue.size(),
                              config.metric_queue.size(),
                              config.expire_queue.size(),
                              took};
    std::string shared;
    if (coordinator != nullptr) {
      const std::string sharing = coordination_summary(*coordinator);
      shared = "; " + sharing;
      config.metrics.set_coordination(sharing);
      coordination_gauges->peers.set(static_cast<double>(coordinator->peers().size()));
      coordination_gauges->share.set(static_cast<double>(coordinator->share()));
    }
    config.logger->info(
        "Pass done: {} rules queued, {} fed to expiry, {} runs failed since the last pass, "
        "queues work={} alert={} metric={} expire={}, {:.3f} seconds{}",
        summary.rules_queued, summary.fed_to_expiry, summary.runs_failed, summary.work_queue,
        summary.alert_queue, summary.metric_queue, summary.expire_queue, summary.seconds, shared);
    if (config.write_results()) config.pass_queue.put(summary);
    failed_before = failed_now;
    bool warn = false;
    const double sleep = sleep_after_pass(took, warn, config.check_interval);
    if (warn) config.logger->warn("Main loop work took {:.3f} seconds", took);
    if (interrupt(sleep)) return;
  }
}

}  // namespace rookwatchd
