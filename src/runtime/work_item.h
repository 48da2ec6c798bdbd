// WorkItem: one rule to run or to expire, as the scheduler puts it on a queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/value.h"
#include "rules/search_request.h"

namespace rookwatchd {

// One rule to run or to expire: the rule key ("logquery:<name>") and the rule
// definition read during the pass that made the item. Copies share one definition,
// which nobody changes: every result a run makes carries its item, and copying the
// whole rule into each would cost more than making the result.
class WorkItem {
 public:
  WorkItem() = default;
  WorkItem(std::string rule_key, Value rule)
      : name(std::move(rule_key)), rule_(std::make_shared<const Value>(std::move(rule))) {}
  WorkItem(std::string rule_key, std::shared_ptr<const Value> rule)
      : name(std::move(rule_key)), rule_(std::move(rule)) {}

  const Value& config() const { return rule_ ? *rule_ : null_rule(); }
  // The shared definition itself (null for an item without one), for caches of what is
  // derived from it: a weak reference to it tells whether it still lives.
  const std::shared_ptr<const Value>& shared_config() const { return rule_; }
  // Gives this item (and copies made from it later) a changed copy of the definition.
  template <typename Change>
  void change_config(Change change) {
    Value rule = config();
    change(rule);
    rule_ = std::make_shared<const Value>(std::move(rule));
  }

  std::string name;
  // The scheduler pass that queued the run (1 for the first); 0 for an item made
  // elsewhere (tests, test-rule, expiry), which SearchServiceWatch does not count.
  std::uint64_t pass = 0;
  // Not a rule's run: the job of applying pass `pass`'s search verdict (a worker takes
  // it from work_queue like a run).
  bool search_verdict = false;
  // With coordination: when (steady clock seconds) the pass claimed or verified the
  // run's lease, which the worker looks at again when the run starts or ends much later;
  // 0 when the run needs no lease.
  double claimed = 0;
  // The window the run searched, on the items its results carry (for the documents
  // link); none on the queued item and on items made elsewhere.
  std::optional<SearchWindow> window;

 private:
  static const Value& null_rule() {
    static const Value kNull;
    return kNull;
  }

  std::shared_ptr<const Value> rule_;
};

}  // namespace rookwatchd
