// DictionaryStore: a KeyValueStore held in memory, for a tracker that is given no
// store and for tests. Values are kept as given, with no serializer; the content lasts
// as long as the object. get() and del() of a name that is not stored throw
// NotFoundError. keys() selects every stored key that contains "<prefix>:<name>:"
// anywhere, in the order the keys were first stored.
#pragma once

#include <nlohmann/ordered_map.hpp>

#include "stores/key_value_store.h"

namespace rookwatchd {

class DictionaryStore final : public KeyValueStore {
 public:
  explicit DictionaryStore(std::string prefix = "store");

  bool set(std::string_view name, const Value& value) override;
  Value get(std::string_view name) override;
  long long exists(std::string_view name) override;
  long long del(std::string_view name) override;
  std::vector<std::string> keys(std::string_view name) override;

 private:
  nlohmann::ordered_map<std::string, Value> data_;
};

}  // namespace rookwatchd
