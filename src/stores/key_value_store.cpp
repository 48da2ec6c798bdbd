#include "stores/key_value_store.h"

#include <algorithm>

namespace rookwatchd {

KeyValueStore::KeyValueStore(std::string prefix)
    : prefix_(std::move(prefix)),
      prefix_len_(static_cast<std::size_t>(std::count(prefix_.begin(), prefix_.end(), kSeparator)) +
                  1) {}

std::string KeyValueStore::key_for(std::string_view name) const {
  std::string key;
  key.reserve(prefix_.size() + 1 + name.size());
  key += prefix_;
  key += kSeparator;
  key += name;
  return key;
}

std::string KeyValueStore::name_of(std::string_view key) const {
  // Splitting at every ":" and joining all but the first prefix_len parts is the same
  // as cutting after the prefix_len-th separator; with fewer separators nothing is left.
  std::size_t pos = 0;
  for (std::size_t part = 0; part < prefix_len_; ++part) {
    const auto sep = key.find(kSeparator, pos);
    if (sep == std::string_view::npos) return {};
    pos = sep + 1;
  }
  return std::string(key.substr(pos));
}

}  // namespace rookwatchd
