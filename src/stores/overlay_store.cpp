/*
 * Answers store operations from a map of local changes first and from the base store second. set()
 * and del() write only to that map, where an empty optional marks a deletion, and keys() merges
 * both sources.
 */
#include "stores/overlay_store.h"

#include <set>

namespace rookwatchd {

OverlayStore::OverlayStore(KeyValueStore& base, WriteObserver observer)
    : KeyValueStore(base.prefix()), base_(base), observer_(std::move(observer)) {}

std::optional<Value> OverlayStore::current(std::string_view name) {
  if (const auto it = changes_.find(name); it != changes_.end()) return it->second;
  // Asked before get(), so that an absent name stays distinct from a stored null.
  if (base_.exists(name) == 0) return std::nullopt;
  return base_.get(name);
}

bool OverlayStore::set(std::string_view name, const Value& value) {
  // Runs before the map changes, so current() still sees the old value; if the observer throws,
  // nothing is recorded.
  if (observer_) observer_(name, current(name), value);
  changes_.insert_or_assign(std::string(name), value);
  return true;
}

Value OverlayStore::get(std::string_view name) {
  if (const auto it = changes_.find(name); it != changes_.end()) {
    return it->second ? *it->second : Value();
  }
  return base_.get(name);
}

long long OverlayStore::exists(std::string_view name) {
  if (const auto it = changes_.find(name); it != changes_.end()) return it->second ? 1 : 0;
  return base_.exists(name);
}

long long OverlayStore::del(std::string_view name) {
  const long long held = exists(name);
  // The marker is stored even when nothing was held. Erasing the entry instead would let the
  // base's value show through again.
  changes_.insert_or_assign(std::string(name), std::nullopt);
  return held;
}

std::vector<std::string> OverlayStore::keys(std::string_view name) {
  std::vector<std::string> names;
  std::set<std::string, std::less<>> listed;
  for (std::string& base_name : base_.keys(name)) {
    const auto it = changes_.find(base_name);
    if (it != changes_.end() && !it->second) continue;
    listed.insert(base_name);
    names.push_back(std::move(base_name));
  }
  // The separator keeps siblings out: for "a", "a:x" matches and "ab" does not.
  const std::string below = std::string(name) + kSeparator;
  for (const auto& [changed, value] : changes_) {
    if (value && changed.compare(0, below.size(), below) == 0 && listed.count(changed) == 0) {
      names.push_back(changed);
    }
  }
  return names;
}

}  // namespace rookwatchd
