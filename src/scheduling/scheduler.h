// The scheduler: every Config::check_interval seconds (60 by default) the main thread
// lists the rule keys in the check store, queues every enabled rule on work_queue and,
// when more than Config::expiry_feed_interval seconds (120 by default) have passed since
// the last expiry feed, queues every rule on expire_queue. A rule is queued only when its
// earlier run has ended, so runs of one rule never overlap and work_queue holds at most
// one item per rule. Rules are read in pipelined
// batches (KeyValueStore::get_many), each once per pass, and decoded only when its stored
// bytes changed since the last pass. Each queued run and each feed's
// list of rule keys is noted in Config::rule_runs, for the expiry thread. Runs on the main
// thread only. Rules are read with read_stored_rule / stored_rule_of
// (storedrules/stored_rule.h), as the rule tools read them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/value.h"
#include "runtime/context.h"
#include "scheduling/coordination.h"
#include "storedrules/stored_rule.h"
#include "stores/key_value_store.h"

namespace rookwatchd {

// Waits up to `seconds` for the interrupt; answers true when it came. With 0 it only
// looks whether the interrupt is pending.
using InterruptWait = std::function<bool(double seconds)>;

struct PassOutcome {
  bool interrupted = false;
  int queued = 0;             // WorkItems put on work_queue
  int still_running = 0;      // enabled rules not queued: their earlier run had not ended
  int enabled = 0;            // enabled rules this daemon runs (queued or still running);
                              // with coordination, those whose run it held
  int fed = 0;                // WorkItems put on expire_queue
  bool store_failed = false;  // the check store failed: the pass read none or part of it
  // Every rule key the check store listed, when the listing itself worked.
  bool listed_whole = false;
  std::vector<std::string> listed;
};

// One pass. An enabled rule whose earlier run is still queued or running is not queued
// again, with the warning "Rule <key> is still running from an earlier pass; not queued
// again" (Config::rule_runs tells). `last_expiry_feed` is the wall-clock time of the last expiry
// feed (0 before the first) and is updated when this pass feeds. `now` gives wall-clock seconds.
// Check-store failures are logged and end the pass; the next pass tries again.
// The warnings that name one key each ("Skipping rule <key>: ..." by kind: not JSON,
// refused by the check store, nothing stored, not an object; and "still running") are
// written for the first RepeatLimit::kShownDefault keys of each kind in a pass; the rest
// are counted, and the pass ends with one line per kind such as "... and 49,690 more keys
// under the rule prefix are not JSON" (also a pass that is interrupted or fails).
// `decoded`, kept from pass to pass by the caller, spares decoding the rules whose stored
// bytes did not change since the last pass; without it every rule is decoded.
//
// With a `coordinator`, the pass claims its rules once all are read (coordination.h):
// only the enabled rules whose run it holds are queued (still one at a time), a feed
// gives expiry only the rules whose expiry it claimed, and the feed looks for removed
// rules' objects only when it claimed that too. A coordination failure is one error line
// "Coordination failed, no rule queued in this pass: <cause>", and the pass counts as
// failed.
PassOutcome scheduler_pass(Config& config, KeyValueStore& check_store, double& last_expiry_feed,
                           const InterruptWait& interrupt, const std::function<double()>& now,
                           DecodedValues* decoded = nullptr, Coordinator* coordinator = nullptr);

// Seconds to sleep after a pass that took `pass_seconds`: the rest of the period, at
// least kMinSleepSecs. `warn` is set when the floor was applied.
double sleep_after_pass(double pass_seconds, bool& warn, double period = CHECK_INTERVAL_DEFAULT);

// Runs passes until the interrupt comes; returns then. After every finished pass it logs
// at INFO "Pass done: <q> rules queued, <f> fed to expiry, <n> runs failed since the last
// pass, queues work=<w> alert=<a> metric=<m> expire=<e>, <s> seconds" (the failed runs
// are those that ended between two heartbeats; the queue lengths are taken after the
// pass).
//
// With a state store in `config`, each pass ends with the write of the runs hash
// (runs_hash.h: the runs that ended since the last pass, and the entries of rules that
// left the check store), over a state-store connection of the loop's own.
//
// With a `coordinator` the line goes on with "; instance <name>, <p> peers (<names>),
// running <s> of <n> enabled rules", and the status endpoint gets the gauges
// rookwatchd_coordination_peers, rookwatchd_coordination_share_rules and
// rookwatchd_coordination_instance_info{instance}.
void scheduler_loop(Config& config, KeyValueStore& check_store, const InterruptWait& interrupt,
                    Coordinator* coordinator = nullptr);

// How the rules are shared, as the heartbeat line ends and the status page shows it:
// "instance <name>, <p> peers (<names>), running <s> of <n> enabled rules".
std::string coordination_summary(const Coordinator& coordinator);

}  // namespace rookwatchd
