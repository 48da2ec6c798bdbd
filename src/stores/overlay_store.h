// OverlayStore: a KeyValueStore over another one that keeps every write and delete to
// itself, so code that records state (the state tracker, record_track_state) can run
// unchanged against live data and leave it as it was: test-rule's dry run. Reads fall
// through to the base store for every name the overlay has not touched; a name it
// wrote reads back what was written, a name it deleted reads as absent (get gives null,
// as RedisStore does for a missing key). The base store is only ever read.
//
// Each set() tells the observer, before the write takes effect, what the name held
// until then (empty when nothing: never stored, or deleted here), so a caller can say
// what the write meant without knowing the record format.
//
// Shares the base's prefix. Owned and used by one thread, like the base store it
// borrows (which must outlive it). Failures of the base store pass through unchanged;
// the overlay itself throws nothing but allocation.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stores/key_value_store.h"

namespace rookwatchd {

class OverlayStore final : public KeyValueStore {
 public:
  using WriteObserver = std::function<void(std::string_view name,
                                           const std::optional<Value>& before, const Value& after)>;

  explicit OverlayStore(KeyValueStore& base, WriteObserver observer = {});

  bool set(std::string_view name, const Value& value) override;
  Value get(std::string_view name) override;
  long long exists(std::string_view name) override;
  long long del(std::string_view name) override;
  // The base's names below `name` without those deleted here, then the names written
  // here that the base did not list, in name order.
  std::vector<std::string> keys(std::string_view name) override;

 private:
  // What the name holds as this store answers it: empty when absent.
  std::optional<Value> current(std::string_view name);

  KeyValueStore& base_;
  WriteObserver observer_;
  // Touched names: the value written, or empty for a name deleted here.
  std::map<std::string, std::optional<Value>, std::less<>> changes_;
};

}  // namespace rookwatchd
