/*
 * Runs one rule again and again against a clock the caller sets, and turns what lands on the alert
 * queue into records that carry a reason. A pass sets the shared time, runs the rule through a
 * client wrapper that keeps the search body, drains the queue, and, when the feed interval has
 * passed, runs the expiry step and drains again. The state tracker and the window clock both read
 * that one time field, so it has to be set before the run. Reasons for the run's records come from
 * a decision observer and are matched by object id.
 */
#include "ruletools/replay_engine.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "common/py_text.h"
#include "evaluation/alert_machine.h"
#include "evaluation/track_state.h"
#include "evaluation/worker.h"
#include "expiry/expiry_loop.h"
#include "rookwatchd/config.h"
#include "runtime/context.h"
#include "statetracker/state_tracker.h"
#include "stores/store_dictionary.h"

namespace rookwatchd::tools {
namespace {

// What the client saw of the pass's one search.
class SeenClient final : public ElasticsearchApiClient {
 public:
  SeenClient(const Value& options, std::unique_ptr<ElasticsearchApiClient> inner)
      : ElasticsearchApiClient(options), inner_(std::move(inner)) {}

  SearchResponse post(std::string_view uri, const QueryParams& params,
                      std::optional<std::string_view> body) override {
    // Copied before the call is forwarded, so the body is still known when the inner client
    // throws.
    body_ = body ? std::string(*body) : std::string();
    return inner_->post(uri, params, body);
  }

  // Leaves an empty string behind, so a pass that sends no search does not show the previous
  // pass's body.
  std::string take_body() { return std::exchange(body_, std::string()); }

 private:
  std::unique_ptr<ElasticsearchApiClient> inner_;
  std::string body_;
};

std::string text_of(const Value& v) {
  return v.is_string() ? v.get<std::string>() : render_default(v);
}

Value elasticsearch_options(const Value& document) {
  const auto it = document.find("elasticsearch");
  return it != document.end() ? *it : Value::object();
}

}  // namespace

struct ReplayEngine::Impl {
  Impl(const Value& document, std::string rule_key, Value rule,
       std::unique_ptr<ElasticsearchApiClient> client, Logger logger,
       scripting::Interpreter* interpreter)
      : item(std::move(rule_key), std::move(rule)),
        config([&] {
          ConfigSettings settings;
          settings.logger = std::move(logger);
          settings.daemon_config = document;
          settings.interpreter = interpreter;
          return settings;
        }()),
        feed_interval(tuning_seconds(document, "expiry_feed_interval").value_or(120.0)) {
    auto seen_client =
        std::make_unique<SeenClient>(elasticsearch_options(document), std::move(client));
    // Raw pointer taken before ownership moves to the runner; the store below is handled the same
    // way.
    seen = seen_client.get();
    auto store = std::make_unique<DictionaryStore>("replay");
    states = store.get();
    runner = std::make_unique<RuleRunner>(
        config, std::make_unique<StateTracker>(std::move(store), [this] { return now; }),
        std::move(seen_client));
    runner->set_window_clock([this] {
      return TimePoint(
          std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(now)));
    });
  }

  // The records the alert queue holds, each with its reason.
  void take_alerts(std::vector<ReplayRecord>& out,
                   std::vector<std::pair<std::string, Why>>& decided, bool expiry) {
    // A zero wait makes this a drain: the loop ends at the first empty take.
    while (auto pair = config.alert_queue.take(std::chrono::milliseconds(0))) {
      const Value& r = pair->result;
      ReplayRecord record;
      record.time = now;
      record.objid = object_id(item, r);
      record.host = text_of(r.value("alert_hostname", Value()));
      record.object = text_of(r.value("alert_object", Value()));
      record.rc = r.value("rc", Value());
      record.text = text_of(r.value("rc_text", Value()));
      if (expiry) {
        // The store tells the cases apart after expiry: a record still there means absence; one
        // that is gone was forgotten if the rule has absent_after, and otherwise expired.
        const bool kept = states->exists(record.objid) != 0;
        record.why = kept                                  ? "absence"
                     : machine_rules_of(item).absent_after ? "forgotten"
                                                           : "expiry";
      } else {
        record.why = "error";
        // A matched decision is erased, so two records with the same id take two decisions in
        // order. A record with no decision left keeps "error".
        for (auto it = decided.begin(); it != decided.end(); ++it) {
          if (it->first == record.objid) {
            record.why = why_name(it->second);
            decided.erase(it);
            break;
          }
        }
      }
      out.push_back(std::move(record));
    }
    // Metrics are thrown away here so that they do not pile up from pass to pass.
    while (config.metric_queue.take(std::chrono::milliseconds(0))) {
    }
  }

  WorkItem item;
  Config config;
  double feed_interval;
  double now = 0;
  // Empty until the first expiry step, which is why the first pass includes one.
  std::optional<double> last_feed;
  SeenClient* seen = nullptr;
  KeyValueStore* states = nullptr;
  std::unique_ptr<RuleRunner> runner;
};

ReplayEngine::ReplayEngine(const Value& document, std::string rule_key, Value rule,
                           std::unique_ptr<ElasticsearchApiClient> client, Logger logger,
                           scripting::Interpreter* interpreter)
    : impl_(std::make_unique<Impl>(document, std::move(rule_key), std::move(rule),
                                   std::move(client), std::move(logger), interpreter)) {}

ReplayEngine::~ReplayEngine() = default;

void ReplayEngine::seed(const std::string& objid, const Value& record) {
  impl_->states->set(objid, record);
}

KeyValueStore& ReplayEngine::store() { return *impl_->states; }

ReplayPass ReplayEngine::pass(double t) {
  Impl& m = *impl_;
  m.now = t;
  ReplayPass pass;
  std::vector<std::pair<std::string, Why>> decided;
  observe_decisions([&decided](std::string_view objid, const Decision& d) {
    if (d.alert) decided.emplace_back(std::string(objid), d.why);
  });
  m.config.rule_runs.queued(m.item.name);
  m.runner->run(m.item);
  // The observer refers to a local list of this call, so it is replaced before the function
  // returns.
  observe_decisions({});
  pass.body = m.seen->take_body();
  if (m.config.rule_runs.last_outcome(m.item.name) != RuleRuns::Outcome::kSucceeded) {
    pass.failed = true;
    for (const status::RuleRun& run : m.config.run_log.last_runs()) {
      if (run.rule_key == m.item.name) pass.failure = run.cause;
    }
    if (pass.failure.empty()) pass.failure = "the run failed";
  }
  // Drained before the expiry step, because the two kinds of record get their reasons in different
  // ways.
  m.take_alerts(pass.records, decided, false);
  // Counted from the last pass that ran it: with 120 s and passes every 50 s from 0, expiry runs
  // at 0, 150 and 300.
  if (!m.last_feed || t - *m.last_feed >= m.feed_interval) {
    m.last_feed = t;
    m.config.rule_runs.fed({m.item.name}, false);
    expire_rule(m.config, m.runner->tracker(), m.item, 0);
    m.take_alerts(pass.records, decided, true);
  }
  return pass;
}

}  // namespace rookwatchd::tools
