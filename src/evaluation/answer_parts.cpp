/*
 * Reads the hit total and the sample documents out of a decoded search answer, testing each level
 * before stepping into it, so that an answer of another shape gives no value instead of an error.
 */
#include "evaluation/answer_parts.h"

#include "common/numbers.h"
#include "rules/search_request.h"

namespace rookwatchd {

std::optional<std::size_t> hits_total(const Value& response) {
  if (!response.is_object() || !response.contains("hits")) return std::nullopt;
  const Value& hits = response["hits"];
  if (!hits.is_object() || !hits.contains("total")) return std::nullopt;
  const Value& total = hits["total"];
  const Value value = total.is_object() ? total.value("value", Value()) : total;
  const auto whole = whole_number(value);
  if (!whole || *whole < 0) return std::nullopt;
  return static_cast<std::size_t>(*whole);
}

Value bucket_samples(const Value& bucket) {
  if (!bucket.is_object() || !bucket.contains(kSamplesAggregation)) return Value();
  const Value& samples = bucket[kSamplesAggregation];
  if (!samples.is_object() || !samples.contains("hits")) return Value();
  const Value& hits = samples["hits"];
  if (!hits.is_object() || !hits.contains("hits") || !hits["hits"].is_array()) return Value();
  Value sources = Value::array();
  for (const Value& hit : hits["hits"]) {
    // Hits without a _source are skipped, so the array can be shorter than the hit list, and is
    // empty, not null, when none has one.
    if (hit.is_object() && hit.contains("_source")) sources.push_back(hit["_source"]);
  }
  return sources;
}

}  // namespace rookwatchd
