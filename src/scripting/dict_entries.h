// The entries of the dicts this library fills for every hit (a record, a namespace),
// read and set in place: without a lookup per field, a hit's record goes in and comes
// back in one walk over its table. Internal to src/scripting; with the GIL held.
//
// The table's layout is not public API. It is built only where CMake's probe
// (cmake/PythonDictTables.cmake) compiled it against the interpreter's own header and
// the interpreter is a version this code was checked against (ROOKWATCHD_DICT_TABLES);
// elsewhere, and with -DROOKWATCHD_PYTHON_PUBLIC_API_ONLY=ON, dict_entries() answers
// null and every caller takes the dict API's way, which is built and tested always.
// scriptlets_bench on Python 3.11: 0.84 us a run with the tables, 0.96 us without.
//
// A dict whose keys are all str keeps them in one table of (key, value) pairs in
// insertion order, a removed entry's key and value null. The layout is also confirmed
// against the dict API once, when the first Interpreter starts (confirm_dict_entries);
// a dict laid out otherwise, or every dict when the confirmation failed, has no entries
// here.
//
// Setting a value in place is for a dict nothing but the caller can have seen since the
// key was put in (a new copy, a record dict kept out of every scriptlet's reach): it
// leaves the dict's version tag as it was. It does not start tracking the dict for the
// collector either, so the value must hold no other object (str, int, float, bool,
// None), or the dict be tracked already. Any call that may run Python code (a
// finaliser, an object's __str__) may change a table: entries found before it are stale
// after it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scripting/embedding.h"

#if ROOKWATCHD_DICT_TABLES
// The table's layout is an interpreter internal; only its header states it.
#define Py_BUILD_CORE 1
#include <internal/pycore_dict.h>
#undef Py_BUILD_CORE
#endif

namespace rookwatchd::scripting {

#if ROOKWATCHD_DICT_TABLES

inline constexpr bool kDictTablesBuilt = true;

using DictEntry = PyDictUnicodeEntry;

namespace detail {
// Set once, by the first confirm_dict_entries; read and written with the GIL held.
inline bool dict_entries_confirmed = false;

inline DictEntry* table_entries(PyObject* dict, Py_ssize_t& count) {
  auto* mp = reinterpret_cast<PyDictObject*>(dict);
  PyDictKeysObject* keys = mp->ma_keys;
  if (mp->ma_values != nullptr || keys->dk_kind != DICT_KEYS_UNICODE) return nullptr;
  count = keys->dk_nentries;
  return reinterpret_cast<DictEntry*>(keys->dk_indices +
                                      (std::size_t{1} << keys->dk_log2_index_bytes));
}
}  // namespace detail

// The entries of the dict `dict` in insertion order, removed ones included, and their
// number in `count`; null when the dict does not keep its keys that way.
inline DictEntry* dict_entries(PyObject* dict, Py_ssize_t& count) RW_REQUIRES(the_gil) {
  return detail::dict_entries_confirmed ? detail::table_entries(dict, count) : nullptr;
}

// A number that changes whenever the dict does (its version tag); read only where
// dict_entries gave entries.
inline std::uint64_t dict_version(PyObject* dict) RW_REQUIRES(the_gil) {
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

// Puts `value` in place of the entry's value, which must hold no other object, so that
// dropping it runs no code.
inline void set_entry_value(DictEntry& entry, PyObject* value) RW_REQUIRES(the_gil) {
  Py_INCREF(value);
  PyObject* old = entry.me_value;
  entry.me_value = value;
  Py_DECREF(old);
}

// Compares what dict_entries reads with what the dict API reads on dicts as records and
// namespaces are made and changed, and lets dict_entries answer only when they agree.
// PyDict_Next's position then is the index of the entry it reads next.
// False when they do not, or when the interpreter failed (out of memory; error cleared).
bool confirm_dict_entries() RW_REQUIRES(the_gil);

#else  // the dict API alone

inline constexpr bool kDictTablesBuilt = false;

struct DictEntry {
  PyObject* me_key;
  PyObject* me_value;
};

inline DictEntry* dict_entries(PyObject* /*dict*/, Py_ssize_t& /*count*/) { return nullptr; }
inline std::uint64_t dict_version(PyObject* /*dict*/) { return 0; }
inline void set_entry_value(DictEntry& /*entry*/, PyObject* /*value*/) {}
inline bool confirm_dict_entries() { return false; }

#endif

}  // namespace rookwatchd::scripting
