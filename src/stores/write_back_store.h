// WriteBackStore: a KeyValueStore that holds the writes made through it and sends them
// to the store beneath in one batch, so that code written against single operations
// (the state tracker) costs two round trips for a whole response: one load() of every
// name it will read, one flush() of every name it wrote.
//
// Reads answer from what was loaded or written here; a name neither loaded nor written
// is read from the base store once (one get_many of that name) and kept. What a name
// answers is what the base store would answer if every write made here had reached it:
// get() gives null for a name that is not stored, as RedisStore does, unless the base
// kept an error for that name (a reply error, a value that does not decode, a name a
// DictionaryStore does not hold), which get() throws again. keys() lists the base
// store's names as they stand, without the writes held here.
//
// Every write is charged to the owner set last (set_owner), so that a caller can tell
// which of its units of work a failed flush touched. flush() writes each written name
// once, with its last value (a delete when it was last deleted), in the order the
// names were first written, and then forgets everything: the next batch reads afresh.
//
// Borrows the base store, which must outlive it; owned and used by one thread. Failures
// of the base store's reads pass through; flush() throws nothing but allocation.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/function_ref.h"
#include "stores/key_value_store.h"

namespace rookwatchd {

// One written name whose write did not take effect (or may not have), with every
// owner that wrote it during the batch and the error the write ended with.
struct FailedWrite {
  std::string name;
  std::vector<std::size_t> owners;
  std::exception_ptr error;
};

class WriteBackStore final : public KeyValueStore {
 public:
  explicit WriteBackStore(KeyValueStore& base);

  // Reads the names not yet known here in one batch of the base store. A connection
  // failure passes through and leaves them unknown (each is then read on its own).
  void load(const std::vector<std::string>& names);
  void set_owner(std::size_t owner) { owner_ = owner; }
  // Writes what was written here to the base store, then forgets it all. A failed name
  // comes back with its error; a lost connection fails every written name with it.
  std::vector<FailedWrite> flush();
  // Forgets everything written or read here; the base store is left as it is.
  void discard();
  // Names written since the last flush or discard.
  std::size_t pending_writes() const { return written_.size(); }

  bool set(std::string_view name, const Value& value) override;
  bool set_moved(std::string_view name, Value&& value) override;
  // Changes the value held here in place: no copy out and back.
  void modify(std::string_view name, FunctionRef<void(Value&)> change) override;
  Value get(std::string_view name) override;
  long long exists(std::string_view name) override;
  long long del(std::string_view name) override;
  std::vector<std::string> keys(std::string_view name) override;

 private:
  static constexpr std::size_t kNotWritten = static_cast<std::size_t>(-1);

  // What a name holds as this store answers it.
  struct Entry {
    std::optional<Value> value;  // empty: not stored
    std::exception_ptr error;    // what get() throws; the name still counts as stored
    bool stored = false;
    std::size_t written = kNotWritten;  // index into written_
  };
  struct Written {
    std::string name;
    Entry* entry;  // in entries_, whose nodes stay where they are
    std::size_t first_owner;
    std::vector<std::size_t> later_owners;  // rare: a name written by several results
    std::vector<std::size_t> owners() const;
  };
  // Names are looked up as string_view, without making a string of them.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };

  Entry& entry(std::string_view name);
  void wrote(std::string_view name, Entry& entry);

  KeyValueStore& base_;
  std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> entries_;
  std::vector<Written> written_;
  std::size_t owner_ = 0;
};

}  // namespace rookwatchd
