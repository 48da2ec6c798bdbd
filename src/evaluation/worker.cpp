/*
 * Takes a work item through one run of its rule: the lease is checked, the search built and
 * posted, the answer's shape checked, its buckets or hits walked into a ResultBatch, and the
 * outcome reported to the metrics, the run log, the expiry and the search windows. run() resets
 * the members that run_search() and the walkers fill and the reporting steps read, so a RuleRunner
 * handles one item at a time. With error alerts on change, failures that may be the search
 * service's fault wait for the verdict on their whole pass. apply_verdict() then makes them one
 * alert for the service, or holds or tracks them as errors of their rules.
 */
#include "evaluation/worker.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "common/clock.h"
#include "common/json_text.h"
#include "common/logging.h"
#include "common/numbers.h"
#include "common/py_text.h"
#include "evaluation/answer_parts.h"
#include "evaluation/evaluate.h"
#include "rules/rule.h"
#include "rules/search_request.h"
#include "runtime/loop.h"
#include "runtime/thread_entry.h"
#include "scripting/scriptlets.h"
#include "stores/store_redis.h"

namespace rookwatchd {
namespace {

// Uses at(), so a configuration without this section throws while the RuleRunner is constructed
// and not in the middle of a run. The reference points into `config`.
const Value& elasticsearch_section(const Config& config) {
  return config.daemon_config.at("elasticsearch");
}

// Null both for an absent key and for a value that is not a mapping, so lookups can be chained
// through an answer whose shape is not known yet. The pointer is into `object` and lives no longer
// than it.
const Value* find(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A non-empty sub-aggregation (aggregate rules) or object field (query rules) name.
const Value* sub_name(const Value& rule) {
  const Value* subaggrs = find_rule_field(rule, "subaggrs");
  if (subaggrs == nullptr) return nullptr;
  const Value& name = rule_member(*subaggrs, "subaggrs.aname");
  // A name that is neither null nor a string, such as the number 5, counts as present; key_of()
  // makes it usable as a key.
  if (name.is_null() || (name.is_string() && name.get_ref<const std::string&>().empty())) {
    return nullptr;
  }
  return &name;
}

// Keys of a JSON object are strings, so a rule's name of another type is looked up by its JSON
// text: the number 5 finds the key "5".
std::string key_of(const Value& name) {
  return name.is_string() ? name.get<std::string>() : to_json_text(name);
}

// Counts whole microseconds, the rest cut off: 1.2345678 s gives 1.234567.
double seconds_between(std::chrono::system_clock::time_point from,
                       std::chrono::system_clock::time_point to) {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<microseconds>(to - from).count()) / 1e6;
}

// "scheme://host:port" of the search service, as its alerts name it.
std::string service_address(const Value& section) {
  const std::string host = section.value("hostname", std::string());
  const bool bracket = host.find(':') != std::string::npos && host.front() != '[';
  return section.value("scheme", std::string("http")) + "://" +
         (bracket ? "[" + host + "]" : host) + ":" +
         render_default(section.value("port", Value(9200)));
}

// {:g} drops trailing zeros, so 60.0 reads "60" and 2.5 reads "2.5".
std::string seconds_text(double seconds) { return fmt::format("{:g}", seconds); }

}  // namespace

// Answers the first problem found, or nullopt. The walkers reach into the response with at() and
// without checks of their own, so this has to pass first. An empty list of buckets or hits is no
// problem: it is a real answer that found nothing. Rule types other than these two pass unchecked.
std::optional<std::string> response_shape_problem(const Value& rule, const Value& response) {
  const Value& type = rule_field(rule, "type");
  if (type == "aggregate") {
    const std::string top = key_of(rule_member(rule_field(rule, "aggrs"), "aggrs.aname"));
    const Value* aggregations = find(response, "aggregations");
    if (aggregations == nullptr || !aggregations->is_object()) {
      return std::string("the response has no aggregations mapping");
    }
    const Value* aggregation = find(*aggregations, top);
    if (aggregation == nullptr) return "the response has no aggregation '" + top + "'";
    const Value* buckets = find(*aggregation, "buckets");
    if (buckets == nullptr || !buckets->is_array()) {
      return "aggregation '" + top + "' of the response has no list of buckets";
    }
  } else if (type == "query") {
    const Value* hits_section = find(response, "hits");
    const Value* hits = hits_section ? find(*hits_section, "hits") : nullptr;
    if (hits == nullptr || !hits->is_array()) {
      return std::string("the response has no list hits.hits");
    }
  }
  return std::nullopt;
}

// Builds the tracker over the configured state store and the client from the search section.
// lease_check_ is made only when the configuration has coordination settings; while it is null,
// lease_still_ours() answers true for every item.
RuleRunner::RuleRunner(Config& config)
    : RuleRunner(config,
                 std::make_unique<StateTracker>(
                     std::make_unique<RedisStore>(state_record_store(*config.state_store))),
                 std::make_unique<ElasticsearchApiClient>(elasticsearch_section(config))) {
  if (auto shared = coordination_settings(config.daemon_config)) {
    lease_check_ = std::make_unique<LeaseCheck>(std::move(shared->instance), *config.state_store);
  }
}

// staged_ is built from *tracker_, and members are initialised in the order the class declares
// them, so tracker_ has to be declared before staged_. Unless writes are kPerResponse, staged_
// stays null and the batches are given that null.
RuleRunner::RuleRunner(Config& config, std::unique_ptr<StateTracker> tracker,
                       std::unique_ptr<ElasticsearchApiClient> client, StateWrites writes)
    : config_(config),
      timestamp_field_(elasticsearch_section(config).at("timestamp_field").get<std::string>()),
      tracker_(std::move(tracker)),
      staged_(writes == StateWrites::kPerResponse ? std::make_unique<StagedTracker>(*tracker_)
                                                  : nullptr),
      client_(std::move(client)),
      error_alerts_(error_alerts_mode(config.daemon_config)),
      service_address_(service_address(elasticsearch_section(config))),
      search_timeout_(elasticsearch_section(config).value("timeout", 60.0)) {}

// An item asks either for a verdict to be applied or for a rule to be run. For a rule, the steps
// after the search depend on their order: the outcome and cause are settled first, then logged,
// then the error state is recorded, and the failed object ids are moved away last.
void RuleRunner::run(const WorkItem& item) {
  if (item.search_verdict) {
    if (auto verdict = config_.search_watch.take_ready(item.pass))
      apply_verdict(std::move(*verdict));
    return;
  }
  bool walked = false;
  // kFailed is the starting value so that an exception thrown before an outcome is known still
  // counts as a failed run. The resets that follow matter as much: a failure_ left from the item
  // before would make this run fail too.
  outcome_ = status::RunOutcome::kFailed;
  cause_.clear();
  results_.reset();
  failure_.reset();
  window_.reset();
  searched_ = false;
  search_elapsed_ = 0;
  failed_objects_.clear();
  name_cuts_ = NameCuts();
  given_up_ = false;
  // Giving up here skips the run log and the rule metrics as well, since note_run() and rule_run()
  // come only further down.
  if (!lease_still_ours(item, false)) {
    give_up(item);
    return;
  }
  const double started = wall_seconds();
  const auto clock_start = std::chrono::steady_clock::now();
  try {
    walked = run_search(item);
  } catch (const std::exception& e) {
    config_.logger->error("Rule {} failed: {}", item.name, e.what());
    // A failure already set by failed() is more exact than the exception that followed it, so it
    // is kept; otherwise the exception becomes the rule's own failure.
    if (!failure_) {
      failure_ = RunFailure{FailureReason::kRule, kRuleFailedRc, failure_cause_text(e.what())};
    }
    walked = false;
  }
  if (given_up_) {
    give_up(item);
    return;
  }
  if (failure_) walked = false;
  // An answer that was walked with one failed object gives kFailed, even though the other objects
  // were recorded. A run that was not walked keeps the outcome set where it stopped, such as
  // kTimeout.
  const bool evaluated = walked && failed_objects_.empty() && outcome_ == status::RunOutcome::kOk;
  const status::RunOutcome outcome = evaluated ? status::RunOutcome::kOk
                                     : walked  ? status::RunOutcome::kFailed
                                               : outcome_;
  if (failure_) {
    cause_ = failure_->cause;
  } else if (!evaluated) {
    cause_ = "not every result was evaluated; the log names each failure";
  }
  config_.metrics.rule_run(outcome);
  config_.metrics.set_rule_failing(item.name,
                                   failure_ ? failure_reason_name(failure_->reason) : "");
  // Moves cause_ into the run log, so cause_ has to be final by now and is not to be read
  // afterwards.
  note_run(item, started, clock_start, outcome);
  settle_failure_state(item, walked, search_elapsed_);
  // Only a walked answer says who went quiet: a run whose search failed, whose answer
  // could not be walked or whose rule is broken counts as failed for expiry. A result
  // that failed costs only its own object, which expiry keeps as it is.
  config_.rule_runs.finished(item.name, walked,
                             walked ? std::move(failed_objects_) : std::vector<std::string>());
  config_.search_windows.ended(item.name, walked ? window_ : std::nullopt, config_.logger);
}

// True when the result of this run may be recorded. An item with claimed == 0 carries no claim and
// passes. Otherwise the lease holder is looked up only when the claim is older than the margin:
// with a margin of 5 s, a check 4 s after the claim costs no lookup and one after 6 s does.
bool RuleRunner::lease_still_ours(const WorkItem& item, bool search_ended) {
  if (!lease_check_ || item.claimed == 0) return true;
  const double late = steady_seconds() - item.claimed;
  // Within the margin the lease the pass claimed or verified is surely still held.
  if (late <= lease_margin(config_.check_interval)) return true;
  std::string why;
  try {
    const std::string holder = lease_check_->holder(item.name);
    if (holder == lease_check_->instance()) return true;
    why = holder.empty() ? "its lease has lapsed" : "its lease is held by " + holder + " now";
  } catch (const Error& e) {
    // A holder that cannot be read counts as a lost lease, since another instance may have taken
    // the rule over and both would record it.
    why = std::string("its lease could not be looked at: ") + e.what();
  }
  config_.logger->warn("Rule {} given up {}, {:.3f} seconds after its claim: {}; nothing recorded",
                       item.name, search_ended ? "when its search ended" : "before its search",
                       late, why);
  return false;
}

// The pass is told that this run ended although nothing was searched, and the verdict, if ended()
// answers with one, has to be applied here because no later step of the run will. The rule counts
// as not walked for expiry.
void RuleRunner::give_up(const WorkItem& item) {
  if (auto verdict = config_.search_watch.ended(
          item.pass, item.name, SearchServiceWatch::RunEnd::kNotSearched, nullptr, std::nullopt)) {
    apply_verdict(std::move(*verdict));
  }
  config_.rule_runs.finished(item.name, false);
  config_.search_windows.forget(item.name);  // another daemon may search it meanwhile
}

// Queues the metric in either mode but the alert only with kEveryRun; with kOnChange
// settle_failure_state() takes care of alerts. Setting failure_ is what makes run() treat the run
// as failed.
void RuleRunner::failed(const WorkItem& item, RunFailure failure, const Value& result) {
  config_.metric_queue.put(ResultPair{item, result});
  if (error_alerts_ == ErrorAlerts::kEveryRun) config_.alert_queue.put(ResultPair{item, result});
  failure_ = std::move(failure);
}

void RuleRunner::search_failed(const WorkItem& item, const std::string& cause, double elapsed) {
  config_.logger->error("Search for rule {} failed: {}", item.name, cause);
  outcome_ = status::RunOutcome::kError;
  // Serves both a search that got no answer and an answer that could not be used, and searched_
  // tells them apart. In the second case the cause reads, for example, "search answered 200 but
  // the response has no list hits.hits".
  const bool transport = !searched_;
  failed(item,
         RunFailure{transport ? FailureReason::kTransport : FailureReason::kShape,
                    kSearchFailedResultRc,
                    failure_cause_text(transport ? "search failed: " + cause
                                                 : "search answered 200 but " + cause)},
         error_result(kSearchFailedResultRc, elapsed));
}

// Records or clears the rule's error object, then tells the search watch how the run ended. Called
// once per run that was not given up, after failure_ and searched_ have their final values.
void RuleRunner::settle_failure_state(const WorkItem& item, bool walked, double elapsed) {
  using RunEnd = SearchServiceWatch::RunEnd;
  const bool service_failure = failure_ && failure_->service_level();
  // The order counts: an answer with a service-level failure is kServiceFailed even though
  // searched_ is true. kNotSearched is left for runs that broke before an answer came, such as a
  // rule that does not read.
  const RunEnd end = service_failure ? RunEnd::kServiceFailed
                     : searched_     ? RunEnd::kAnswered
                                     : RunEnd::kNotSearched;
  std::optional<SearchServiceWatch::Deferred> deferred;
  if (error_alerts_ == ErrorAlerts::kOnChange) {
    try {
      // Such a failure is not recorded yet, because the verdict on the pass decides whether it
      // belongs to the service or to the rule. With pass 0 there is no pass to wait for, so it is
      // tracked at once, as is a failure that is the rule's own.
      if (service_failure && item.pass != 0) {
        deferred = SearchServiceWatch::Deferred{item, *failure_, elapsed};
      } else if (failure_) {
        track_rule_error(item, *failure_, elapsed);
      } else if (walked) {
        clear_rule_error(item, kSearchWorksAgain);
      }
    } catch (const std::exception& e) {
      // Caught here so that a store error cannot keep ended() below from being called; the pass
      // would otherwise never hear of this run.
      config_.logger->error("Rule {}: its error state was not recorded: {}", item.name, e.what());
    }
  }
  if (auto verdict = config_.search_watch.ended(
          item.pass, item.name, end, failure_ ? &*failure_ : nullptr, std::move(deferred))) {
    apply_verdict(std::move(*verdict));
  }
}

// The error goes through the same tracking as a result, under the rule's error object id. It uses
// tracker_ and a QueueSink directly, so it does not depend on a response's batch.
void RuleRunner::track_rule_error(const WorkItem& item, const RunFailure& failure, double elapsed) {
  QueueSink sink(config_);
  record_track_state(config_, *tracker_, sink, item, rule_error_record(item.name, failure, elapsed),
                     error_object_id(item.name));
}

void RuleRunner::clear_rule_error(const WorkItem& item, const char* why) {
  const std::string objid = error_object_id(item.name);
  // Without a recorded error there is nothing to clear, so a rule that keeps working causes no
  // removal and no alert.
  if (!tracker_->exists(objid)) return;
  // Removed before the alert is queued: if the store throws, no recovery is announced and the
  // object is still there for the next walked run to clear.
  tracker_->remove(objid);
  config_.logger->info("{} state changed rc=0 ({})", objid, why);
  config_.alert_queue.put(ResultPair{item, rule_error_cleared_record(item.name, why)});
}

// Sets the service metric, then either records the service as down or clears its object and deals
// with the deferred failures one by one. Store errors are logged and do not reach the caller.
void RuleRunner::apply_verdict(SearchServiceWatch::Verdict verdict) {
  if (!verdict.decided()) return;
  config_.logger->debug(
      "Search verdict of pass {}: {} of {} searches failed for the service's "
      "reasons",
      verdict.pass, verdict.service_failed, verdict.searched);
  // Held to the end of the function, so that the check for a newer verdict and the writes that
  // follow it are one step among the workers. Without it a verdict could pass the check and still
  // be written after a newer one.
  MutexLock lock(config_.search_watch.apply_mutex());
  if (!config_.search_watch.newest(verdict.pass)) {
    config_.logger->debug("Search verdict of pass {} came after a later one; not applied",
                          verdict.pass);
    return;
  }
  const bool down = verdict.down();
  config_.metrics.search_service_up.set(down ? 0 : 1);
  const WorkItem service{kSearchServiceObjectId, Value()};
  // Failures held from an earlier verdict do not outlast an outage: once the service is back, a
  // rule's failure is held anew before it counts as its own.
  if (down) config_.search_watch.clear_held();
  try {
    if (down) {
      // With alerts on every run, failed() has already queued one for each failure, so an alert
      // for the service would only repeat them.
      if (error_alerts_ != ErrorAlerts::kOnChange) return;
      if (!verdict.deferred.empty()) {
        config_.logger->warn(
            "Search service {} is down: all {} searches of pass {} failed ({}); one alert {} "
            "stands for the rules' {} error(s)",
            service_address_, verdict.searched, verdict.pass, verdict.cause, kSearchServiceObjectId,
            verdict.deferred.size());
      }
      Value record = Value::object();
      record["alert_hostname"] = kDaemonObjectName;
      record["alert_object"] = kSearchServiceObject;
      record["rc"] = kSearchServiceDownRc;
      record["rc_text"] = fmt::format(
          "Search service {} is down: all {} searches of the last pass failed, most with: {}",
          service_address_, verdict.searched, verdict.cause);
      record["elapsed_time"] = 0;
      QueueSink sink(config_);
      // A second down verdict in a row carries the same rc, so tracking it queues no further
      // alert.
      record_track_state(config_, *tracker_, sink, service, record, kSearchServiceObjectId);
      // Returning here skips the loop over the deferred failures, which is how the single service
      // alert takes their place.
      return;
    }
    // Not down: the service object goes (in either mode, so that switching back to
    // every_run leaves none behind); a deferred failure is its rule's own once the rule
    // failed so at the verdict before too (search_service_watch.h).
    if (tracker_->exists(kSearchServiceObjectId)) {
      tracker_->remove(kSearchServiceObjectId);
      config_.logger->info("{} state changed rc=0 (answers again)", kSearchServiceObjectId);
      Value record = Value::object();
      record["alert_hostname"] = kDaemonObjectName;
      record["alert_object"] = kSearchServiceObject;
      record["rc"] = 0;
      record["rc_text"] = "Search service " + service_address_ + " answers again";
      record["elapsed_time"] = 0;
      config_.alert_queue.put(ResultPair{service, std::move(record)});
    }
  } catch (const std::exception& e) {
    // An error in either branch ends here and control goes on to the loop, so the deferred
    // failures are still held or tracked when the service's own state could not be written.
    config_.logger->error("Search service state not recorded: {}", e.what());
  }
  for (const SearchServiceWatch::Deferred& d : verdict.deferred) {
    // A rule that fails this way in pass 5 is held with a debug line only; if it fails so again in
    // pass 6, the failure is tracked.
    if (!config_.search_watch.hold_or_track(d.item.name)) {
      config_.logger->debug("Rule {}: search failure held for one pass: {}", d.item.name,
                            d.failure.cause);
      continue;
    }
    // The try is inside the loop so that a store error for one rule does not cost the others their
    // error state.
    try {
      track_rule_error(d.item, d.failure, d.elapsed);
    } catch (const std::exception& e) {
      config_.logger->error("Rule {}: its error state was not recorded: {}", d.item.name, e.what());
    }
  }
}

// Builds the id in the form object_id() gives, with the same rendering and cutting, because expiry
// has to recognise the object by it: rule "web", host "db1" and object "disk" give "web:db1:disk".
// When the host or object is unknown no id can be made and nothing is noted.
void RuleRunner::note_failed_object(const WorkItem& item, const Value* host, const Value* object) {
  if (host == nullptr || object == nullptr) return;
  std::string objid = item.name;
  objid += ':';
  append_name(objid, *host);
  objid += ':';
  append_name(objid, *object);
  failed_objects_.push_back(std::move(objid));
}

// True only when the answer was walked, even if some of its results failed. False means that
// failure_ or given_up_ says why; a broken rule throws instead, and run() turns that into a
// failure.
bool RuleRunner::run_search(const WorkItem& item) {
  const Value& rule = item.config();
  const auto now = std::chrono::system_clock::now();
  machine_rules_of(item);  // a member of the alert state machine that does not read fails the run
  // window_clock_, when set, moves only the search window; elapsed times are still taken from
  // `now`. The window is kept in a member because run() hands it on once the walk has ended.
  window_ = config_.search_windows.window(item.name, rule, window_clock_ ? window_clock_() : now);
  evidence_.window = *window_;
  evidence_.index = rule_text(rule, "index");
  evidence_.body = build_search_body(rule, timestamp_field_, *window_, config_.logger);
  // Refers to the text inside evidence_, so evidence_ must not be changed until the search has
  // been posted.
  const std::string& body = evidence_.body;
  config_.logger->debug("elasticsearch query={}", body);

  SearchResponse response;
  const std::string& index = rule_text(rule, "index");
  // How the search ended is looked at only once the lease is known to be still held.
  std::exception_ptr error;
  try {
    response = client_->post(index + "/_search", {}, body);
  } catch (const TimeoutError&) {
    error = std::current_exception();
  } catch (const TransportError&) {
    error = std::current_exception();
  }
  // Comes before any handling of `error`, so that a daemon that lost the rule while waiting queues
  // no metric or alert for a timeout or transport failure either.
  if (!lease_still_ours(item, true)) {
    given_up_ = true;
    return false;
  }
  try {
    if (error) std::rethrow_exception(error);
  } catch (const TimeoutError&) {
    config_.logger->warn("Query timeout occurred for rule {}", item.name);
    outcome_ = status::RunOutcome::kTimeout;
    search_elapsed_ = seconds_between(now, std::chrono::system_clock::now());
    failed(item,
           RunFailure{FailureReason::kTimeout, kTimeoutResultRc,
                      "no answer within " + seconds_text(search_timeout_) + " s"},
           timeout_result(item.name));
    return false;
  } catch (const TransportError& e) {
    search_elapsed_ = seconds_between(now, std::chrono::system_clock::now());
    search_failed(item, e.what(), search_elapsed_);
    return false;
  }
  // Set for an answer of any status. From here on search_failed() blames the shape of the answer
  // and no longer the transport.
  searched_ = true;
  const double elapsed = seconds_between(now, std::chrono::system_clock::now());
  search_elapsed_ = elapsed;
  config_.logger->debug("Query for rule {} executed in {:.3f} seconds", item.name, elapsed);
  config_.metrics.search_duration.observe(elapsed);

  if (response.status != 200) {
    config_.logger->warn("{}", clipped(response.text, kResponseLogMax));
    config_.logger->warn("Search for rule {} answered {} for index {}", item.name, response.status,
                         index);
    // The HTTP status itself becomes the rc: an answer of 503 gives a failure and an error result
    // with rc 503.
    outcome_ = status::RunOutcome::kError;
    failed(item,
           RunFailure{FailureReason::kStatus, response.status,
                      status_cause(response.status, response.text)},
           error_result(response.status, elapsed));
    return false;
  }

  Value decoded;
  try {
    decoded = response.json();
  } catch (const ResponseDecodeError& e) {
    search_failed(item, e.what(), elapsed);
    return false;
  }
  // Guards the cost of turning the whole answer into text, which would be paid even when the line
  // is not logged.
  if (config_.logger->should_log(spdlog::level::debug)) {
    config_.logger->debug("elasticsearch res={}", clipped(to_json_text(decoded), kResponseLogMax));
  }
  // A gateway or proxy in front of the service may answer 200 with something else
  // entirely; walking it would find no objects and read as "all quiet".
  if (const auto problem = response_shape_problem(rule, decoded)) {
    search_failed(item, *problem, elapsed);
    dispose(decoded);
    return false;
  }
  // The results carry the window they were found in.
  WorkItem searched = item;
  // Set on a copy, so the caller's item stays as it was queued.
  searched.window = *window_;
  const bool evaluated = evaluate_response(searched, decoded, elapsed);
  dispose(decoded);            // about half its destructor's time (value.h)
  if (failure_) return false;  // the rule refused to be evaluated (its scriptlets)
  outcome_ = evaluated ? status::RunOutcome::kOk : status::RunOutcome::kFailed;
  return true;
}

// The start is wall time for people to read, while the duration comes from the steady clock and is
// not bent when the system time is changed.
void RuleRunner::note_run(const WorkItem& item, double started,
                          std::chrono::steady_clock::time_point clock_start,
                          status::RunOutcome outcome) {
  status::RuleRun run;
  run.rule_key = item.name;
  const Value& rule = item.config();
  if (rule.is_object()) {
    if (const auto name = rule.find("name"); name != rule.end() && name->is_string()) {
      run.rule_name = name->get<std::string>();
    }
  }
  run.started = started;
  run.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_start).count();
  run.outcome = outcome;
  run.results = results_;
  run.cause = std::move(cause_);
  config_.run_log.finished(std::move(run));
}

