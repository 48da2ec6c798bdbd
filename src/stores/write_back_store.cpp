/*
 * Keeps one entry per name in a map, filled from the base store by a read or directly by a write,
 * and answers single operations from it. A write changes the entry and then goes through one
 * common step, which lists the name once in a vector and records the current owner; entry and list
 * element refer to each other, by index and by pointer. Flushing moves the listed names and values
 * into one batch, turns failed answers into results, and clears map, list and owner together,
 * since neither side of that link may outlive the other.
 */
#include "stores/write_back_store.h"

#include <unordered_set>

#include "common/errors.h"

namespace rookwatchd {

WriteBackStore::WriteBackStore(KeyValueStore& base) : KeyValueStore(base.prefix()), base_(base) {}

namespace {

// A base answer as a name's entry state: value, kept error, stored.
template <typename Entry>
Entry entry_of(BatchAnswer& answer) {
  Entry entry;
  entry.stored = answer.stored();
  if (answer.failed()) {
    try {
      answer.value();
    } catch (...) {
      entry.error = std::current_exception();
    }
    return entry;
  }
  if (entry.stored) entry.value = answer.take();
  return entry;
}

}  // namespace

void WriteBackStore::load(const std::vector<std::string>& names) {
  std::vector<std::string> unknown;
  unknown.reserve(names.size());
  std::unordered_set<std::string_view> asked;
  asked.reserve(names.size());
  for (const std::string& name : names) {
    // Names already held are skipped, so a load never overwrites a pending write. With b held, {a,
    // a, b} asks the base for a alone. The views in the set point into the caller's strings, not
    // into the vector being filled.
    if (entries_.find(name) == entries_.end() && asked.insert(name).second) unknown.push_back(name);
  }
  if (unknown.empty()) return;
  // Room for the batch's names at once, each of which may be written.
  entries_.reserve(entries_.size() + unknown.size());
  written_.reserve(written_.size() + unknown.size());
  // Entries are added only after the whole batch has returned; if this throws, the map is as it
  // was.
  std::vector<BatchAnswer> answers = base_.get_many(unknown);
  for (std::size_t i = 0; i < unknown.size(); ++i) {
    entries_.insert_or_assign(std::move(unknown[i]), entry_of<Entry>(answers[i]));
  }
}

WriteBackStore::Entry& WriteBackStore::entry(std::string_view name) {
  if (const auto it = entries_.find(name); it != entries_.end()) return it->second;
  std::vector<BatchAnswer> answers = base_.get_many({std::string(name)});
  return entries_.insert_or_assign(std::string(name), entry_of<Entry>(answers.at(0))).first->second;
}

// Called after the value has been changed: an empty value means a delete, and an error kept from
// an earlier read no longer applies. The first write appends to the list and fixes the name's
// place in the flush; later ones only add owners.
void WriteBackStore::wrote(std::string_view name, Entry& written) {
  written.error = nullptr;
  written.stored = written.value.has_value();
  if (written.written == kNotWritten) {
    written.written = written_.size();
    written_.push_back({std::string(name), &written, owner_, {}});
    return;
  }
  Written& w = written_[written.written];
  // Only a repeat of the latest owner is dropped: writes by 0, 0, 1, 1 give owners 0, 1, while 0,
  // 1, 0 gives 0, 1, 0.
  const std::size_t last = w.later_owners.empty() ? w.first_owner : w.later_owners.back();
  if (last != owner_) w.later_owners.push_back(owner_);
}

bool WriteBackStore::set(std::string_view name, const Value& value) {
  auto it = entries_.find(name);
  // A blind write needs no read: an unknown name gets a fresh entry without asking the base store.
  if (it == entries_.end()) it = entries_.emplace(std::string(name), Entry{}).first;
  it->second.value = value;
  wrote(name, it->second);
  return true;
}

bool WriteBackStore::set_moved(std::string_view name, Value&& value) {
  auto it = entries_.find(name);
  if (it == entries_.end()) it = entries_.emplace(std::string(name), Entry{}).first;
  it->second.value = std::move(value);
  wrote(name, it->second);
  return true;
}

void WriteBackStore::modify(std::string_view name, FunctionRef<void(Value&)> change) {
  Entry& e = entry(name);
  if (e.error) std::rethrow_exception(e.error);
  // A name not stored reads as null: the change starts from one.
  if (!e.value) {
    Value value;
    change(value);
    e.value = std::move(value);
  } else {
    change(*e.value);
  }
  wrote(name, e);
}

Value WriteBackStore::get(std::string_view name) {
  const Entry& e = entry(name);
  if (e.error) std::rethrow_exception(e.error);
  return e.value ? *e.value : Value();
}

long long WriteBackStore::exists(std::string_view name) { return entry(name).stored ? 1 : 0; }

// Unlike set, this may read the base store first, because the result says whether the name was
// stored. A second delete in the same batch returns 0, but the name stays listed for the flush.
long long WriteBackStore::del(std::string_view name) {
  Entry& e = entry(name);
  const long long held = e.stored ? 1 : 0;
  e.value.reset();
  wrote(name, e);
  return held;
}

std::vector<std::string> WriteBackStore::keys(std::string_view name) { return base_.keys(name); }

std::vector<std::size_t> WriteBackStore::Written::owners() const {
  std::vector<std::size_t> all{first_owner};
  all.insert(all.end(), later_owners.begin(), later_owners.end());
  return all;
}

std::vector<FailedWrite> WriteBackStore::flush() {
  std::vector<BatchWrite> writes;
  writes.reserve(written_.size());
  // Everything is forgotten below: names and values move into the batch.
  for (Written& w : written_) writes.push_back({std::move(w.name), std::move(w.entry->value)});
  std::vector<FailedWrite> failed;
  try {
    // Answers, writes and the written list share one index. Names are taken from the batch below
    // because they were moved out of the list.
    const std::vector<BatchAnswer> answers = base_.write_many(writes);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (!answers[i].failed()) continue;
      try {
        answers[i].value();
      } catch (...) {
        failed.push_back({writes[i].name, written_[i].owners(), std::current_exception()});
      }
    }
  } catch (const StoreConnectionError&) {
    const std::exception_ptr error = std::current_exception();
    failed.clear();
    for (std::size_t i = 0; i < written_.size(); ++i) {
      failed.push_back({writes[i].name, written_[i].owners(), error});
    }
  }
  for (BatchWrite& w : writes) {
    if (w.value) dispose(*w.value);
  }
  // Failed writes are forgotten too; the returned list is their only trace, and a later flush does
  // not repeat them.
  discard();
  return failed;
}

void WriteBackStore::discard() {
  for (auto& [name, e] : entries_) {
    if (e.value) dispose(*e.value);
  }
  entries_.clear();
  written_.clear();
  owner_ = 0;
}

}  // namespace rookwatchd
