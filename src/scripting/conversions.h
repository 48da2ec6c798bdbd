// Record values into Python objects and back, and the caches that make a hit's record
// dict cheaply. Internal to src/scripting; everything here runs with the GIL held and the
// caches belong to one Interpreter (Interpreter::State).
//
// Python-side failures come back as a null PyRef with the Python error set; a value
// nested deeper than kMaxRecordDepth throws NestingError.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/limited_decode.h"
#include "common/value.h"
#include "scripting/embedding.h"
#include "scripting/interpreter.h"

namespace rookwatchd::scripting {

// Whether the n bytes at a and b are equal. Record names and short texts are compared on
// every hit; most are 4 to 16 bytes, which two overlapping words cover without a call.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::uint64_t a0 = 0, b0 = 0, a1 = 0, b1 = 0;
    std::memcpy(&a0, a, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&a1, a + n - 8, 8);
    std::memcpy(&b1, b + n - 8, 8);
    return a0 == b0 && a1 == b1;
  }
  if (n >= 4 && n < 8) {
    std::uint32_t a0 = 0, b0 = 0, a1 = 0, b1 = 0;
    std::memcpy(&a0, a, 4);
    std::memcpy(&b0, b, 4);
    std::memcpy(&a1, a + n - 4, 4);
    std::memcpy(&b1, b + n - 4, 4);
    return a0 == b0 && a1 == b1;
  }
  return std::memcmp(a, b, n) == 0;
}

// Record text (UTF-8; bytes that are not get through as U+FFFD) as a new str.
PyRef text_to_python(const std::string& s) RW_REQUIRES(the_gil);

// A new reference, or null with a Python error set.
PyRef to_python(const Value& v) RW_REQUIRES(the_gil);

// A str's text. Lone surrogates cannot be UTF-8; they come back as \udXXX escapes.
std::string utf8_of(PyObject* str) RW_REQUIRES(the_gil);

// A type's name, "unknown" when it has none.
std::string type_name(PyObject* type) RW_REQUIRES(the_gil);

// str(obj); it runs the object's own code, which may fail: then
// "<unprintable T object>".
std::string str_of(PyObject* o) RW_REQUIRES(the_gil);

// Levels a value taken back from the interpreter may have, the record itself the first.
// The state store keeps the record one level down in a state record, which must still
// read back within the bound every reader of stored data applies.
inline constexpr std::size_t kMaxRecordDepth = kMaxNestingDepth - 1;

// A scriptlet left a container nested deeper than kMaxRecordDepth. Converting it would
// recurse once per level (a scriptlet builds a list a million deep in a line), and every
// later copy or encoding of the record would too.
class NestingError : public ScriptletError {
 public:
  NestingError() : ScriptletError(nesting_limit_message(kMaxRecordDepth)) {}
};

// Converts interpreter objects back into record values: str, int, float, bool, None,
// list and dict as themselves (dict order kept), a tuple as a list, a dict key that is
// not str as str(key), an int past 64 bits and any other object, or a container found
// inside itself, as str(obj). Throws NestingError for a container past kMaxRecordDepth,
// counting `outer` as the first level; stops at that level, so the C++ stack stays
// bounded.
class FromPython {
 public:
  // `outer`: a container whose members are being converted by the caller.
  explicit FromPython(PyObject* outer = nullptr) {
    if (outer != nullptr) path_[depth_++] = outer;
  }

  Value convert(PyObject* o) RW_REQUIRES(the_gil);

 private:
  static Value integer(PyObject* o) RW_REQUIRES(the_gil);
  Value mapping(PyObject* dict) RW_REQUIRES(the_gil);
  Value sequence(PyObject* seq) RW_REQUIRES(the_gil);

  // The containers being converted, outermost first; on the stack, as a record is
  // converted back on every hit.
  PyObject* path_[kMaxRecordDepth + 1];
  std::size_t depth_ = 0;
};

inline Value from_python(PyObject* o) RW_REQUIRES(the_gil) { return FromPython().convert(o); }

// Record field names as interned str objects, the same object on every hit: no new
// text per field and hit, and the scriptlet's record['rc'] finds the key by identity.
// Records of one rule list their fields in the same order hit after hit, so the field
// last seen at the same position is tried before the map.
class KeyCache {
 public:
  // A new reference, or null with a Python error set.
  PyRef get(const std::string& name, std::size_t position) RW_REQUIRES(the_gil);

 private:
  static constexpr std::size_t kMaxCachedKeys = 4096;
  static constexpr std::size_t kRememberedPositions = 64;

  PyRef lookup(const std::string& name) RW_REQUIRES(the_gil);