bool RuleRunner::evaluate_response(const WorkItem& item, const Value& response, double elapsed) {
  // Zero says that an answer was evaluated and held nothing; a run that never got this far leaves
  // results_ empty in the run log.
  results_ = 0;
  const Value& type = rule_field(item.config(), "type");
  if (type == "aggregate") return walk_aggregations(item, response, elapsed);
  if (type == "query") return walk_hits(item, response, elapsed);
  return true;
}

// Makes one result per bucket, or one per sub-bucket with a "terms" sub-aggregation. A bucket that
// fails is noted and the walk goes on.
bool RuleRunner::walk_aggregations(const WorkItem& item, const Value& response, double elapsed) {
  const Value& rule = item.config();
  const std::string top = key_of(rule_member(rule_field(rule, "aggrs"), "aggrs.aname"));
  // response_shape_problem found these.
  const Value& buckets = response.at("aggregations").at(top).at("buckets");
  const Value* sub = sub_name(rule);
  const std::string sub_key = sub ? key_of(*sub) : std::string();
  // What every bucket needs is the rule's fault, not a bucket's: it fails the run once.
  rule_field(rule, "warning");
  rule_field(rule, "critical");
  rule_member(rule_field(rule, "messages"), "messages.normal");
  ResultBatch batch(config_, item, *tracker_, staged_.get());
  if (window_ || evidence_given_) batch.keep_evidence(&evidence_);
  batch.reserve(buckets.size());
  batch.collect_failed(&failed_objects_);
  const auto each = [&](const Value* host, const Value* object, FunctionRef<void()> evaluate) {
    if (evaluate_one(config_, item, host, object, evaluate)) return true;
    note_failed_object(item, host, object);
    return false;
  };

  // The count of results rises only after add() returned, so a bucket that throws is not counted.
  const auto add_bucket = [&](const Value& host, const Value& object, const Value& count,
                              const Value& bucket) {
    batch.add(ResultBatch::Kind::kBucket,
              aggregation_result_record(config_, item, host, object, count, elapsed, &name_cuts_),
              &host, &object, bucket_samples(bucket));
    ++*results_;
  };
  bool all = true;

  for (const Value& bucket : buckets) {
    const Value* key = find(bucket, "key");
    const Value* inner = sub && key ? find(bucket, sub_key) : nullptr;
    // Taken when the rule has no sub-aggregation, when this bucket lacks it, or when the bucket
    // has no key. The last case makes *key valid in all the code below. {"key": "web1",
    // "doc_count": 12} gives host web1, the rule's alert_object and the value 12.
    if (inner == nullptr) {
      // `&=` calls each() whatever `all` holds; with `&&` the first failed bucket would end the
      // evaluation of all later ones.
      all &= each(key, &rule_field(rule, "alert_object"), [&] {
        if (key == nullptr) throw Error("a bucket of aggregation '" + top + "' has no key");
        add_bucket(*key, rule_field(rule, "alert_object"), bucket.value("doc_count", Value()),
                   bucket);
      });
      continue;
    }
    const Value& atype = rule_member(rule_field(rule, "subaggrs"), "subaggrs.atype");
    // A bucket web1 with the sub-buckets nginx (7) and cron (2) gives two results, web1/nginx with
    // 7 and web1/cron with 2.
    if (atype == "terms") {
      const Value* sub_buckets = find(*inner, "buckets");
      if (sub_buckets == nullptr || !sub_buckets->is_array()) {
        // The object is null because none can be named here, so no id is noted; the run still
        // fails through `all`.
        all &= each(key, nullptr, [&] {
          throw Error("sub-aggregation '" + sub_key + "' of the response has no list of buckets");
        });
        continue;
      }
      for (const Value& sub_bucket : *sub_buckets) {
        const Value* sub_bucket_key = find(sub_bucket, "key");
        all &= each(key, sub_bucket_key, [&] {
          if (sub_bucket_key == nullptr) {
            throw Error("a bucket of sub-aggregation '" + sub_key + "' has no key");
          }
          add_bucket(*key, *sub_bucket_key, sub_bucket.value("doc_count", Value()), sub_bucket);
        });
      }
    } else if (atype == "avg" || atype == "min" || atype == "max" || atype == "sum") {
      // These give a single number per bucket, so the object is the rule's alert_object and the
      // sub-aggregation's value stands where a document count would.
      all &= each(key, &rule_field(rule, "alert_object"), [&] {
        add_bucket(*key, rule_field(rule, "alert_object"), inner->value("value", Value()), bucket);
      });
    }
  }
  // Settled on its own line and not inside the return expression, so that the good results are
  // settled even when a bucket failed. It also has to happen before the caller disposes of the
  // response, since the batch was given pointers into it.
  const bool settled = batch.settle();
  name_cuts_.end_run(config_, item);
  return settled && all;
}

