#define PY_SSIZE_T_CLEAN
#include "rookwatchd/scriptlets.h"

#include <Python.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/limited_decode.h"
#include "rules/format_template.h"
#include "rules/rule.h"
#include "rookwatchd/track_state.h"

namespace rookwatchd {
namespace {

// Past this many distinct sources the cache starts over, so that a daemon whose rules
// are edited for years does not keep every version ever compiled.
constexpr std::size_t kMaxCachedScriptlets = 1024;

// An owned PyObject reference. Created and destroyed only with the GIL held.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* owned) : p_(owned) {}
  static PyRef borrow(PyObject* p) {
    Py_XINCREF(p);
    return PyRef(p);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  ~PyRef() { reset(); }

  void reset(PyObject* owned = nullptr) {
    PyObject* old = std::exchange(p_, owned);
    Py_XDECREF(old);
  }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// The interpreter failed where only running out of memory can make it fail.
[[noreturn]] void throw_python_failure(const char* what) {
  PyErr_Clear();
  throw ScriptletError(std::string("scriptlet interpreter failure: ") + what);
}

// PyGILState_Release throws a thread's Python thread state away whenever its count
// falls to zero, and the next run would pay for a new one and its frame stack. So each
// thread that runs scriptlets keeps one for its life, given back when the thread ends.
class ThreadStateKeeper {
 public:
  ThreadStateKeeper() = default;
  ThreadStateKeeper(const ThreadStateKeeper&) = delete;
  ThreadStateKeeper& operator=(const ThreadStateKeeper&) = delete;

  void keep() {
    if (kept_) return;
    kept_ = true;
    // The thread that started the interpreter holds its first thread state for good.
    if (PyGILState_GetThisThreadState() != nullptr) return;
    PyGILState_Ensure();
    tstate_ = PyEval_SaveThread();
  }

  ~ThreadStateKeeper() {
    if (tstate_ == nullptr || Py_IsInitialized() == 0) return;
    PyEval_RestoreThread(tstate_);
    // The count drops to zero: the thread state is cleared, deleted and the GIL freed.
    PyGILState_Release(PyGILState_UNLOCKED);
  }

 private:
  bool kept_ = false;
  PyThreadState* tstate_ = nullptr;
};

thread_local ThreadStateKeeper thread_state_keeper;

// Every signal's disposition at construction; restore_changed() puts back those that
// changed since.
class SignalDispositions {
 public:
  SignalDispositions() {
    for (int sig = 1; sig < kSignals; ++sig)
      known_[sig] = ::sigaction(sig, nullptr, &saved_[sig]) == 0;
  }
  void restore_changed() const {
    for (int sig = 1; sig < kSignals; ++sig) {
      struct sigaction now {};
      if (!known_[sig] || ::sigaction(sig, nullptr, &now) != 0) continue;
      if (now.sa_handler != saved_[sig].sa_handler || now.sa_flags != saved_[sig].sa_flags) {
        ::sigaction(sig, &saved_[sig], nullptr);
      }
    }
  }

 private:
  static constexpr int kSignals = 32;  // the standard signals; real-time ones are not Python's
  struct sigaction saved_[kSignals] = {};
  bool known_[kSignals] = {};
};

// Holds the GIL for its lifetime, starting the interpreter first when nobody did.
class Gil {
 public:
  Gil() {
    init_scriptlet_interpreter();
    thread_state_keeper.keep();
    state_ = PyGILState_Ensure();
  }
  ~Gil() { PyGILState_Release(state_); }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

// Lets other threads into the interpreter while this one waits on something else.
class GilReleased {
 public:
  GilReleased() : save_(PyEval_SaveThread()) {}
  ~GilReleased() { PyEval_RestoreThread(save_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* save_;
};

// ---------------------------------------------------------------------------------
// Record values into the interpreter

PyRef text_to_python(const std::string& s) {
  // Record text is UTF-8; should a stored byte string not be, it still gets through.
  return PyRef(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// A new reference, or null with a Python error set.
PyRef to_python(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return text_to_python(v.get_ref<const std::string&>());
    case Value::value_t::number_integer: return PyRef(PyLong_FromLongLong(v.get<std::int64_t>()));
    case Value::value_t::number_unsigned:
      return PyRef(PyLong_FromUnsignedLongLong(v.get<std::uint64_t>()));
    case Value::value_t::number_float: return PyRef(PyFloat_FromDouble(v.get<double>()));
    case Value::value_t::boolean: return PyRef(PyBool_FromLong(v.get<bool>() ? 1 : 0));
    case Value::value_t::array: {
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

// ---------------------------------------------------------------------------------
// Interpreter objects back into record values

// A str's text. Lone surrogates cannot be UTF-8; they come back as \udXXX escapes.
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

// str(obj); it runs the object's own code, which may fail.
std::string str_of(PyObject* o) {
  PyRef text(PyObject_Str(o));
  if (text) return utf8_of(text.get());
  PyErr_Clear();
  return "<unprintable " + type_name(reinterpret_cast<PyObject*>(Py_TYPE(o))) + " object>";
}

// Levels a value taken back from the interpreter may have, the record itself the first.
// The state store keeps the record one level down in a state record, which must still
// read back within the bound every reader of stored data applies.
constexpr std::size_t kMaxRecordDepth = kMaxNestingDepth - 1;

// A scriptlet left a container nested deeper than kMaxRecordDepth. Converting it would
// recurse once per level (a scriptlet builds a list a million deep in a line), and every
// later copy or encoding of the record would too.
class NestingError : public ScriptletError {
 public:
  NestingError() : ScriptletError(nesting_limit_message(kMaxRecordDepth)) {}
};

// Throws NestingError for a container past kMaxRecordDepth, counting `outer` as the
// first level; stops at that level, so the C++ stack stays bounded.
class FromPython {
 public:
  // `outer`: a container whose members are being converted by the caller.
  explicit FromPython(PyObject* outer = nullptr) {
    if (outer != nullptr) path_.push_back(outer);
  }

  Value convert(PyObject* o) {
    if (o == Py_None) return nullptr;
    if (PyBool_Check(o)) return PyObject_IsTrue(o) == 1;
    if (PyLong_Check(o)) return integer(o);
    if (PyFloat_Check(o)) return PyFloat_AsDouble(o);
    if (PyUnicode_Check(o)) return utf8_of(o);
    const bool is_dict = PyDict_Check(o) != 0;
    if (!is_dict && PyList_Check(o) == 0 && PyTuple_Check(o) == 0) return str_of(o);
    if (std::find(path_.begin(), path_.end(), o) != path_.end()) return str_of(o);
    if (path_.size() >= kMaxRecordDepth) throw NestingError();
    path_.push_back(o);
    Value out = is_dict ? mapping(o) : sequence(o);
    path_.pop_back();
    return out;
  }

 private:
  static Value integer(PyObject* o) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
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

  Value mapping(PyObject* dict) {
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
      unique = unique && text_key;
      if (unique) {
        members.Container::emplace_back(std::move(name), std::move(converted));
      } else {
        members[std::move(name)] = std::move(converted);
      }
    }
    return out;
  }

  Value sequence(PyObject* seq) {
    Value out = Value::array();
    const bool is_list = PyList_Check(seq) != 0;
    for (Py_ssize_t i = 0; i < (is_list ? PyList_Size(seq) : PyTuple_Size(seq)); ++i) {
      PyRef item = PyRef::borrow(is_list ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i));
      out.push_back(convert(item.get()));
    }
    return out;
  }

  std::vector<PyObject*> path_;  // the containers being converted, outermost first
};

Value from_python(PyObject* o) { return FromPython().convert(o); }

// ---------------------------------------------------------------------------------
// record_track_state inside a scriptlet

// What the callable is bound to. Emptied when the hit's scriptlets are done, so that a
// callable a scriptlet kept somewhere cannot reach a tracker or item that is gone.
struct TrackBinding {
  Config* config = nullptr;
  StateTracker* tracker = nullptr;
  const WorkItem* item = nullptr;
  PyObject* record = nullptr;  // the hit's record dict, held by the session
};

// The callable: a small object of its own type, one allocation per hit.
struct TrackStateObject {
  PyObject ob_base;  // what PyObject_HEAD declares
  TrackBinding binding;
};

PyObject* track_state_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  try {
    TrackBinding* binding = &reinterpret_cast<TrackStateObject*>(self)->binding;
    if (binding->record == nullptr) {
      PyErr_SetString(PyExc_RuntimeError,
                      "record_track_state is only valid while its hit's scriptlets run");
      return nullptr;
    }
    static const char* keywords[] = {"record", nullptr};
    PyObject* mapping = nullptr;
    if (PyArg_ParseTupleAndKeywords(args, kwargs, "|O:record_track_state",
                                    const_cast<char**>(keywords), &mapping) == 0) {
      return nullptr;
    }
    if (mapping == nullptr || mapping == Py_None) mapping = binding->record;
    if (PyDict_Check(mapping) == 0) {
      PyErr_Format(PyExc_TypeError, "record_track_state() argument must be a dict, not %s",
                   type_name(reinterpret_cast<PyObject*>(Py_TYPE(mapping))).c_str());
      return nullptr;
    }
    Value record;
    try {
      record = from_python(mapping);
    } catch (const NestingError& e) {
      PyErr_Format(PyExc_ValueError, "record_track_state(): %s", e.what());
      return nullptr;
    }
    try {
      // Store round trips: other workers' scriptlets may run meanwhile.
      GilReleased unlocked;
      record_track_state(*binding->config, *binding->tracker, *binding->item, record);
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
      return nullptr;
    }
    return PyRef::borrow(Py_None).release();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

constexpr const char* kTrackStateDoc =
    "record_track_state([record]): record the state of `record` (default: this hit's "
    "record) for this rule; queues an alert on a first sighting or a change of rc.";

// Scriptlets cannot make instances of their own.
PyTypeObject* make_track_state_type() {
  static PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(track_state_call)},
                                {Py_tp_doc, const_cast<char*>(kTrackStateDoc)},
                                {0, nullptr}};
  static PyType_Spec spec = {"rookwatchd.record_track_state",
                             static_cast<int>(sizeof(TrackStateObject)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

// Objects every run uses, made once while the interpreter starts (no worker can be
// waiting for them then) and kept for the life of the process.
struct Fixtures {
  PyObject* record_key = nullptr;  // the namespace's names, interned
  PyObject* track_key = nullptr;
  PyObject* flag_key = nullptr;
  // What every namespace starts from: the built-ins, and the three names in their order
  // (set per run). Copying it costs less than filling a new dict.
  PyObject* namespace_template = nullptr;
  PyTypeObject* track_state_type = nullptr;
};

const Fixtures* fixtures = nullptr;  // set once by init_scriptlet_interpreter

// With the GIL held.
void make_fixtures() {
  auto* f = new Fixtures;
  f->record_key = PyUnicode_InternFromString("record");
  f->track_key = PyUnicode_InternFromString("record_track_state");
  f->flag_key = PyUnicode_InternFromString("skip_state_tracking");
  f->namespace_template = PyDict_New();
  f->track_state_type = make_track_state_type();
  if (f->record_key == nullptr || f->track_key == nullptr || f->flag_key == nullptr ||
      f->namespace_template == nullptr || f->track_state_type == nullptr ||
      PyDict_SetItemString(f->namespace_template, "__builtins__", PyEval_GetBuiltins()) < 0 ||
      PyDict_SetItem(f->namespace_template, f->record_key, Py_None) < 0 ||
      PyDict_SetItem(f->namespace_template, f->track_key, Py_None) < 0 ||
      PyDict_SetItem(f->namespace_template, f->flag_key, Py_None) < 0) {
    delete f;  // the few objects made stay with the interpreter
    throw_python_failure("starting the interpreter");
  }
  fixtures = f;
}

// Names of rules and items in warnings; a missing one reads as the interpreter's None.
std::string display_name(const Value& object) {
  if (!object.is_object() || !object.contains("name")) return "None";
  const Value& name = object.at("name");
  if (name.is_string()) return name.get_ref<const std::string&>();
  return render_default(name);
}

// ---------------------------------------------------------------------------------
// Compiled code, by source text

class CodeCache {
 public:
  // A reference to the code of `source`, compiled on first use as the builtin
  // compile(source, "<string>", "exec") does it, so errors read as for a plain exec of
  // the text (the log line's prefix names the scriptlet); null with the Python error set
  // when it does not compile. Failures are not cached: each hit reports its own.
  PyRef get(const std::string& source) {
    if (const auto it = codes_.find(source); it != codes_.end()) {
      return PyRef::borrow(it->second.get());
    }
    PyRef code = compile(source);
    if (!code) return {};
    if (codes_.size() >= kMaxCachedScriptlets) codes_.clear();
    // compile() may have let another thread in that cached the same text: keep either.
    codes_.try_emplace(source, PyRef::borrow(code.get()));
    return code;
  }

 private:
  static PyRef compile(const std::string& source) {
    PyObject* builtin_compile = PyDict_GetItemString(PyEval_GetBuiltins(), "compile");
    if (builtin_compile == nullptr) throw_python_failure("no builtin compile");
    PyRef text = text_to_python(source);
    PyRef filename = text_to_python("<string>");
    if (!text || !filename) return {};
    return PyRef(PyObject_CallFunction(builtin_compile, "OOs", text.get(), filename.get(), "exec"));
  }

  std::unordered_map<std::string, PyRef> codes_;
};

// Only touched with the GIL held. Never destroyed: at exit nobody holds the GIL.
CodeCache& code_cache() {
  static auto* const cache = new CodeCache;
  return *cache;
}

// ---------------------------------------------------------------------------------
// Making a hit's record dict cheaply

// Record field names as interned str objects, the same object on every hit: no new
// text per field and hit, and the scriptlet's record['rc'] finds the key by identity.
// Records of one rule list their fields in the same order hit after hit, so the field
// last seen at the same position is tried before the map.
class KeyCache {
 public:
  // A new reference, or null with a Python error set.
  PyRef get(const std::string& name, std::size_t position) {
    const bool remembered = position < kRememberedPositions;
    if (remembered && position < recent_.size() && recent_[position].first == name) {
      return PyRef::borrow(recent_[position].second);
    }
    PyRef key = lookup(name);
    if (key && remembered) {
      if (position >= recent_.size()) recent_.resize(position + 1);
      recent_[position] = {name, key.get()};
    }
    return key;
  }

 private:
  static constexpr std::size_t kMaxCachedKeys = 4096;
  static constexpr std::size_t kRememberedPositions = 64;

  PyRef lookup(const std::string& name) {
    if (const auto it = keys_.find(name); it != keys_.end()) return PyRef::borrow(it->second.get());
    PyObject* key = text_to_python(name).release();
    if (key == nullptr) return {};
    PyUnicode_InternInPlace(&key);
    if (keys_.size() >= kMaxCachedKeys) {
      keys_.clear();
      recent_.clear();  // it borrows from keys_
    }
    keys_.try_emplace(name, PyRef::borrow(key));
    return PyRef(key);
  }

  std::unordered_map<std::string, PyRef> keys_;
  std::vector<std::pair<std::string, PyObject*>> recent_;  // borrowed from keys_
};

// Only touched with the GIL held; never destroyed, like the code cache.
KeyCache& key_cache() {
  static auto* const cache = new KeyCache;
  return *cache;
}

// Many text fields of a rule's hits repeat from hit to hit (host, object, rule name,
// program). Remembering the str object last made for each position saves making (and
// later freeing) an equal one; str objects are immutable, so records may share them.
class TextMemo {
 public:
  // A new reference, or null with a Python error set.
  PyRef get(const std::string& text, std::size_t position) {
    if (position >= kPositions || text.size() > kMaxLength) return text_to_python(text);
    if (position >= recent_.size()) recent_.resize(position + 1);
    auto& [remembered, object] = recent_[position];
    if (!object || remembered != text) {
      PyRef made = text_to_python(text);
      if (!made) return {};
      remembered = text;
      object = std::move(made);
    }
    return PyRef::borrow(object.get());
  }

 private:
  static constexpr std::size_t kPositions = 64;
  static constexpr std::size_t kMaxLength = 64;
  std::vector<std::pair<std::string, PyRef>> recent_;
};

TextMemo& text_memo() {
  static auto* const memo = new TextMemo;
  return *memo;
}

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
class ShapeCache {
 public:
  // A new dict with the keys of `keys` in order, values None; null with a Python error.
  PyRef dict_with(const std::vector<OriginalEntry>& keys) {
    Shape* shape = find(keys);
    if (shape == nullptr) {
      shape = &shapes_[next_];
      next_ = (next_ + 1) % kShapes;
      if (!make(*shape, keys)) return {};
    }
    // Held while copying: the copy may start a collection that lets another thread in.
    const PyRef source = PyRef::borrow(shape->dict.get());
    return PyRef(PyDict_Copy(source.get()));
  }

 private:
  static constexpr std::size_t kShapes = 16;

  struct Shape {
    std::vector<PyRef> keys;
    PyRef dict;
  };

  Shape* find(const std::vector<OriginalEntry>& keys) {
    for (Shape& shape : shapes_) {
      if (shape.dict && std::equal(keys.begin(), keys.end(), shape.keys.begin(), shape.keys.end(),
                                   [](const OriginalEntry& a, const PyRef& b) {
                                     return a.key.get() == b.get();
                                   })) {
        return &shape;
      }
    }
    return nullptr;
  }

  static bool make(Shape& shape, const std::vector<OriginalEntry>& keys) {
    PyRef dict(PyDict_New());
    if (!dict) return false;
    std::vector<PyRef> held;
    held.reserve(keys.size());
    for (const OriginalEntry& entry : keys) {
      if (PyDict_SetItem(dict.get(), entry.key.get(), Py_None) < 0) return false;
      held.push_back(PyRef::borrow(entry.key.get()));
    }
    shape.keys = std::move(held);
    shape.dict = std::move(dict);
    return true;
  }

  Shape shapes_[kShapes];
  std::size_t next_ = 0;
};

ShapeCache& shape_cache() {
  static auto* const cache = new ShapeCache;
  return *cache;
}

// The scriptlets of one hit: the GIL, the record dict they share, the flag and the
// bound record_track_state, from the first enabled item to the end of the list.
class HitSession {
 public:
  HitSession(Config& config, StateTracker& tracker, const WorkItem& item, const Value& record,
             const Value& flag)
      : config_(config), rule_(item.config), flag_(to_python(flag)) {
    record_ = record.is_object() ? record_to_python(record) : to_python(record);
    if (!record_ || !flag_) throw_python_failure("converting the record");
    PyTypeObject* type = fixtures->track_state_type;
    track_.reset(type->tp_alloc(type, 0));
    if (!track_) throw_python_failure("binding record_track_state");
    binding_ = &reinterpret_cast<TrackStateObject*>(track_.get())->binding;
    *binding_ = TrackBinding{&config, &tracker, &item, record_.get()};
  }

  ~HitSession() {
    if (binding_ != nullptr) *binding_ = TrackBinding{};
  }

  HitSession(const HitSession&) = delete;
  HitSession& operator=(const HitSession&) = delete;

  void run(const Value& entry, const std::string& source) {
    PyRef code = code_cache().get(source);
    if (!code) {
      report_failure(entry);
      return;
    }
    // One dict as globals and locals, so functions and classes the scriptlet defines
    // see its top-level names, as they would in a module.
    PyRef ns(PyDict_Copy(fixtures->namespace_template));
    if (!ns || PyDict_SetItem(ns.get(), fixtures->record_key, record_.get()) < 0 ||
        PyDict_SetItem(ns.get(), fixtures->track_key, track_.get()) < 0 ||
        PyDict_SetItem(ns.get(), fixtures->flag_key, flag_.get()) < 0) {
      throw_python_failure("making a namespace");
    }
    PyRef result(PyEval_EvalCode(code.get(), ns.get(), ns.get()));
    if (result) {
      if (PyObject* flag = PyDict_GetItemWithError(ns.get(), fixtures->flag_key); flag != nullptr) {
        flag_ = PyRef::borrow(flag);
      }
      PyErr_Clear();
    } else {
      report_failure(entry);
    }
    // Functions defined by the scriptlet refer back to the namespace; clearing it ends
    // those cycles now rather than at the next collection.
    if (Py_REFCNT(ns.get()) > 1) PyDict_Clear(ns.get());
  }

  void finish(Value& record, Value& flag) {
    try {
      if (!record.is_object() || !write_back_in_place(record)) record = from_python(record_.get());
      flag = from_python(flag_.get());
    } catch (const NestingError& e) {
      throw ScriptletError(display_name(rule_) + ": scriptlets left a value " + e.what());
    }
  }

 private:
  PyRef record_to_python(const Value& record) {
    const auto& members = record.get_ref<const Value::object_t&>();
    originals_.reserve(members.size());
    for (const auto& [name, element] : members) {
      const std::size_t position = originals_.size();
      PyRef key = key_cache().get(name, position);
      PyRef value = element.is_string()
                        ? text_memo().get(element.get_ref<const std::string&>(), position)
                        : to_python(element);
      if (!key || !value) return {};
      originals_.push_back({std::move(key), std::move(value), element.is_primitive()});
    }
    PyRef dict = shape_cache().dict_with(originals_);
    if (!dict) return {};
    for (const OriginalEntry& entry : originals_) {
      if (PyDict_SetItem(dict.get(), entry.key.get(), entry.value.get()) < 0) return {};
    }
    return dict;
  }

  // Brings `record` up to date with the dict when the scriptlets kept its first entries
  // in place (changed, added after them or removed at the end); false when they did
  // something else (removed or re-inserted an earlier key), for a whole conversion.
  bool write_back_in_place(Value& record) {
    auto& members = record.get_ref<Value::object_t&>();
    if (members.size() != originals_.size()) return false;
    FromPython from(record_.get());
    std::size_t i = 0;
    bool unique = true;  // as in FromPython::mapping
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(record_.get(), &pos, &k, &v) != 0) {
      if (i < originals_.size()) {
        const OriginalEntry& original = originals_[i];
        if (k != original.key.get()) return false;
        if (v != original.value.get() || !original.immutable) {
          PyRef value = PyRef::borrow(v);  // str() in convert may change the dict
          (members.begin() + static_cast<std::ptrdiff_t>(i))->second = from.convert(v);
        }
      } else {
        PyRef key = PyRef::borrow(k);
        PyRef value = PyRef::borrow(v);
        const bool text_key = PyUnicode_Check(k) != 0;
        std::string name = text_key ? utf8_of(k) : str_of(k);
        Value converted = from.convert(v);
        unique = unique && text_key;
        if (unique) {
          members.Container::emplace_back(std::move(name), std::move(converted));
        } else {
          members[std::move(name)] = std::move(converted);
        }
      }
      ++i;
    }
    while (members.size() > i) members.Container::pop_back();
    return true;
  }

  // Logs the pending Python error as the warning of its kind and clears it.
  void report_failure(const Value& entry) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef type_ref(type);
    PyRef value_ref(value);
    PyRef traceback_ref(traceback);
    const std::string text = value != nullptr ? str_of(value) : std::string();
    const std::string rule_name = display_name(rule_);
    const std::string item_name = display_name(entry);
    if (type != nullptr && PyErr_GivenExceptionMatches(type, PyExc_SyntaxError) != 0) {
      config_.logger->warn("{}: syntax error in scriptlet {}: {}", rule_name, item_name, text);
    } else if (type != nullptr && PyErr_GivenExceptionMatches(type, PyExc_ValueError) != 0) {
      config_.logger->warn("{}: value error in scriptlet {}: {}", rule_name, item_name, text);
    } else {
      config_.logger->warn("{}: error in scriptlet {}: {}: {}", rule_name, item_name,
                           type_name(type), text);
    }
  }

  Gil gil_;  // first: taken before every reference below and released after them
  Config& config_;
  const Value& rule_;
  // A thread's records reuse one vector; emptied, with the GIL held, when the hit ends.
  struct Originals {
    std::vector<OriginalEntry>& entries = scratch();
    ~Originals() { entries.clear(); }
    static std::vector<OriginalEntry>& scratch() {
      thread_local std::vector<OriginalEntry> entries;
      return entries;
    }
  } originals_lease_;
  std::vector<OriginalEntry>& originals_ = originals_lease_.entries;
  PyRef record_;                     // the dict every scriptlet of the hit gets as `record`
  PyRef flag_;                       // the flag as the last completed scriptlet left it
  PyRef track_;                      // record_track_state bound to this hit
  TrackBinding* binding_ = nullptr;  // inside track_
};

}  // namespace

void init_scriptlet_interpreter() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (Py_IsInitialized() != 0) {
      // The host program embedded the interpreter already.
      const PyGILState_STATE state = PyGILState_Ensure();
      try {
        make_fixtures();
      } catch (...) {
        PyGILState_Release(state);
        throw;
      }
      PyGILState_Release(state);
      return;
    }
    // No Python signal handlers: SIGINT is the scheduler's (sigtimedwait), SIGPIPE stays
    // blocked as the daemon set it. Py_InitializeEx(0) alone is not enough: the first
    // import of _signal (by `import signal`, subprocess, asyncio…) installs a SIGINT
    // handler anyway. So _signal is imported here, once, and every disposition is put
    // back as it was; later imports find the module loaded and touch nothing.
    const SignalDispositions before;
    Py_InitializeEx(0);
    PyRef module(PyImport_ImportModule("_signal"));
    if (!module) PyErr_Clear();
    module.reset();
    before.restore_changed();
    try {
      make_fixtures();
    } catch (...) {
      PyEval_SaveThread();  // a later call finds the interpreter and tries again
      throw;
    }
    PyEval_SaveThread();
  });
}

void check_scriptlets(const Value& rule) {
  const Value& items = rule_field(rule, "scriptlets");
  if (!items.is_array()) throw RuleFieldError("rule field 'scriptlets' must be a list");
  for (const Value& entry : items) {
    if (!switch_on(rule_member(entry, "scriptlets", "enabled"))) continue;
    if (!rule_member(entry, "scriptlets", "scriptlet").is_string()) {
      throw RuleFieldError("rule field 'scriptlets.scriptlet' must be text");
    }
  }
}

void run_scriptlets(Config& config, StateTracker& tracker, const WorkItem& item, Value& record,
                    Value& skip_state_tracking) {
  const Value& items = rule_field(item.config, "scriptlets");
  if (!items.is_array()) throw RuleFieldError("rule field 'scriptlets' must be a list");
  std::optional<HitSession> session;  // the interpreter only once an item is enabled
  for (const Value& entry : items) {
    if (!switch_on(rule_member(entry, "scriptlets", "enabled"))) continue;
    const Value& source = rule_member(entry, "scriptlets", "scriptlet");
    if (!source.is_string()) throw RuleFieldError("rule field 'scriptlets.scriptlet' must be text");
    if (!session) session.emplace(config, tracker, item, record, skip_state_tracking);
    session->run(entry, source.get_ref<const std::string&>());
  }
  if (session) session->finish(record, skip_state_tracking);
}

}  // namespace rookwatchd

// The interpreter is never finalised (worker threads may be inside it until the process
// ends), so what it holds at exit is not a leak. Tells LeakSanitizer so in sanitizer
// builds, where it would otherwise fail every process that ran a scriptlet.
#if defined(__SANITIZE_ADDRESS__)
#define ROOKWATCHD_LSAN_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ROOKWATCHD_LSAN_HOOK 1
#endif
#endif
#ifdef ROOKWATCHD_LSAN_HOOK
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }
// The suppression statistics would otherwise be printed at exit, among the log lines.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