  std::unordered_map<std::string, PyRef> keys_;
  std::vector<std::pair<std::string, PyObject*>> recent_;  // borrowed from keys_
};

// Many text fields of a rule's hits repeat from hit to hit (host, object, rule name,
// program, severity), a handful of values taking turns. Remembering the str objects last
// made for each position saves making (and later freeing) an equal one; str objects are
// immutable, so records may share them.
class TextMemo {
 public:
  // A new reference, or null with a Python error set.
  PyRef get(const std::string& text, std::size_t position) RW_REQUIRES(the_gil);

 private:
  static constexpr std::size_t kPositions = 64;
  static constexpr std::size_t kMaxLength = 64;
  static constexpr std::size_t kWays = 8;  // texts remembered per position
  static constexpr std::size_t kRememberOneIn = 4;

  // Each text has one place among a position's kWays, so finding it is one comparison.
  static std::size_t slot_of(const std::string& text);

  struct Recent {
    std::array<std::pair<std::string, PyRef>, kWays> texts;
    // Misses in a row: a position whose texts never repeat (times, messages) remembers
    // only one text in kRememberOneIn: copying each costs more than the rare repeat
    // saves, and one in a few still finds a position that starts repeating.
    std::size_t misses = 0;
    std::size_t skipped = 0;
  };
  std::vector<Recent> recent_;
};

// The record's top-level entries as handed to the interpreter. Writing back, an entry
// whose key and value are still these very objects, the value immutable, is unchanged
// and keeps its record value; only what the scriptlets touched is converted again.
struct OriginalEntry {
  PyRef key;
  PyRef value;
  bool immutable;
};

// Dicts holding a record's keys in order, each set to None. Records of one rule share
// their keys, and copying such a dict (one copy of its table) and then setting its
// values costs far less than growing a new dict key by key. A few shapes are kept for
// the rules that run at the same time; keys are compared by identity, as KeyCache gives
// the same str object for the same name.
//
// A hit's record dict that nothing else holds once its scriptlets are done, its keys still
// those of its shape in order, is kept as the shape's spare and handed to the next hit of
// the shape: the caller sets every value again, so the hit cannot tell it from a copy,
// and no dict is made or freed per hit.
class ShapeCache {
 public:
  static constexpr std::size_t kShapes = 16;

  // Which shape a hit's keys are, as last found: a slot and the slot's generation, so that
  // a slot given to another shape meanwhile is noticed and the keys compared again.
  struct Ticket {
    std::size_t slot = kShapes;  // none
    std::uint64_t generation = 0;
  };

  // A dict with the keys of `keys` in order: a new one with values None, or the shape's
  // spare holding the last hit's values, which the caller must all set. Null with a
  // Python error.
  // `held` comes back with the values the dict holds, in order, when it is the spare, else
  // empty; `spare` says which. The spare is still out of the collector's lists: the
  // caller tracks it once its values are set.
  // `ticket` names the shape when the caller knows it, and comes back naming it.
  PyRef dict_with(const std::vector<OriginalEntry>& keys, std::vector<PyObject*>& held,
                  Ticket& ticket, bool& spare) RW_REQUIRES(the_gil);

  // The keys of the shape used last when `members` are named as its keys, in order: a
  // rule's hits come in runs of one shape, and comparing names costs less than looking
  // each key up. Null otherwise; `ticket` names the shape when not.
  const std::vector<PyRef>* last_keys(const Value::object_t& members, Ticket& ticket) const;

  // Keeps `dict` as the spare of the shape of `keys` when only the caller holds it and it
  // holds exactly those keys in that order (the caller has checked the order), `held`
  // being its values in order (swapped with the vector kept before).
  void give_back(PyRef dict, const std::vector<OriginalEntry>& keys, std::vector<PyObject*>& held,
                 const Ticket& ticket) RW_REQUIRES(the_gil);

 private:
  struct Shape {
    std::vector<PyRef> keys;
    std::vector<std::string> names;  // the keys' texts
    PyRef dict;
    PyRef spare;                          // a former record dict, or null
    std::vector<PyObject*> spare_values;  // what it holds, borrowed from it
    std::uint64_t generation = 0;         // shapes this slot has held
  };

  // The shape `ticket` names, when its slot still holds it; else the one `keys` are.
  Shape* by_ticket(const Ticket& ticket, const std::vector<OriginalEntry>& keys);

  Shape* find(const std::vector<OriginalEntry>& keys);
  static bool make(Shape& shape, const std::vector<OriginalEntry>& keys) RW_REQUIRES(the_gil);

  Shape shapes_[kShapes];
  std::size_t next_ = 0;
  std::size_t last_ = 0;  // the shape found last
};

}  // namespace rookwatchd::scripting