// Makes one result per hit. The name in aggrs.aname is the _source field that holds the host, and
// the sub name, if there is one, the field that holds the object.
bool RuleRunner::walk_hits(const WorkItem& item, const Value& response, double elapsed) {
  const Value& rule = item.config();
  const Value& hits = response.at("hits").at("hits");  // response_shape_problem found it
  const std::string host_field = key_of(rule_member(rule_field(rule, "aggrs"), "aggrs.aname"));
  const Value* sub = sub_name(rule);
  const std::string object_field = sub ? key_of(*sub) : std::string();
  // Static because the batch is given a pointer to the host value, which has to stay valid after
  // the loop step that chose it.
  static const Value kUnknown = "unknown";
  // What every hit needs is the rule's fault, not a hit's: it fails the run once.
  rule_member(rule_field(rule, "messages"), "messages.warning");
  if (find_rule_field(rule, "scriptlets") != nullptr) scripting::check_scriptlets(rule);
  // Sets failure_ instead of answering only false, because false alone would mean that some hits
  // failed; run_search() then reports the answer as not walked.
  if (scriptlets_refused(config_, item)) {
    failure_ = RunFailure{FailureReason::kRule, kRuleFailedRc,
                          "has scriptlets, which this daemon does not run (tuning.scriptlets is "
                          "false)"};
    return false;
  }
  // The search may have matched more than it gave (its size): said once a run.
  if (const auto total = hits_total(response);
      total && *total > hits.size() &&
      static_cast<long long>(hits.size()) >= query_rule_size(rule)) {
    config_.logger->warn(
        "Rule {} saw {} of {} matching hits; the rest are not evaluated (raise its size, at most "
        "10,000)",
        item.name, hits.size(), *total);
    config_.metrics.query_hits_truncated(item.name);
  }
  ResultBatch batch(config_, item, *tracker_, staged_.get());
  if (window_ || evidence_given_) batch.keep_evidence(&evidence_);
  batch.reserve(hits.size());
  batch.collect_failed(&failed_objects_);
  const auto each = [&](const Value* host, const Value* object, FunctionRef<void()> evaluate) {
    if (evaluate_one(config_, item, host, object, evaluate)) return true;
    note_failed_object(item, host, object);
    return false;
  };

  bool all = true;

  for (const Value& hit : hits) {
    const Value* source = find(hit, "_source");
    const Value* host = source ? find(*source, host_field) : nullptr;
    const Value* object = sub && source ? find(*source, object_field) : nullptr;
    const Value& host_value = host ? *host : kUnknown;
    const Value& object_value = object ? *object : rule_field(rule, "alert_object");
    // A document without the host field counts under "unknown", and one without the object field
    // under the rule's alert_object. A hit without _source passes nulls instead, so that its
    // failure is not noted against an "unknown" object it may have nothing to do with.
    all &= each(source ? &host_value : nullptr, source ? &object_value : nullptr, [&] {
      if (source == nullptr) throw Error("a hit of the response has no _source");
      batch.add(ResultBatch::Kind::kHit,
                query_result_record(config_, item, host_value, object_value, *source, elapsed,
                                    &name_cuts_),
                &host_value, &object_value);
      ++*results_;
    });
  }
  const bool settled = batch.settle();
  name_cuts_.end_run(config_, item);
  return settled && all;
}

// Each thread makes its own RuleRunner, which is why the per-run members need no lock. It is made
// inside the guarded function, so an exception from its constructor reaches guarded_thread().
void worker_thread(Config& config) {
  guarded_thread(config, "Worker thread", [&] {
    config.logger->info("[tid={}] Worker thread started", current_thread_id());
    RuleRunner runner(config);
    run_queue_loop(
        config, config.work_queue, false, [&](WorkItem& item) { runner.run(item); }, [] {});
  });
}

}  // namespace rookwatchd
