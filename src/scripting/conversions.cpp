/*
 * Converts record values to Python objects and back, and keeps caches that make repeated
 * conversions cheap. to_python and FromPython::convert recurse through arrays and objects; the way
 * back falls back to str() text for what a Value cannot hold. KeyCache hands out interned key
 * strings, so ShapeCache can recognise a record's key list by comparing pointers and supply a dict
 * with those keys already in place. TextMemo does the same for short repeated texts, by position.
 * Callers must hold the interpreter, and a null PyRef means a Python exception is pending.
 */
#include "scripting/conversions.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace rookwatchd::scripting {

namespace {

// ORs the bytes together and tests the high bits once at the end, with no early exit. An 11-byte
// text takes one 8-byte word and three single bytes, which land in the lowest byte of `bits`, also
// covered by the mask.
bool is_ascii(const std::string& s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t bits = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p + i, 8);
    bits |= word;
  }
  for (; i < n; ++i) bits |= static_cast<unsigned char>(p[i]);
  return (bits & 0x8080808080808080ULL) == 0;
}

}  // namespace

PyRef text_to_python(const std::string& s) {
  // Most record text is ASCII, which is its own str's storage: copied in, it skips the
  // decoder's general path. Empty and one-letter texts are the interpreter's shared
  // objects, so they take the decoder's way, which hands those out.
  if (s.size() > 1 && is_ascii(s)) {
    // 127 as the largest character gives one byte per character. Writing into a str is allowed
    // only while nobody else has seen it, so the copy is done before it is returned.
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
    if (text == nullptr) return {};
    std::memcpy(PyUnicode_1BYTE_DATA(text), s.data(), s.size());
    return PyRef(text);
  }
  // Record text is UTF-8; should a stored byte string not be, it still gets through.
  return PyRef(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

PyRef to_python(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return text_to_python(v.get_ref<const std::string&>());
    case Value::value_t::number_integer: return PyRef(PyLong_FromLongLong(v.get<std::int64_t>()));
    case Value::value_t::number_unsigned:
      return PyRef(PyLong_FromUnsignedLongLong(v.get<std::uint64_t>()));
    case Value::value_t::number_float: return PyRef(PyFloat_FromDouble(v.get<double>()));
    case Value::value_t::boolean: return PyRef(PyBool_FromLong(v.get<bool>() ? 1 : 0));
    case Value::value_t::array: {
      // The slots start out null, so a list dropped halfway by an early return is still valid to
      // release.
      PyRef list(PyList_New(static_cast<Py_ssize_t>(v.size())));
      if (!list) return {};
      Py_ssize_t i = 0;
      for (const Value& element : v) {
        PyRef item = to_python(element);
        if (!item) return {};
        PyList_SetItem(list.get(), i++, item.release());  // steals
      }
      return list;
    }
    case Value::value_t::object: {
      PyRef dict(PyDict_New());
      if (!dict) return {};
      for (const auto& [name, element] : v.get_ref<const Value::object_t&>()) {
        PyRef key = text_to_python(name);
        PyRef item = to_python(element);
        // Unlike PyList_SetItem, PyDict_SetItem takes references of its own, so key and item are
        // still released here.
        if (!key || !item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return {};
      }
      return dict;
    }
    case Value::value_t::binary: {
      const auto& bytes = v.get_binary();
      return PyRef(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<Py_ssize_t>(bytes.size())));
    }
    case Value::value_t::null:
    case Value::value_t::discarded: break;
  }
  return PyRef::borrow(Py_None);
}

std::string utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(str, &size); data != nullptr) {
    return std::string(data, static_cast<std::size_t>(size));
  }
  PyErr_Clear();
  PyRef bytes(PyUnicode_AsEncodedString(str, "utf-8", "backslashreplace"));
  if (!bytes) {
    PyErr_Clear();
    return {};
  }
  return std::string(PyBytes_AsString(bytes.get()),
                     static_cast<std::size_t>(PyBytes_Size(bytes.get())));
}

