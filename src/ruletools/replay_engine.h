// ReplayEngine: one rule run pass after pass at chosen times, by the daemon's own worker
// code, over an in-memory state store, with nothing written anywhere else: what the
// receiver would have got, and why. `replay` feeds it the search service's answers for
// past windows, `test-rules` the answers of a fixture.
//
// Each pass at time t: the rule's search is built with its window ending at t (searchtime,
// searchdelay and catch_up as the worker builds it), asked of the engine's client, and the
// answer goes through the worker's evaluation and state recording (alert states included)
// with t as the clock; then, when tuning.expiry_feed_interval has passed since the last
// one, the rule's expiry pass (840 s expiry, absence, forgetting), as the daemon's
// expiry thread would run it. Lives on one thread; throws what the worker's set-up
// throws for a configuration it cannot use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "common/value.h"
#include "elasticsearchclient/elasticsearch_client.h"
#include "scripting/interpreter.h"
#include "stores/key_value_store.h"

namespace rookwatchd::tools {

// One record the receiver would have got.
// (NOLINT: clang-tidy 14 misreads the implicit members.)
struct ReplayRecord {  // NOLINT(bugprone-exception-escape)
  double time = 0;     // the pass's time, unix seconds
  std::string objid;
  std::string host;
  std::string object;
  Value rc;
  std::string text;
  // "first sighting", "change", "flapping", "flapping ended", "back from silence",
  // "absence", "expiry", "forgotten", "error".
  std::string why;
};

// A client that answers each search from `answer` (given the body sent), never from the
// network; `answer` may throw TransportError or TimeoutError as a failing search would.
class AnswerClient final : public ElasticsearchApiClient {
 public:
  using Answer = std::function<SearchResponse(const std::string& body)>;
  AnswerClient(const Value& options, Answer answer)
      : ElasticsearchApiClient(options), answer_(std::move(answer)) {}

  SearchResponse post(std::string_view /*uri*/, const QueryParams& /*params*/,
                      std::optional<std::string_view> body) override {
    return answer_(body ? std::string(*body) : std::string());
  }

 private:
  Answer answer_;
};

// What one pass did.
struct ReplayPass {
  std::vector<ReplayRecord> records;
  bool failed = false;  // the run failed (its search, or the rule itself)
  std::string failure;  // the cause, when it failed
  std::string body;     // the search body sent ("" when none was)
};

class ReplayEngine {
 public:
  // `document`: the daemon configuration (its elasticsearch and tuning sections are
  // read); `client` answers the searches; `logger` takes the run's log lines;
  // `interpreter` runs scriptlets (null: a rule with scriptlets fails as in a daemon
  // without them).
  ReplayEngine(const Value& document, std::string rule_key, Value rule,
               std::unique_ptr<ElasticsearchApiClient> client, Logger logger,
               scripting::Interpreter* interpreter);
  ~ReplayEngine();
  ReplayEngine(const ReplayEngine&) = delete;
  ReplayEngine& operator=(const ReplayEngine&) = delete;

  // A stored state record to start from (--from-state), under its object id.
  void seed(const std::string& objid, const Value& record);

  ReplayPass pass(double t);

  // The in-memory state store as the last pass left it.
  KeyValueStore& store();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rookwatchd::tools
