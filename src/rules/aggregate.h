// Aggregate: builds the "aggs" clauses of a search body from a rule's aggregation
// options (aname, atype, field, min_doc_count, order, size; others are ignored).
//
// A builder owns one mapping of aggregation name to clause; a clause is
// {<atype>: {options}} and, after add_subaggr, also "aggs": <another builder's render()>.
// Options count as given when present and not null.
//
// Failures throw RequestError with these fixed texts:
//   "add(): an aggregate with that name already exists"
//   "add(): field is required for term aggregate"   (for every type)
//   "parent aggregation does not exist"
// and "add(): min_doc_count is not an integer: <value>" for a count that does not
// convert. Not thread-safe; a builder lives for one request.
#pragma once

#include <array>
#include <string_view>

#include "common/value.h"

namespace rookwatchd {

inline constexpr std::array<std::string_view, 5> AGGREGATION_TYPES = {"terms", "avg", "min", "max",
                                                                      "sum"};

class Aggregate {
 public:
  Aggregate() = default;
  // Performs add() with all the options when they hold both aname and atype; otherwise
  // the builder stays empty.
  explicit Aggregate(const Value& options);

  // Adds one clause, or nothing when aname is empty/absent or atype is not one of
  // AGGREGATION_TYPES.
  void add(const Value& aname, const Value& atype, const Value& options);
  // Nests `subaggr`'s mapping as the "aggs" of the clause named `name`.
  void add_subaggr(const Value& name, const Aggregate& subaggr);

  const Value& render() const { return aggs_; }

 private:
  Value aggs_ = Value::object();
};

}  // namespace rookwatchd
