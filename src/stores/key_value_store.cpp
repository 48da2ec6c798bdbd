/*
 * Gives a store working batches, hashes, histories and blobs built from the virtual get, set,
 * exists and del, so a derived store need override these only to do better. Compound values are
 * read whole, changed in memory and written back whole. DecodedValues, a two-generation cache for
 * stores that read bytes, moves an entry to the current generation when it is found again.
 */
#include "stores/key_value_store.h"

#include <algorithm>

#include "common/errors.h"

namespace rookwatchd {

// The prefix "a:b" holds one separator and so has two parts; an empty prefix counts as one.
KeyValueStore::KeyValueStore(std::string prefix)
    : prefix_(std::move(prefix)),
      prefix_len_(static_cast<std::size_t>(std::count(prefix_.begin(), prefix_.end(), kSeparator)) +
                  1) {}

namespace {

// Runs one operation of a batch, keeping a failure that is the name's own in its answer;
// anything else (a lost connection, memory) ends the batch.
template <typename Operation>
BatchAnswer answer_of(Operation operation, bool stored) {
  try {
    return BatchAnswer(operation(), stored);
  } catch (const StoreConnectionError&) {
    // This clause stands first, so a lost connection leaves the batch whatever the later clauses
    // would match.
    throw;
  } catch (const StoreReplyError&) {
    return BatchAnswer(std::current_exception(), stored);
  } catch (const SerializerError&) {
    return BatchAnswer(std::current_exception(), stored);
  } catch (const NotFoundError&) {
    return BatchAnswer(std::current_exception(), stored);
  }
}

}  // namespace

bool KeyValueStore::set_moved(std::string_view name, Value&& value) { return set(name, value); }

void KeyValueStore::modify(std::string_view name, FunctionRef<void(Value&)> change) {
  Value value = get(name);
  change(value);
  set_moved(name, std::move(value));
}

std::vector<BatchAnswer> KeyValueStore::get_many(const std::vector<std::string>& names) {
  std::vector<BatchAnswer> answers;
  answers.reserve(names.size());
  for (const std::string& name : names) {
    const bool stored = exists(name) != 0;
    answers.push_back(answer_of([&] { return get(name); }, stored));
  }
  return answers;
}

std::vector<BatchAnswer> KeyValueStore::get_many(const std::vector<std::string>& names,
                                                 DecodedValues& /*decoded*/) {
  std::vector<BatchAnswer> answers;
  answers.reserve(names.size());
  for (const std::string& name : names) {
    // If the connection fails at the third of five names, two answers exist and the handler adds
    // three holding the error, so answers still line up with names.
    try {
      const bool stored = exists(name) != 0;
      answers.push_back(answer_of([&] { return get(name); }, stored));
    } catch (const StoreConnectionError&) {
      while (answers.size() < names.size()) answers.emplace_back(std::current_exception(), false);
      break;
    }
  }
  return answers;
}

std::shared_ptr<const Value> DecodedValues::find(const std::string& name, std::string_view bytes) {
  // A name is in at most one of the two maps, since find() moves entries and keep() erases the
  // older one. An entry in current_ therefore settles the matter, and differing bytes mean a miss.
  if (const auto it = current_.find(name); it != current_.end()) {
    return it->second.bytes == bytes ? it->second.value : nullptr;
  }
  const auto it = previous_.find(name);
  if (it == previous_.end() || it->second.bytes != bytes) return nullptr;
  // The pointer is copied first because extract() invalidates the iterator. The node itself moves,
  // so the bytes are not copied again.
  std::shared_ptr<const Value> value = it->second.value;
  current_.insert(previous_.extract(it));
  return value;
}

void DecodedValues::keep(const std::string& name, std::string_view bytes,
                         std::shared_ptr<const Value> value) {
  previous_.erase(name);
  Entry& entry = current_[name];
  entry.bytes.assign(bytes);
  entry.value = std::move(value);
}

std::vector<BatchAnswer> KeyValueStore::write_many(const std::vector<BatchWrite>& writes) {
  std::vector<BatchAnswer> answers;
  answers.reserve(writes.size());
  for (const BatchWrite& write : writes) {
    // A write without a value becomes a delete; the bool or the count is wrapped in a Value so
    // both fit one answer type.
    answers.push_back(answer_of(
        [&] { return write.value ? Value(set(write.name, *write.value)) : Value(del(write.name)); },
        true));
  }
  return answers;
}

namespace {

// A hash kept as a value: a JSON object whose members are texts.
const Value& hash_value(const Value& value, std::string_view name) {
  // Returns the very reference it was given, so the caller's value must outlive the use of the
  // result.
  if (!value.is_object()) {
    throw StoreReplyError("the value under " + std::string(name) + " is not a hash");
  }
  for (const auto& [field, text] : value.items()) {
    if (!text.is_string()) {
      throw StoreReplyError("field " + field + " of the hash under " + std::string(name) +
                            " is not text");
    }
  }
  return value;
}

}  // namespace

HashFields KeyValueStore::hash_fields(std::string_view name) {
  HashFields fields;
  if (exists(name) == 0) return fields;
  // Kept in a named local because the loop below walks it by reference.
  const Value value = get(name);
  for (const auto& [field, text] : hash_value(value, name).items()) {
    fields.emplace_back(field, text.get<std::string>());
  }
  return fields;
}

void KeyValueStore::update_hash(std::string_view name, const HashFields& set,
                                const std::vector<std::string>& removed) {
  if (set.empty() && removed.empty()) return;
  const bool stored = exists(name) != 0;
  Value hash = stored ? get(name) : Value::object();
  // Called for its check alone: a value that is not a hash throws here, before anything is changed
  // or written.
  hash_value(hash, name);
  for (const auto& [field, text] : set) hash[field] = text;
  // Removals come second, so a field both set and removed ends up absent.
  for (const std::string& field : removed) hash.erase(field);
  // An empty hash is deleted if it was stored; if it never was, nothing is written.
  if (!hash.empty()) {
    set_moved(name, std::move(hash));
  } else if (stored) {
    del(name);
  }
}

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
  // With prefix "a:b" the key "a:b:x:y" is cut after its second separator, leaving "x:y"; the key
  // "a:b" has one separator and gives an empty name.
  for (std::size_t part = 0; part < prefix_len_; ++part) {
    const auto sep = key.find(kSeparator, pos);
    if (sep == std::string_view::npos) return {};
    pos = sep + 1;
  }
  return std::string(key.substr(pos));
}

