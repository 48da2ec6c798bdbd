/*
 * Holds values in an insertion-ordered map. Each operation turns the caller's name into a full key
 * with key_for, and keys() turns matches back with name_of.
 */
#include "stores/store_dictionary.h"

#include "common/errors.h"

namespace rookwatchd {

DictionaryStore::DictionaryStore(std::string prefix) : KeyValueStore(std::move(prefix)) {}

bool DictionaryStore::set(std::string_view name, const Value& value) {
  data_[key_for(name)] = value;
  return true;
}

Value DictionaryStore::get(std::string_view name) {
  const auto it = data_.find(key_for(name));
  if (it == data_.end()) throw NotFoundError("No such key: " + std::string(name));
  return it->second;
}

long long DictionaryStore::exists(std::string_view name) {
  return data_.find(key_for(name)) != data_.end() ? 1 : 0;
}

long long DictionaryStore::del(std::string_view name) {
  if (data_.erase(key_for(name)) == 0) {
    throw NotFoundError("No such key: " + std::string(name));
  }
  return 1;
}

std::vector<std::string> DictionaryStore::keys(std::string_view name) {
  // The closing separator limits matches to whole name parts: with prefix "store" and name "job",
  // "store:job:1" matches, but "store:jobs:1" and "store:job" itself do not.
  const std::string marker = key_for(name) + kSeparator;
  std::vector<std::string> names;
  for (const auto& [key, value] : data_) {
    if (key.find(marker) != std::string::npos) names.push_back(name_of(key));
  }
  return names;
}

}  // namespace rookwatchd
