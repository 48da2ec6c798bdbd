/*
 * Settles the results of one response, either one by one as they are added or together through a
 * staged store. In a batch, add only queues a result; settle then loads the states, evaluates the
 * results in order with their output held in a HeldSink, flushes the writes, keeps evidence and
 * last of all releases the alerts and metrics. A result's index in pending_ is its owner number,
 * which ties its staged writes, failure flag and held output together.
 */
#include "evaluation/result_batch.h"

#include <set>
#include <unordered_map>
#include <utility>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "common/py_text.h"
#include "evaluation/evaluate.h"

namespace rookwatchd {

void log_result_failure(Config& config, const WorkItem& item, const Value* host,
                        const Value* object, const std::exception& e) {
  // Only these two store errors raise the counter; any other exception is logged without it.
  if (dynamic_cast<const StoreConnectionError*>(&e) != nullptr ||
      dynamic_cast<const StoreReplyError*>(&e) != nullptr) {
    config.metrics.state_store_failures.inc();
  }
  config.logger->error("Rule {} failed for host {} object {}: {}", item.name,
                       host ? name_text(*host) : std::string("(none)"),
                       object ? name_text(*object) : std::string("(none)"), e.what());
}

bool evaluate_one(Config& config, const WorkItem& item, const Value* host, const Value* object,
                  FunctionRef<void()> evaluate) {
  // The exception ends here as a logged failure, so the loop in settle goes on to the next result.
  try {
    evaluate();
    return true;
  } catch (const std::exception& e) {
    log_result_failure(config, item, host, object, e);
    return false;
  }
}

namespace {

// The plain pointer is taken before ownership moves on to the tracker, as settle needs the store's
// own calls (load, flush, discard) later.
std::unique_ptr<WriteBackStore> staged_over(StateTracker& direct, WriteBackStore*& staged) {
  auto store = std::make_unique<WriteBackStore>(direct.impl());
  staged = store.get();
  return store;
}

// What the results of a batch put out, held until their states are written.
class HeldSink final : public ResultSink {
 public:
  struct Held {
    // Index in pending_ of the result being evaluated when this was put out; settle sets it before
    // each evaluation.
    std::size_t owner;
    bool is_alert;
    std::string objid;  // alerts: the object id whose state change it tells
    ResultPair pair;
  };

  // Room for a metric and an alert of each result.
  explicit HeldSink(std::size_t results) { held_.reserve(results * 2); }

  void alert(ResultPair pair, std::string objid) override {
    held_.push_back({owner_, true, std::move(objid), std::move(pair)});
  }
  void metric(ResultPair pair) override { held_.push_back({owner_, false, {}, std::move(pair)}); }

  void set_owner(std::size_t owner) { owner_ = owner; }
  std::vector<Held>& held() { return held_; }