std::string type_name(PyObject* type) {
  if (type == nullptr || PyType_Check(type) == 0) return "unknown";
  PyRef name(PyType_GetName(reinterpret_cast<PyTypeObject*>(type)));
  if (!name) {
    PyErr_Clear();
    return "unknown";
  }
  return utf8_of(name.get());
}

// str() can run a scriptlet's own __str__, which may raise. The exception is dropped and a
// placeholder such as "<unprintable Foo object>" is returned instead.
std::string str_of(PyObject* o) {
  PyRef text(PyObject_Str(o));
  if (text) return utf8_of(text.get());
  PyErr_Clear();
  return "<unprintable " + type_name(reinterpret_cast<PyObject*>(Py_TYPE(o))) + " object>";
}

Value FromPython::convert(PyObject* o) {
  if (o == Py_None) return nullptr;
  // Must come before the integer test: bool is a subclass of int, and True would otherwise become
  // 1.
  if (PyBool_Check(o)) return PyObject_IsTrue(o) == 1;
  if (PyLong_Check(o)) return integer(o);
  if (PyFloat_Check(o)) return PyFloat_AsDouble(o);
  if (PyUnicode_Check(o)) return utf8_of(o);
  const bool is_dict = PyDict_Check(o) != 0;
  if (!is_dict && PyList_Check(o) == 0 && PyTuple_Check(o) == 0) return str_of(o);
  // path_ holds only the containers being converted right now, so a container inside itself ends
  // as text instead of recursing, while one list appearing twice side by side is converted twice.
  if (std::find(path_, path_ + depth_, o) != path_ + depth_) return str_of(o);
  if (depth_ >= kMaxRecordDepth) throw NestingError();
  path_[depth_++] = o;
  Value out = is_dict ? mapping(o) : sequence(o);
  --depth_;
  return out;
}

// Tries signed 64 bits, then unsigned, then decimal text: 9223372036854775808 (2^63) becomes
// unsigned, while 2^64 and anything below -2^63 become strings.
Value FromPython::integer(PyObject* o) {
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
  // -1 is both a valid result and the error mark; only a pending exception tells them apart.
  if (overflow == 0 && !(n == -1 && PyErr_Occurred() != nullptr)) {
    return static_cast<std::int64_t>(n);
  }
  PyErr_Clear();
  if (overflow > 0) {
    const unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (PyErr_Occurred() == nullptr) return static_cast<std::uint64_t>(u);
    PyErr_Clear();
  }
  return str_of(o);
}

Value FromPython::mapping(PyObject* dict) {
  Value out = Value::object();
  auto& members = out.get_ref<Value::object_t&>();
  bool unique = true;  // str keys of one dict cannot repeat; str(key) of others can
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(dict, &pos, &k, &v) != 0) {
    // str() of a key or value may run code that changes the dict: hold both.
    PyRef key = PyRef::borrow(k);
    PyRef value = PyRef::borrow(v);
    const bool text_key = PyUnicode_Check(k) != 0;
    std::string name = text_key ? utf8_of(k) : str_of(k);
    Value converted = convert(value.get());
    // Once a non-str key was met, the rest go through the searching operator[]: {1: "a", "1": "b"}
    // gives one member "1" holding "b". Until then members are appended without a search.
    unique = unique && text_key;
    if (unique) {
      members.Container::emplace_back(std::move(name), std::move(converted));
    } else {
      members[name] = std::move(converted);
    }
  }
  return out;
}

Value FromPython::sequence(PyObject* seq) {
  Value out = Value::array();
  const bool is_list = PyList_Check(seq) != 0;
  // The size is read again at each turn, because converting an item can run code that shortens the
  // list.
  for (Py_ssize_t i = 0; i < (is_list ? PyList_Size(seq) : PyTuple_Size(seq)); ++i) {
    PyRef item = PyRef::borrow(is_list ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i));
    out.push_back(convert(item.get()));
  }
  return out;
}

