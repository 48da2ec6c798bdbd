#include "scripting/dict_entries.h"

#include <vector>

#if ROOKWATCHD_DICT_TABLES

namespace rookwatchd::scripting {
namespace {

// Whether the table of `dict` reads as PyDict_Next walks it, its position after an entry
// being the index of the next one (so that a walk may go on from an index).
bool same_walk(PyObject* dict) RW_REQUIRES(the_gil) {
  Py_ssize_t count = 0;
  const DictEntry* entries = detail::table_entries(dict, count);
  if (entries == nullptr) return false;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t i = 0;
  while (PyDict_Next(dict, &pos, &key, &value) != 0) {
    while (i < count && entries[i].me_key == nullptr) {
      if (entries[i].me_value != nullptr) return false;
      ++i;
    }
    if (i == count || entries[i].me_key != key || entries[i].me_value != value) return false;
    ++i;
    if (pos != i) return false;
  }
  while (i < count && entries[i].me_key == nullptr) ++i;
  return i == count;
}

bool check_layout() RW_REQUIRES(the_gil) {
  // Keys as a record's: interned names, more than a new dict's first table takes, so
  // that it grows once.
  static const char* const kNames[] = {"alert_hostname",
                                       "rc",
                                       "elapsed_time",
                                       "message",
                                       "@timestamp",
                                       "x",
                                       "a_rather_longer_field_name"};
  std::vector<PyRef> keys;
  for (const char* name : kNames) {
    keys.emplace_back(PyUnicode_InternFromString(name));
    if (!keys.back()) return false;
  }
  PyRef dict(PyDict_New());
  if (!dict) return false;
  long n = 0;
  for (const PyRef& key : keys) {
    PyRef value(PyLong_FromLong(1000 + n++));
    if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return false;
  }
  if (!same_walk(dict.get())) return false;
  PyRef copy(PyDict_Copy(dict.get()));
  if (!copy || !same_walk(copy.get())) return false;
  // A removed entry, then one added after it.
  if (PyDict_DelItem(dict.get(), keys[1].get()) < 0 ||
      PyDict_SetItem(dict.get(), keys[1].get(), Py_None) < 0 || !same_walk(dict.get())) {
    return false;
  }
  // A value set in place in a copy is the one the API finds there, and the copy's alone.
  Py_ssize_t count = 0;
  DictEntry* entries = detail::table_entries(copy.get(), count);
  if (entries == nullptr || count != static_cast<Py_ssize_t>(keys.size()) ||
      entries[3].me_key != keys[3].get()) {
    return false;
  }
  PyRef text(PyUnicode_FromString("in place"));
  if (!text) return false;
  set_entry_value(entries[3], text.get());
  return PyDict_GetItemWithError(copy.get(), keys[3].get()) == text.get() &&
         PyDict_Size(copy.get()) == count && same_walk(copy.get()) &&
         PyDict_GetItemWithError(dict.get(), keys[3].get()) != text.get();
}

}  // namespace

bool confirm_dict_entries() {
  // Interpreters made later find it confirmed. (Should two make theirs at once, each
  // may check; both find the same.)
  static bool checked = false;
  if (!checked) {
    detail::dict_entries_confirmed = check_layout();
    PyErr_Clear();
    checked = true;
  }
  return detail::dict_entries_confirmed;
}

}  // namespace rookwatchd::scripting

#endif
