// Search responses from raw response bytes: SearchResponse::json, then every bucket
// and hit through the record producers (result evaluation, templates, field
// extraction, state recording over an in-memory store) for an aggregate and a query
// rule. The walk itself mirrors the worker's shape loosely: it takes whatever
// aggregation names the response holds, so the recorded samples exercise it.
//
// Accepted failures: ResponseDecodeError and the daemon's typed errors (a bucket
// without key, a hit without _source). Every queued alert record must survive the
// state store's encoding.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "elasticsearchclient/elasticsearch_client.h"
#include "evaluation/evaluate.h"
#include "fuzz_support.h"
#include "runtime/context.h"
#include "stores/store_dictionary.h"

namespace {

using namespace rookwatchd;

const WorkItem& aggregate_rule() {
  static const WorkItem item{"logquery:fuzz-aggregate", Value::parse(R"({
    "name": "Fuzz aggregate", "type": "aggregate", "index": "logs-*", "enabled": 1,
    "alert_object": "requests", "warning": 10, "critical": 20.5,
    "aggrs": {"aname": "host", "atype": "terms", "field": "host.keyword"},
    "messages": {"normal": "{alert_hostname} ok: {measure}",
                 "warning": "{alert_hostname}/{alert_object} {measure:>8.2f} > {warning}",
                 "critical": "{alert_hostname!r} {measure:,} > {critical:e} rc={rc:02d}"}})")};
  return item;
}

// The raw string needs its json delimiter because the expression ends in )" and would close a
// plain R"( literal there. Backslashes are doubled for JSON, so the expression itself holds \d{3}
// and \S*. Its groups code and path are named again in alert_object and in the warning text.
const WorkItem& query_rule() {
  static const WorkItem item{"logquery:fuzz-query", Value::parse(R"json({
    "name": "Fuzz query", "type": "query", "index": "syslog-*", "enabled": 1,
    "alert_object": "{program}-{code}", "warning": 0, "critical": 0,
    "aggrs": {"aname": "host"}, "subaggrs": {"aname": "object"},
    "parse_enabled": 1, "parse_type": "regex", "parse_field": "message",
    "parse_expression": "(?P<code>\\d{3}) (?P<path>/\\S*)",
    "messages": {"normal": "fine",
                 "warning": "{alert_hostname}: {message!r:.60} [{path}]"}})json")};
  return item;
}

// Gives nullptr both for a missing name and for a value that is no object, so callers can probe
// data of unknown shape step by step. A member that is JSON null still gives a pointer. The
// pointer refers into object and lasts no longer than it does.
const Value* member(const Value& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

void walk_aggregations(StateTracker& tracker, const Value& response) {
  const WorkItem& item = aggregate_rule();
  const Value* aggregations = member(response, "aggregations");
  if (aggregations == nullptr || !aggregations->is_object()) return;
  for (const auto& [name, aggregation] : aggregations->items()) {
    const Value* buckets = member(aggregation, "buckets");
    if (buckets == nullptr || !buckets->is_array()) continue;
    for (const Value& bucket : *buckets) {
      const Value* key = member(bucket, "key");
      // Ends the whole walk, not just this bucket; results queued before it stay queued for drain.
      if (key == nullptr) throw Error("a bucket has no key");
      // Set once the bucket holds a sub-bucket array, even an empty one, or a metric value; its
      // own doc_count is then not evaluated. With doc_count 5 and an inner {"value": 2} the one
      // measure is 2; without the inner object it is 5.
      bool nested = false;
      if (bucket.is_object()) {
        for (const auto& [sub_name, inner] : bucket.items()) {
          if (const Value* sub_buckets = member(inner, "buckets");
              sub_buckets != nullptr && sub_buckets->is_array()) {
            nested = true;
            for (const Value& sub_bucket : *sub_buckets) {
              const Value* sub_key = member(sub_bucket, "key");
              if (sub_key == nullptr) throw Error("a sub-bucket has no key");
              // Having a key proves that sub_bucket is an object, which value() needs. A missing
              // doc_count goes on as null.
              process_aggregation_result_item(fuzz::quiet_config(), tracker, item, *key, *sub_key,
                                              sub_bucket.value("doc_count", Value()), 0.5);
            }
          } else if (const Value* metric = member(inner, "value"); metric != nullptr) {
            nested = true;
            process_aggregation_result_item(fuzz::quiet_config(), tracker, item, *key,
                                            item.config().at("alert_object"), *metric, 0.5);
          }
        }
      }
      if (!nested) {
        process_aggregation_result_item(fuzz::quiet_config(), tracker, item, *key,
                                        item.config().at("alert_object"),
                                        bucket.value("doc_count", Value()), 0.5);
      }
    }
  }
}

void walk_hits(StateTracker& tracker, const Value& response) {
  const WorkItem& item = query_rule();
  static const Value kUnknown = "unknown";
  const Value* section = member(response, "hits");
  const Value* hits = section ? member(*section, "hits") : nullptr;
  if (hits == nullptr || !hits->is_array()) return;
  for (const Value& hit : *hits) {
    const Value* source = member(hit, "_source");
    if (source == nullptr) throw Error("a hit has no _source");
    // A _source that is no object gives nullptr for both lookups, so the host becomes "unknown"
    // and the object the rule's own alert_object text.
    const Value* host = member(*source, "host");
    const Value* object = member(*source, "object");
    process_query_result_item(fuzz::quiet_config(), tracker, item, host ? *host : kUnknown,
                              object ? *object : item.config().at("alert_object"), *source, 0.5);
  }
}

// A zero wait makes take come back empty-handed as soon as the queue is empty, which ends the
// loop. The pairs are removed whether or not they are checked, because the queues belong to the
// process-wide context and would otherwise grow from input to input.
void drain(BlockingQueue<ResultPair>& queue, bool check_encoding) {
  while (auto pair = queue.take(std::chrono::milliseconds(0))) {
    if (check_encoding) fuzz::check_state_store_round_trip(pair->result);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const SearchResponse response{200, std::string(fuzz::as_text(data, size))};
  Value decoded;
  try {
    decoded = response.json();
  } catch (const ResponseDecodeError&) {
    return 0;
  }
  for (const auto walk : {&walk_aggregations, &walk_hits}) {
    // A fresh store per input: states of earlier inputs would slow every later one.
    StateTracker tracker(std::make_unique<DictionaryStore>("state"), [] { return 1.7e9; });
    // Caught inside the loop, so a typed error in the aggregation walk still lets the hit walk run
    // on the same response.
    try {
      walk(tracker, decoded);
    } catch (const Error&) {
    }
  }
  // Runs after a walk that threw as well, since it may have queued results before the error.
  drain(fuzz::quiet_config().alert_queue, true);
  drain(fuzz::quiet_config().metric_queue, false);
  return 0;
}