PyRef KeyCache::get(const std::string& name, std::size_t position) {
  const bool remembered = position < kRememberedPositions;
  if (remembered && position < recent_.size() && recent_[position].first == name) {
    return PyRef::borrow(recent_[position].second);
  }
  PyRef key = lookup(name);
  if (key && remembered) {
    if (position >= recent_.size()) recent_.resize(position + 1);
    // A bare pointer, kept alive by the reference in keys_; it must not outlive that entry.
    recent_[position] = {name, key.get()};
  }
  return key;
}

PyRef KeyCache::lookup(const std::string& name) {
  if (const auto it = keys_.find(name); it != keys_.end()) return PyRef::borrow(it->second.get());
  PyObject* key = text_to_python(name).release();
  if (key == nullptr) return {};
  // May swap `key` for an equal string interned earlier. Equal names thus give one object, which
  // ShapeCache::find relies on.
  PyUnicode_InternInPlace(&key);
  if (keys_.size() >= kMaxCachedKeys) {
    keys_.clear();
    recent_.clear();  // it borrows from keys_
  }
  keys_.try_emplace(name, PyRef::borrow(key));
  return PyRef(key);
}

PyRef TextMemo::get(const std::string& text, std::size_t position) {
  if (position >= kPositions || text.size() > kMaxLength) return text_to_python(text);
  if (position >= recent_.size()) recent_.resize(position + 1);
  Recent& recent = recent_[position];
  auto& [remembered, object] = recent.texts[slot_of(text)];
  // The test of `object` keeps an empty text from matching a slot that was never filled.
  if (object && remembered.size() == text.size() &&
      same_bytes(remembered.data(), text.data(), text.size())) {
    recent.misses = 0;
    return PyRef::borrow(object.get());
  }
  // After a hit, the first kWays misses each replace their slot. Further misses are remembered
  // only one time in kRememberOneIn, so a position whose values hardly repeat does not pay for a
  // copy each time.
  if (recent.misses < kWays) {
    ++recent.misses;
  } else if (++recent.skipped % kRememberOneIn != 0) {
    return text_to_python(text);
  }
  PyRef made = text_to_python(text);
  if (!made) return {};
  remembered = text;
  object = PyRef::borrow(made.get());
  return made;
}

// "db01" sums to 20 + 100 + 48 * 7 + 49 * 3 = 603 and "db02" to 606, before the modulo.
std::size_t TextMemo::slot_of(const std::string& text) {
  const std::size_t n = text.size();
  if (n == 0) return 0;
  // Values taking turns at a position mostly differ in their length or at an end
  // (db01..db05, err/crit/warning).
  const auto first = static_cast<unsigned char>(text[0]);
  const auto middle = static_cast<unsigned char>(text[n / 2]);
  const auto last = static_cast<unsigned char>(text[n - 1]);
  return (n * 5 + first + std::size_t{middle} * 7 + std::size_t{last} * 3) % kWays;
}

// An unchanged generation proves the slot still holds the ticket's shape, so `keys` is not
// compared then and must be the list the ticket was issued for. A stale ticket falls back to the
// search.
ShapeCache::Shape* ShapeCache::by_ticket(const Ticket& ticket,
                                         const std::vector<OriginalEntry>& keys) {
  if (ticket.slot < kShapes && shapes_[ticket.slot].generation == ticket.generation &&
      shapes_[ticket.slot].dict) {
    return &shapes_[ticket.slot];
  }
  return find(keys);
}

// Hands out the shape's spare dict, with `held` receiving the values remembered for it, or else a
// copy of the template whose values are all None; `spare` tells which. A spare leaves the shape
// when handed out, so two users never share it.
PyRef ShapeCache::dict_with(const std::vector<OriginalEntry>& keys, std::vector<PyObject*>& held,
                            Ticket& ticket, bool& spare) {
  held.clear();
  Shape* shape = by_ticket(ticket, keys);
  if (shape == nullptr) {
    shape = &shapes_[next_];
    next_ = (next_ + 1) % kShapes;
    if (!make(*shape, keys)) return {};
  }
  // Taken after make, which raises the generation.
  ticket = {static_cast<std::size_t>(shape - shapes_), shape->generation};
  spare = static_cast<bool>(shape->spare);
  if (spare) {
    held.swap(shape->spare_values);
    return std::move(shape->spare);
  }
  // Held while copying: the copy may start a collection that lets another thread in.
  const PyRef source = PyRef::borrow(shape->dict.get());
  return PyRef(PyDict_Copy(source.get()));
}

