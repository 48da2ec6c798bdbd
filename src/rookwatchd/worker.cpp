/*
 * Runs queued rules one at a time: it builds and posts the search, checks the shape of the answer,
 * and turns buckets or hits into result records collected in a ResultBatch. RuleRunner::run frames
 * each run: it resets the per-run members, catches exceptions from run_search and reports the
 * outcome to the metrics, the run log and rule_runs. The inner methods pass details back through
 * outcome_, cause_ and results_, so a runner can serve just one run at a time, and each worker
 * thread makes its own. A search that fails or times out puts one substitute result on both the
 * metric and the alert queue.
 */
#include "rookwatchd/worker.h"

#include <chrono>

#include "common/clock.h"
#include "common/json_text.h"
#include "common/logging.h"
#include "common/py_text.h"
#include "rookwatchd/evaluate.h"
#include "rookwatchd/loop.h"
#include "rookwatchd/thread_entry.h"
#include "rookwatchd/threads.h"
#include "rules/rule.h"
#include "rules/search_request.h"
#include "scripting/scriptlets.h"
#include "stores/store_redis.h"

namespace rookwatchd {
namespace {

const Value& elasticsearch_section(const Config& config) {
  return config.daemon_config.at("elasticsearch");
}

// Gives null for a missing member and also for a value that is not an object, so lookups in an
// oddly shaped response need no type check first. The pointer refers into `object` and is valid
// only as long as that is unchanged.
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
  // A null or empty name counts as no sub-aggregation. A name of another type is kept, and key_of
  // turns it into text.
  if (name.is_null() || (name.is_string() && name.get_ref<const std::string&>().empty())) {
    return nullptr;
  }
  return &name;
}

// Response members are looked up by text, so a name that is not a string is used as its JSON text:
// the number 5 becomes "5".
std::string key_of(const Value& name) {
  return name.is_string() ? name.get<std::string>() : to_json_text(name);
}

double seconds_between(std::chrono::system_clock::time_point from,
                       std::chrono::system_clock::time_point to) {
  using namespace std::chrono;
  // Counts whole microseconds before dividing: 1234567 of them give 1.234567 seconds.
  return static_cast<double>(duration_cast<microseconds>(to - from).count()) / 1e6;
}

}  // namespace

// Returns the first mismatch as text, or nothing when the walk may go ahead. The walks rely on
// this check when they use at() without testing. An empty list passes, since finding nothing is a
// valid answer; rule types other than the two named here are not checked.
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

// Dereferences config.state_store, so a state store must be configured before this constructor is
// used.
RuleRunner::RuleRunner(Config& config)
    : RuleRunner(config,
                 std::make_unique<StateTracker>(std::make_unique<RedisStore>(*config.state_store)),
                 std::make_unique<ElasticsearchApiClient>(elasticsearch_section(config))) {}

// staged_ wraps the object tracker_ owns, so tracker_ has to be initialised before it: the
// parameter is empty once moved from. Without per-response writes staged_ stays null, and the
// batches are given that null.
RuleRunner::RuleRunner(Config& config, std::unique_ptr<StateTracker> tracker,
                       std::unique_ptr<ElasticsearchApiClient> client, StateWrites writes)
    : config_(config),
      timestamp_field_(elasticsearch_section(config).at("timestamp_field").get<std::string>()),
      tracker_(std::move(tracker)),
      staged_(writes == StateWrites::kPerResponse ? std::make_unique<StagedTracker>(*tracker_)
                                                  : nullptr),
      client_(std::move(client)) {}

void RuleRunner::run(const WorkItem& item) {
  bool succeeded = false;
  // The starting value covers exceptions and results that could not be evaluated; the search
  // failure paths replace it with kTimeout or kError.
  outcome_ = status::RunOutcome::kFailed;
  cause_.clear();
  // No count means the run never reached evaluation, which differs from a count of 0.
  results_.reset();
  // The wall clock gives the start time to show, the steady clock the duration, which a clock
  // adjustment during the run cannot distort.
  const double started = wall_seconds();
  const auto clock_start = std::chrono::steady_clock::now();
  try {
    succeeded = run_search(item);
  } catch (const std::exception& e) {
    config_.logger->error("Rule {} failed: {}", item.name, e.what());
    cause_ = e.what();
  }
  // The walks return false without setting cause_, so they get this general text.
  if (!succeeded && cause_.empty()) {
    cause_ = "not every result was evaluated; the log names each failure";
  }
  const status::RunOutcome outcome = succeeded ? status::RunOutcome::kOk : outcome_;
  config_.metrics.rule_run(outcome);
  // note_run moves cause_ away, so nothing after this call may rely on it.
  note_run(item, started, clock_start, outcome);
  // A run that failed for any reason leaves the rule's objects unseen, so it counts as
  // a failed search for expiry: only a walked answer says who went quiet.
  config_.rule_runs.finished(item.name, succeeded);
}

