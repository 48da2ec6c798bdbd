// KeyValueStore: the interface RedisStore and DictionaryStore share, so that the state
// tracker works over either. Every name lives under the key "<prefix>:<name>"; nothing
// in a name is escaped, names may contain ":" themselves.
//
// Batches (get_many, write_many) answer, name by name, exactly what the single
// operations would have answered or thrown: a failure that is one name's stays in that
// name's answer; a failure of the connection throws StoreConnectionError for the whole
// batch and leaves unsaid which writes took effect. A name may hold a hash of text
// fields (hash_fields, update_hash). The batches, DecodedValues and the hashes are
// described in key_value_store.md beside this header.
//
// A store belongs to the one thread that built it; none is safe to share.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/function_ref.h"
#include "common/value.h"

namespace rookwatchd {

// One name's answer within a batch.
class BatchAnswer {
 public:
  BatchAnswer(Value value, bool stored) : value_(std::move(value)), stored_(stored) {}
  // An answer that shares a value kept elsewhere (DecodedValues).
  BatchAnswer(std::shared_ptr<const Value> value, bool stored)
      : shared_(std::move(value)), stored_(stored) {}
  // The error the single operation would have thrown for this name; stored() then says
  // whether exists() would have answered 1. (NOLINT: clang-tidy 14 takes the moved
  // exception_ptr for an exception object left unthrown.)
  BatchAnswer(std::exception_ptr error, bool stored)
      : error_(std::move(error)),  // NOLINT(bugprone-throw-keyword-missing)
        stored_(stored) {}

  // get_many: what get() answers (null for a name RedisStore does not hold). write_many:
  // what set() answers (a bool) or del() (the number of names removed). Rethrows the
  // name's error.
  const Value& value() const {
    if (error_) std::rethrow_exception(error_);
    return shared_ ? *shared_ : value_;
  }
  // The same value, to keep beyond the answer without copying it; rethrows the name's
  // error.
  std::shared_ptr<const Value> share() {
    if (error_) std::rethrow_exception(error_);
    if (!shared_) shared_ = std::make_shared<const Value>(std::move(value_));
    return shared_;
  }
  // get_many: whether the name is stored (exists() would answer 1), which get() alone
  // cannot tell for a store that reads a missing name as null. write_many: true.
  bool stored() const { return stored_; }
  bool failed() const { return error_ != nullptr; }
  // value(), moved out of the answer.
  Value take() {
    if (error_) std::rethrow_exception(error_);
    return std::move(value_);
  }

 private:
  Value value_;
  std::shared_ptr<const Value> shared_;  // when set, the answer instead of value_
  std::exception_ptr error_;
  bool stored_ = false;
};

// One write of a batch: the value to store under the name, or, when empty, a delete.
struct BatchWrite {
  std::string name;
  std::optional<Value> value;
};

// Values decoded in earlier rounds of get_many, by name, with the bytes each came from.
// A round is what the caller says it is (the scheduler: one pass); what the round
// before last decoded and the last round did not read again is forgotten, so names
// removed from the store do not stay here.
class DecodedValues {
 public:
  // Starts a round: what the last one did not read is forgotten at the next call.
  void start_round() {
    previous_ = std::move(current_);
    current_.clear();
  }
  // The value decoded from exactly these bytes for the name, or null; a hit is carried
  // into the current round.
  std::shared_ptr<const Value> find(const std::string& name, std::string_view bytes);
  void keep(const std::string& name, std::string_view bytes, std::shared_ptr<const Value> value);
  std::size_t size() const { return current_.size() + previous_.size(); }

 private:
  struct Entry {
    std::string bytes;
    std::shared_ptr<const Value> value;
  };
  std::unordered_map<std::string, Entry> current_;
  std::unordered_map<std::string, Entry> previous_;
};

// The fields of a hash with their values.
using HashFields = std::vector<std::pair<std::string, std::string>>;

// One entry to add to the history under `name` (KeyValueStore::append_history).
struct HistoryWrite {
  std::string name;
  HashFields fields;
};

class KeyValueStore {
 public:
  static constexpr char kSeparator = ':';

  explicit KeyValueStore(std::string prefix);
  virtual ~KeyValueStore() = default;
  KeyValueStore(const KeyValueStore&) = delete;
  KeyValueStore& operator=(const KeyValueStore&) = delete;

  // Stores the value under the name, replacing any earlier one, with no expiry time.
  virtual bool set(std::string_view name, const Value& value) = 0;
  // set() of a value the caller gives up: a store that keeps values takes it over.
  virtual bool set_moved(std::string_view name, Value&& value);
  // get() and then set() of what `change` leaves of the value, as one step: a store
  // that keeps values (WriteBackStore) lets `change` alter its own in place. What get()
  // throws passes through and nothing is stored. So does what `change` throws, which it
  // must throw before it alters anything.
  virtual void modify(std::string_view name, FunctionRef<void(Value&)> change);
  // The value stored under the name (see each store for a name that is not stored).
  virtual Value get(std::string_view name) = 0;
  // 1 when the name is stored, else 0.
  virtual long long exists(std::string_view name) = 0;
  // Removes the name ("delete"); the number of names removed.
  virtual long long del(std::string_view name) = 0;
  // The names nested below the given name ("<name>:..."), as store-relative names that
  // every other operation accepts as they are.
  virtual std::vector<std::string> keys(std::string_view name) = 0;

  // One answer per name, in the order given; a name may appear more than once.
  virtual std::vector<BatchAnswer> get_many(const std::vector<std::string>& names);
  // The same answers; a store that reads bytes decodes each value only when `decoded`
  // holds none for its bytes, and keeps what it decodes there. A failure of the
  // connection does not throw here: the names read before it keep their answers, and
  // every name whose answer had not arrived (in the order given, not necessarily only
  // the last ones, as a cluster's nodes are read one after another) holds the
  // StoreConnectionError. The base version ignores `decoded`.
  virtual std::vector<BatchAnswer> get_many(const std::vector<std::string>& names,
                                            DecodedValues& decoded);
  // Applies the writes in the order given (a later write of a name wins); one answer per
  // write.
  virtual std::vector<BatchAnswer> write_many(const std::vector<BatchWrite>& writes);

  // Every field of the hash stored under the name, in no particular order; none when the
  // name is not stored. A name holding something else fails as get() fails on a value
  // that does not decode (RedisStore: StoreReplyError with the server's WRONGTYPE).
  virtual HashFields hash_fields(std::string_view name);
  // Sets the fields of `set` in the hash under the name (creating it) and then removes
  // the fields named in `removed`, as one step; a hash left without fields is not
  // stored. RedisStore sends one HSET and one HDEL, pipelined in one round trip; nothing
  // when both are empty. Field names are data: no character in them is special.
  virtual void update_hash(std::string_view name, const HashFields& set,
                           const std::vector<std::string>& removed);

  // Histories: a bounded, append-only list of entries (text fields, in order) under a
  // name, and text blobs kept for a while. append_history adds each entry to its name's
  // history, keeping the newest `keep` (RedisStore: a Redis stream, XADD ... MAXLEN
  // keep), and stores each blob under its name for
  // `blob_seconds`, all in one round trip. The base versions keep a history as a list
  // value and a blob as a text value (no expiry). history() gives at most `count`
  // entries, newest first; none for a name without one.
  virtual void append_history(const std::vector<HistoryWrite>& entries, std::size_t keep,
                              const HashFields& blobs, long long blob_seconds);
  virtual std::vector<HashFields> history(std::string_view name, std::size_t count);
  // The blob under the name, or nothing.
  virtual std::optional<std::string> blob(std::string_view name);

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