void ShapeCache::give_back(PyRef dict, const std::vector<OriginalEntry>& keys,
                           std::vector<PyObject*>& held, const Ticket& ticket) {
  // A dict that something else still references, or whose size changed, is not reused; it is
  // simply released.
  if (!dict || Py_REFCNT(dict.get()) != 1 || !PyDict_CheckExact(dict.get()) ||
      PyDict_Size(dict.get()) != static_cast<Py_ssize_t>(keys.size()) ||
      held.size() != keys.size()) {
    return;
  }
  if (Shape* shape = by_ticket(ticket, keys); shape != nullptr && !shape->spare) {
    // Out of the collector's lists, no scriptlet can find the spare and change it under
    // the values remembered here.
    if (PyObject_GC_IsTracked(dict.get()) != 0) PyObject_GC_UnTrack(dict.get());
    shape->spare = std::move(dict);
    shape->spare_values.swap(held);
  }
}

// Compares key objects by identity and in order, so the same names in another order are another
// shape. Unused slots have no dict, which keeps them from matching a record without keys.
ShapeCache::Shape* ShapeCache::find(const std::vector<OriginalEntry>& keys) {
  const auto matches = [&keys](const Shape& shape) {
    return shape.dict && std::equal(keys.begin(), keys.end(), shape.keys.begin(), shape.keys.end(),
                                    [](const OriginalEntry& a, const PyRef& b) {
                                      return a.key.get() == b.get();
                                    });
  };
  // A rule's hits come in runs: the shape found last is most likely found again.
  if (matches(shapes_[last_])) return &shapes_[last_];
  for (std::size_t i = 0; i < kShapes; ++i) {
    if (matches(shapes_[i])) {
      last_ = i;
      return &shapes_[i];
    }
  }
  return nullptr;
}

// Matches by name text, so a caller can get the key objects without looking up each one. Only the
// shape `find` settled on last is tried; a shape just made is not yet that one. The returned
// pointer holds until the slot is remade.
const std::vector<PyRef>* ShapeCache::last_keys(const Value::object_t& members,
                                                Ticket& ticket) const {
  const Shape& shape = shapes_[last_];
  if (!shape.dict || shape.names.size() != members.size()) return nullptr;
  auto name = shape.names.begin();
  for (const auto& member : members) {
    const std::string& expected = *name++;
    if (member.first.size() != expected.size() ||
        !same_bytes(member.first.data(), expected.data(), expected.size())) {
      return nullptr;
    }
  }
  ticket = {last_, shape.generation};
  return &shape.keys;
}

// Builds everything aside and touches the slot only once nothing can fail in Python, so a failure
// leaves the former shape usable.
bool ShapeCache::make(Shape& shape, const std::vector<OriginalEntry>& keys) {
  PyRef dict(PyDict_New());
  if (!dict) return false;
  std::vector<PyRef> held;
  std::vector<std::string> names;
  held.reserve(keys.size());
  names.reserve(keys.size());
  for (const OriginalEntry& entry : keys) {
    if (PyDict_SetItem(dict.get(), entry.key.get(), Py_None) < 0) return false;
    held.push_back(PyRef::borrow(entry.key.get()));
    names.push_back(utf8_of(entry.key.get()));
  }
  shape.keys = std::move(held);
  shape.names = std::move(names);
  // The slot's former shape may have kept a dict: its keys are not these.
  shape.spare_values.clear();
  shape.spare.reset();
  // Invalidates the tickets issued for the slot's former shape.
  ++shape.generation;
  shape.dict = std::move(dict);
  return true;
}

}  // namespace rookwatchd::scripting
