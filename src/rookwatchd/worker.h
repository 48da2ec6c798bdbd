// The rule worker: runs one WorkItem as one search and turns the response into
// results. worker_thread (threads.h) owns a RuleRunner for its whole life.
#pragma once

#include <memory>
#include <string>

#include "elasticsearchclient/elasticsearch_client.h"
#include "rookwatchd/context.h"
#include "statetracker/state_tracker.h"

namespace rookwatchd {

class RuleRunner {
 public:
  // Opens the worker's own state store, tracker and search client from `config`.
  explicit RuleRunner(Config& config);
  // For tests: a given tracker and client.
  RuleRunner(Config& config, std::unique_ptr<StateTracker> tracker,
             std::unique_ptr<ElasticsearchApiClient> client);

  // Runs one item: timeout and non-200 answers become error results on metric_queue and
  // alert_queue; buckets and hits go through result evaluation. Every other failure is
  // logged once at error level naming the rule key; what was already queued stands.
  void run(const WorkItem& item);

  StateTracker& tracker() { return *tracker_; }

 private:
  void run_search(const WorkItem& item);
  void walk_aggregations(const WorkItem& item, const Value& response, double elapsed);
  void walk_hits(const WorkItem& item, const Value& response, double elapsed);

  Config& config_;
  std::string timestamp_field_;
  std::unique_ptr<StateTracker> tracker_;
  std::unique_ptr<ElasticsearchApiClient> client_;
};

}  // namespace rookwatchd