// Handles the failures that leave no usable answer: a transport error, a body that does not
// decode, or a wrong shape. It records and queues the failure, but the caller must still return
// false.
void RuleRunner::search_failed(const WorkItem& item, const std::string& cause, double elapsed) {
  config_.logger->error("Search for rule {} failed: {}", item.name, cause);
  outcome_ = status::RunOutcome::kError;
  cause_ = cause;
  const Value result = error_result(kSearchFailedResultRc, elapsed);
  config_.metric_queue.put(ResultPair{item, result});
  config_.alert_queue.put(ResultPair{item, result});
}

bool RuleRunner::run_search(const WorkItem& item) {
  const Value& rule = item.config();
  // The same instant goes into the search body and starts the timing, so elapsed includes building
  // the body.
  const auto now = std::chrono::system_clock::now();
  const std::string body = build_search_body(rule, timestamp_field_, now, config_.logger);
  config_.logger->debug("elasticsearch query={}", body);

  SearchResponse response;
  try {
    response = client_->post(rule_text(rule, "index") + "/_search", {}, body);
  } catch (const TimeoutError& e) {
    // A timeout is kept apart from other transport errors: it has its own outcome and its own kind
    // of result, and is logged as a warning.
    config_.logger->warn("Query timeout occurred for rule {}", item.name);
    outcome_ = status::RunOutcome::kTimeout;
    cause_ = std::string("the search timed out: ") + e.what();
    const Value result = timeout_result(item.name);
    config_.metric_queue.put(ResultPair{item, result});
    config_.alert_queue.put(ResultPair{item, result});
    return false;
  } catch (const TransportError& e) {
    search_failed(item, e.what(), seconds_between(now, std::chrono::system_clock::now()));
    return false;
  }
  const double elapsed = seconds_between(now, std::chrono::system_clock::now());
  config_.logger->debug("Query for rule {} executed in {:.3f} seconds", item.name, elapsed);
  // Observed for an answer of whatever status; timeouts and transport errors have returned by now
  // and do not enter the histogram.
  config_.metrics.search_duration.observe(elapsed);

  // Anything but 200 is a failure, other 2xx codes included. The status itself goes into the
  // result, where search_failed uses kSearchFailedResultRc. The text is clipped separately for the
  // log and for the cause, each with its own limit.
  if (response.status != 200) {
    config_.logger->warn("{}", clipped(response.text, kResponseLogMax));
    outcome_ = status::RunOutcome::kError;
    cause_ = "search answered " + std::to_string(response.status) + ": " +
             clipped(response.text, status::kRunCauseMax);
    const Value result = error_result(response.status, elapsed);
    config_.metric_queue.put(ResultPair{item, result});
    config_.alert_queue.put(ResultPair{item, result});
    return false;
  }

  Value decoded;
  try {
    decoded = response.json();
  } catch (const ResponseDecodeError& e) {
    search_failed(item, e.what(), elapsed);
    return false;
  }
  // The whole response is turned into text before it is clipped, so the level is checked first to
  // spare that work when debug is off.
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
  // The walks finish their batch before returning, so the response can be freed right after. If
  // this throws, dispose is skipped and the ordinary destructor frees the response.
  const bool evaluated = evaluate_response(item, decoded, elapsed);
  dispose(decoded);  // a large response goes at a fraction of its destructor's cost
  return evaluated;
}

