// KeyValueStore: the interface RedisStore and DictionaryStore share, so that the state
// tracker works over either. Every name lives under the key "<prefix>:<name>"; nothing
// in a name is escaped, names may contain ":" themselves.
//
// A store belongs to the one thread that built it; none is safe to share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace rookwatchd {

class KeyValueStore {
 public:
  static constexpr char kSeparator = ':';

  explicit KeyValueStore(std::string prefix);
  virtual ~KeyValueStore() = default;
  KeyValueStore(const KeyValueStore&) = delete;
  KeyValueStore& operator=(const KeyValueStore&) = delete;

  // Stores the value under the name, replacing any earlier one, with no expiry time.
  virtual bool set(std::string_view name, const Value& value) = 0;
  // The value stored under the name (see each store for a name that is not stored).
  virtual Value get(std::string_view name) = 0;
  // 1 when the name is stored, else 0.
  virtual long long exists(std::string_view name) = 0;
  // Removes the name ("delete"); the number of names removed.
  virtual long long del(std::string_view name) = 0;
  // The names nested below the given name ("<name>:..."), as store-relative names that
  // every other operation accepts as they are.
  virtual std::vector<std::string> keys(std::string_view name) = 0;

  const std::string& prefix() const { return prefix_; }
  // Number of ":"-separated parts of the prefix (1 for an empty prefix); keys() strips
  // that many leading parts from every key it lists.
  std::size_t prefix_len() const { return prefix_len_; }

 protected:
  // "<prefix>:<name>"
  std::string key_for(std::string_view name) const;
  // The key with its first prefix_len() parts dropped.
  std::string name_of(std::string_view key) const;

 private:
  std::string prefix_;
  std::size_t prefix_len_;
};

}  // namespace rookwatchd