void KeyValueStore::append_history(const std::vector<HistoryWrite>& entries, std::size_t keep,
                                   const HashFields& blobs, long long /*blob_seconds*/) {
  for (const HistoryWrite& entry : entries) {
    Value list = exists(entry.name) != 0 ? get(entry.name) : Value::array();
    // A value of another kind is replaced by a fresh list, whereas update_hash() throws in the
    // like case.
    if (!list.is_array()) list = Value::array();
    Value fields = Value::array();
    for (const auto& [field, text] : entry.fields) fields.push_back(Value::array({field, text}));
    // The newest entry goes last and trimming takes from the front: with `keep` 2, adding c to [a,
    // b] leaves [b, c]. A `keep` of 0 stores an empty list.
    list.push_back(std::move(fields));
    while (list.size() > keep && !list.empty()) list.erase(list.begin());
    set_moved(entry.name, std::move(list));
  }
  for (const auto& [name, text] : blobs) set(name, text);
}

std::vector<HashFields> KeyValueStore::history(std::string_view name, std::size_t count) {
  std::vector<HashFields> out;
  if (exists(name) == 0) return out;
  const Value list = get(name);
  if (!list.is_array()) return out;
  // Walks backwards because the newest entry is last; a `count` of 0 gives nothing.
  for (auto it = list.rbegin(); it != list.rend() && out.size() < count; ++it) {
    HashFields fields;
    if (it->is_array()) {
      for (const Value& pair : *it) {
        // Anything but a pair of texts is skipped, yet its entry still counts and may come out
        // with no fields.
        if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
          fields.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
      }
    }
    out.push_back(std::move(fields));
  }
  return out;
}

std::optional<std::string> KeyValueStore::blob(std::string_view name) {
  if (exists(name) == 0) return std::nullopt;
  const Value v = get(name);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace rookwatchd