void RuleRunner::note_run(const WorkItem& item, double started,
                          std::chrono::steady_clock::time_point clock_start,
                          status::RunOutcome outcome) {
  status::RuleRun run;
  run.rule_key = item.name;
  // Called for failed runs too, and outside the try block of run, so a rule that is no mapping or
  // has no text name just leaves rule_name unset.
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
  // From here on the run has a count, so an answer without buckets or hits is logged as 0 results.
  results_ = 0;
  const Value& type = rule_field(item.config(), "type");
  if (type == "aggregate") return walk_aggregations(item, response, elapsed);
  if (type == "query") return walk_hits(item, response, elapsed);
  return true;
}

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
  batch.reserve(buckets.size());
  // The addresses handed to the batch point into the response or the rule, not at locals of the
  // loop, so they remain valid until settle(). The count goes up last, so a record that throws is
  // not counted.
  const auto add_bucket = [&](const Value& host, const Value& object, const Value& count) {
    batch.add(ResultBatch::Kind::kBucket,
              aggregation_result_record(config_, item, host, object, count, elapsed), &host,
              &object);
    ++*results_;
  };
  // Cleared when a bucket fails. The &= below evaluates its right side regardless, so one false
  // does not keep later buckets from being tried.
  bool all = true;

  for (const Value& bucket : buckets) {
    const Value* key = find(bucket, "key");
    // Null when the rule names no sub-aggregation, the bucket has no key, or the bucket lacks that
    // member. All three take the plain path: {"key": "web1", "doc_count": 7} gives host web1, the
    // rule's alert_object and count 7.
    const Value* inner = sub && key ? find(bucket, sub_key) : nullptr;
    if (inner == nullptr) {
      all &= evaluate_one(config_, item, key, &rule_field(rule, "alert_object"), [&] {
        if (key == nullptr) throw Error("a bucket of aggregation '" + top + "' has no key");
        add_bucket(*key, rule_field(rule, "alert_object"), bucket.value("doc_count", Value()));
      });
      continue;
    }
    // inner is only looked up when key is set, so *key may be dereferenced below.
    const Value& atype = rule_member(rule_field(rule, "subaggrs"), "subaggrs.atype");
    if (atype == "terms") {
      const Value* sub_buckets = find(*inner, "buckets");
      if (sub_buckets == nullptr || !sub_buckets->is_array()) {
        // The callback does nothing but throw, so that this failure goes through evaluate_one with
        // the bucket's key like the others.
        all &= evaluate_one(config_, item, key, nullptr, [&] {
          throw Error("sub-aggregation '" + sub_key + "' of the response has no list of buckets");
        });
        continue;
      }
      // Each sub-bucket gives its own result: web1 with disk 3 and cpu 4 makes web1/disk with 3
      // and web1/cpu with 4. The outer doc_count is not used.
      for (const Value& sub_bucket : *sub_buckets) {
        const Value* sub_bucket_key = find(sub_bucket, "key");
        all &= evaluate_one(config_, item, key, sub_bucket_key, [&] {
          if (sub_bucket_key == nullptr) {
            throw Error("a bucket of sub-aggregation '" + sub_key + "' has no key");
          }
          add_bucket(*key, *sub_bucket_key, sub_bucket.value("doc_count", Value()));
        });
      }
    } else if (atype == "avg" || atype == "min" || atype == "max" || atype == "sum") {
      // The computed figure takes the place of the document count: {"value": 81.5} is passed on as
      // count 81.5 for the rule's alert_object.
      all &= evaluate_one(config_, item, key, &rule_field(rule, "alert_object"), [&] {
        add_bucket(*key, rule_field(rule, "alert_object"), inner->value("value", Value()));
      });
    }
  }
  // settle() stands first so that it runs even when a bucket failed; the other way round, && would
  // skip it and leave the good results unsettled.
  return batch.settle() && all;
}

bool RuleRunner::walk_hits(const WorkItem& item, const Value& response, double elapsed) {
  const Value& rule = item.config();
  const Value& hits = response.at("hits").at("hits");  // response_shape_problem found it
  // In a query rule this name selects the field of _source that holds the host. It is looked up as
  // one literal key, so "host.name" does not descend into a nested "host".
  const std::string host_field = key_of(rule_member(rule_field(rule, "aggrs"), "aggrs.aname"));
  const Value* sub = sub_name(rule);
  const std::string object_field = sub ? key_of(*sub) : std::string();
  // Static because its address is handed to the batch and must outlive the loop.
  static const Value kUnknown = "unknown";
  // What every hit needs is the rule's fault, not a hit's: it fails the run once.
  rule_member(rule_field(rule, "messages"), "messages.warning");
  if (find_rule_field(rule, "scriptlets") != nullptr) scripting::check_scriptlets(rule);
  // Leaves cause_ empty, so run fills in its general text.
  if (scriptlets_refused(config_, item)) return false;
  ResultBatch batch(config_, item, *tracker_, staged_.get());
  batch.reserve(hits.size());
  bool all = true;

  for (const Value& hit : hits) {
    const Value* source = find(hit, "_source");
    const Value* host = source ? find(*source, host_field) : nullptr;
    const Value* object = sub && source ? find(*source, object_field) : nullptr;
    // Only a missing field becomes "unknown"; a field that is present with null keeps its null.
    const Value& host_value = host ? *host : kUnknown;
    const Value& object_value = object ? *object : rule_field(rule, "alert_object");
    // Without _source both pointers are null and the callback throws before it reads *source.
    all &= evaluate_one(
        config_, item, source ? &host_value : nullptr, source ? &object_value : nullptr, [&] {
          if (source == nullptr) throw Error("a hit of the response has no _source");
          batch.add(ResultBatch::Kind::kHit,
                    query_result_record(config_, item, host_value, object_value, *source, elapsed),
                    &host_value, &object_value);
          ++*results_;
        });
  }
  return batch.settle() && all;
}

void worker_thread(Config& config) {
  guarded_thread(config, "Worker thread", [&] {
    config.logger->info("[tid={}] Worker thread started", current_thread_id());
    // Made once, ahead of the loop, so the tracker and the search client are reused for each item
    // this thread takes.
    RuleRunner runner(config);
    run_queue_loop(
        config, config.work_queue, false, [&](WorkItem& item) { runner.run(item); }, [] {});
  });
}

}  // namespace rookwatchd