 private:
  std::size_t owner_ = 0;
  std::vector<Held> held_;
};

// One evidence entry per state change the batch alerts, all in one round trip; nothing
// when nothing changed.
void keep_evidence_of(Config& config, const WorkItem& item, StateTracker& direct,
                      const EvidenceRun& run, const std::vector<HeldSink::Held>& held,
                      const std::set<std::string, std::less<>>& unwritten,
                      const std::unordered_map<std::string, Why>& whys,
                      const std::vector<const Value*>& samples) {
  const std::size_t keep = history_per_object(config.daemon_config);
  if (keep == 0) return;
  // Entry times follow the tracker's own clock when it has one, and the wall clock otherwise.
  const double now = direct.clock() ? direct.clock()() : wall_seconds();
  std::vector<HistoryWrite> entries;
  for (const HeldSink::Held& h : held) {
    // A change whose write failed has its alert withheld in settle, so it gets no history entry
    // either.
    if (!h.is_alert || unwritten.count(h.objid) != 0) continue;
    const auto why = whys.find(h.objid);
    entries.push_back(
        {history_name(h.objid),
         evidence_fields(item.config(), h.pair.result,
                         why_name(why != whys.end() ? why->second : Why::kChange), now, &run)});
    if (h.owner < samples.size() && samples[h.owner]->is_array()) {
      entries.back().fields.emplace_back(
          "samples", clipped(to_json_text(*samples[h.owner]), kEvidenceSamplesMax));
    }
  }
  if (entries.empty()) return;
  // A failed append ends in a warning: the states are already written, and their alerts must still
  // go out.
  try {
    direct.impl().append_history(entries, keep, {{body_name(run.body), run.body}}, kBodySeconds);
  } catch (const std::exception& e) {
    config.logger->warn("Rule {}: evidence of {} change(s) not kept: {}", item.name, entries.size(),
                        e.what());
  }
}

}  // namespace

// Members are initialized in declaration order, so staged is null first and staged_over then fills
// it in; with tracker declared first, the null would overwrite the pointer.
StagedTracker::StagedTracker(StateTracker& direct)
    : staged(nullptr), tracker(staged_over(direct, staged), direct.clock()) {}

ResultBatch::ResultBatch(Config& config, const WorkItem& item, StateTracker& direct,
                         StagedTracker* staged)
    : config_(config), item_(item), direct_(direct), staged_(staged) {}

void ResultBatch::settle_one(StateTracker& tracker, ResultSink& sink, Kind kind, Value record,
                             const std::string* objid) {
  if (kind == Kind::kBucket && objid != nullptr) {
    settle_aggregation_result(config_, tracker, sink, item_, std::move(record), *objid);
  } else if (kind == Kind::kBucket) {
    settle_aggregation_result(config_, tracker, sink, item_, std::move(record));
  } else {
    settle_query_result(config_, tracker, sink, item_, std::move(record));
  }
}

void ResultBatch::add(Kind kind, std::optional<Value> record, const Value* host,
                      const Value* object, Value samples) {
  if (!record) return;
  if (staged_ == nullptr) {
    QueueSink sink(config_);
    settle_one(direct_, sink, kind, std::move(*record));
    return;
  }
  pending_.push_back({kind, std::move(*record), host, object, std::move(samples)});
}

bool ResultBatch::settle() {
  if (staged_ == nullptr || pending_.empty()) return true;
  WriteBackStore& store = *staged_->staged;
  // The staged store comes from outside and may have served an earlier batch, so leftovers are
  // dropped before this batch's states are loaded.
  store.discard();

  std::vector<std::string> objids;
  objids.reserve(pending_.size());
  // The ids are made up front because evaluation moves each record away, while the load, the
  // bucket results and the list of failed ids all need them.
  for (const Pending& p : pending_) objids.push_back(object_id(item_, p.record));
  try {
    store.load(objids);
  } catch (const StoreConnectionError&) {
    // Each result then reads its own state and fails as it would alone.
  }

  HeldSink sink(pending_.size());
  std::vector<bool> failed(pending_.size(), false);
  // Why each state change was alerted, for its evidence; the caller's observer still
  // sees every decision.
  std::unordered_map<std::string, Why> whys;
  // Takes the thread's observer out and puts it back on every way out of settle. It is declared
  // after whys, so it is destroyed first and the lambda that refers to whys is gone before the map
  // is.
  struct Chained {
    DecisionObserver previous;
    ~Chained() { observe_decisions(std::move(previous)); }
  } chained{observe_decisions({})};
  if (evidence_ != nullptr) {
    observe_decisions([&whys, &chained](std::string_view objid, const Decision& d) {
      if (d.alert) whys[std::string(objid)] = d.why;
      if (chained.previous) chained.previous(objid, d);
    });
  } else {
    // A copy goes back in, leaving chained.previous whole for the destructor to restore.
    observe_decisions(chained.previous);
  }
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    Pending& p = pending_[i];
    // Store and sink must name the same owner before the result runs, or a failed write would be
    // charged to the wrong result.
    store.set_owner(i);
    sink.set_owner(i);
    failed[i] = !evaluate_one(config_, item_, p.host, p.object, [&] {
      // A bucket's record is as it was when its id was made; a hit's scriptlets may change it.
      settle_one(staged_->tracker, sink, p.kind, std::move(p.record), &objids[i]);
    });
  }

  std::set<std::string, std::less<>> unwritten;
  bool stopping = false;
  // Once stopping is set, alerts and evidence are held back below, but metrics of results that did
  // not fail still go out.
  if (store.pending_writes() > 0 && config_.drain_requested()) {
    config_.logger->warn("Rule {}: {} state record write(s) not made: the daemon is stopping",
                         item_.name, store.pending_writes());
    store.discard();
    stopping = true;
  }
  for (const FailedWrite& f : store.flush()) {
    unwritten.insert(f.name);
    // One object id may have been written by several results: if results 0 and 3 share an id and
    // its write fails, both are marked failed. A result already marked is skipped, so it gets a
    // single error line.
    for (const std::size_t owner : f.owners) {
      if (failed[owner]) continue;
      failed[owner] = true;
      // Rethrowing turns the stored exception pointer back into an exception whose type and text
      // log_result_failure can read.
      try {
        std::rethrow_exception(f.error);
      } catch (const std::exception& e) {
        log_result_failure(config_, item_, pending_[owner].host, pending_[owner].object, e);
      }
    }
  }

  // This has to come before the release loop, which moves the held pairs away while the evidence
  // still reads their records. The sample pointers refer into pending_, so they hold only until it
  // is cleared.
  if (evidence_ != nullptr && !stopping) {
    std::vector<const Value*> samples;
    samples.reserve(pending_.size());
    for (const Pending& p : pending_) samples.push_back(&p.samples);
    keep_evidence_of(config_, item_, direct_, *evidence_, sink.held(), unwritten, whys, samples);
  }

  bool all = true;
  for (std::size_t i = 0; i < failed.size(); ++i) {
    all &= !failed[i];
    // An id is appended once per failed result, so one shared by two failed results appears twice.
    if (failed[i] && failed_out_ != nullptr) failed_out_->push_back(objids[i]);
  }
  for (HeldSink::Held& h : sink.held()) {
    // An alert depends on the write of its object id, a metric on its result. A result that failed
    // after staging a state change therefore still has its alert sent when that write succeeded;
    // otherwise the change would be stored with nobody told.
    if (h.is_alert) {
      if (stopping || unwritten.count(h.objid) != 0) continue;
      config_.alert_queue.put(std::move(h.pair));
    } else {
      if (failed[h.owner]) continue;
      config_.metric_queue.put(std::move(h.pair));
    }
  }
  // With the list empty, a second settle returns true at once and sends nothing twice.
  pending_.clear();
  return all;
}

}  // namespace rookwatchd
