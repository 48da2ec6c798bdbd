// The entries of the dicts this library fills for every hit (a record, a namespace),
// read and set in place: a hit's record goes in and comes back in one walk over its
// table, without a lookup per field. Internal to src/scripting; with the GIL held.
//
// The table's layout is not public API: it is built only where CMake's probe
// (cmake/PythonDictTables.cmake) compiles it against the interpreter's own header and
// the interpreter is the version it was checked against (ROOKWATCHD_DICT_TABLES);
// elsewhere, and with ROOKWATCHD_PYTHON_PUBLIC_API_ONLY, dict_entries() answers null
// and callers take the dict API's way, which is always built and tested. Measured with
// scriptlets_bench on Python 3.11: 0.84 us a run with the tables, 0.96 us without.
// Where the layout is confirmed, what setting in place may do and when entries go
// stale: dict_entries.md beside this header.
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
