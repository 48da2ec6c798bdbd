// Parts of a search answer the worker reads besides its buckets and hits. Pure.
#pragma once

#include <cstddef>
#include <optional>

#include "common/value.h"

namespace rookwatchd {

// hits.total of a search answer: {"value": n, ...} (7.x on) or n (6.x); none when absent
// or not a whole number.
std::optional<std::size_t> hits_total(const Value& response);

// The _source of each sample document a bucket carries (the rule's `samples`,
// rules/search_request.h add_samples), or null when it carries none.
Value bucket_samples(const Value& bucket);

}  // namespace rookwatchd
