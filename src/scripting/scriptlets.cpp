#include "scripting/scriptlets.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/py_text.h"
#include "rules/rule.h"
#include "scripting/conversions.h"
#include "scripting/dict_entries.h"
#include "scripting/embedding.h"
#include "scripting/track_binding.h"
#include "scripting/watchdog.h"

// A hit's scriptlets share one record dict and flag and get a fresh namespace each; the
// interpreter's caches (code, keys, texts, shapes) make that cheap enough to run per hit.
// Only changes made to the shared dict count, so writing back converts just the entries
// the scriptlets touched.

namespace rookwatchd::scripting {
namespace {

// Past this many distinct sources the cache starts over, so that a daemon whose rules
// are edited for years does not keep every version ever compiled.
constexpr std::size_t kMaxCachedScriptlets = 1024;

// The code of `source` as the builtin compile(source, "<string>", "exec") makes it; null
// with the Python error set when it does not compile.
PyRef compile_source(const std::string& source) RW_REQUIRES(the_gil) {
  PyObject* builtin_compile = PyDict_GetItemString(PyEval_GetBuiltins(), "compile");
  if (builtin_compile == nullptr) throw_python_failure("no builtin compile");
  PyRef text = text_to_python(source);
  PyRef filename = text_to_python("<string>");
  if (!text || !filename) return {};
  return PyRef(PyObject_CallFunction(builtin_compile, "OOs", text.get(), filename.get(), "exec"));
}

class CodeCache {
 public:
  // A reference to the code of `source`, compiled on first use as the builtin
  // compile(source, "<string>", "exec") does it, so errors read as for a plain exec of
  // the text (the log line's prefix names the scriptlet); null with the Python error set
  // when it does not compile. Failures are not cached: each hit reports its own.
  PyRef get(const std::string& source) RW_REQUIRES(the_gil) {
    if (const auto it = codes_.find(source); it != codes_.end()) {
      return PyRef::borrow(it->second.get());
    }
    PyRef code = compile_source(source);
    if (!code) return {};
    if (codes_.size() >= kMaxCachedScriptlets) codes_.clear();
    // Compiling may have let another thread in that cached the same text: keep either.
    codes_.try_emplace(source, PyRef::borrow(code.get()));
    return code;
  }

 private:
  std::unordered_map<std::string, PyRef> codes_;
};

// Names of rules and items in warnings; a missing one reads as the interpreter's None.
// A rule or item without a name reads "None", as Python's dict.get() shows it.
std::string display_name(const Value& object) {
  return render_default_field(object, "name", "None");
}

}  // namespace

// ---------------------------------------------------------------------------------
// The interpreter's own objects

struct Interpreter::State {
  std::function<void()> on_error;  // see Interpreter::set_error_hook
  // Objects every run uses, made once with the interpreter, before any run.
  PyRef record_key RW_GUARDED_BY(the_gil);  // the namespace's names, interned
  PyRef track_key RW_GUARDED_BY(the_gil);
  PyRef flag_key RW_GUARDED_BY(the_gil);
  // What every namespace starts from: the built-ins, and the three names in their order,
  // the flag false and record_track_state the last one bound; a run sets what differs.
  // Copying it takes 37 ns, filling a new dict 45 ns (Python 3.11). Out of the
  // collector's lists, so that no scriptlet can find it and change every later
  // namespace. A copy's entries are in the template's order: these names' values are
  // set and read in place there.
  PyRef namespace_template RW_GUARDED_BY(the_gil);
  static constexpr Py_ssize_t kRecordEntry = 1;
  static constexpr Py_ssize_t kFlagEntry = 3;
  PyObject* template_track RW_GUARDED_BY(the_gil) = nullptr;  // borrowed from it
  PyRef track_state_type RW_GUARDED_BY(the_gil);
  // A record_track_state a finished hit left unbound and unshared, for the next hit.
  PyRef spare_track RW_GUARDED_BY(the_gil);
  // What a scriptlet past its time limit is stopped with, and the watchdog that does it
  // (none without a limit).
  PyRef stop_type RW_GUARDED_BY(the_gil);
  std::unique_ptr<Watchdog> watchdog;

  CodeCache codes RW_GUARDED_BY(the_gil);
  KeyCache keys RW_GUARDED_BY(the_gil);
  TextMemo texts RW_GUARDED_BY(the_gil);
  ShapeCache shapes RW_GUARDED_BY(the_gil);

  bool make_fixtures() RW_REQUIRES(the_gil) {
    record_key.reset(PyUnicode_InternFromString("record"));
    track_key.reset(PyUnicode_InternFromString("record_track_state"));
    flag_key.reset(PyUnicode_InternFromString("skip_state_tracking"));
    namespace_template.reset(PyDict_New());
    track_state_type.reset(make_track_state_type());
    stop_type = make_stop_type();
    return record_key && track_key && flag_key && namespace_template && track_state_type &&
           stop_type &&
           PyDict_SetItemString(namespace_template.get(), "__builtins__", PyEval_GetBuiltins()) >=
               0 &&
           PyDict_SetItem(namespace_template.get(), record_key.get(), Py_None) >= 0 &&
           PyDict_SetItem(namespace_template.get(), track_key.get(), Py_None) >= 0 &&
           PyDict_SetItem(namespace_template.get(), flag_key.get(), Py_False) >= 0 &&
           untracked(namespace_template.get());
  }

  static bool untracked(PyObject* dict) {
    if (PyObject_GC_IsTracked(dict) != 0) PyObject_GC_UnTrack(dict);
    return true;
  }
};

Interpreter::Interpreter() {
  start_python();
  const Gil gil;
  auto state = std::make_unique<State>();
  if (!state->make_fixtures()) {
    state.reset();  // its references go while the GIL is held
    throw_python_failure("starting the interpreter");
  }
  // Unconfirmed (or not built), dicts are filled and read through the dict API alone.
  confirm_dict_entries();
  state_ = std::move(state);
}

Interpreter::~Interpreter() {
  state_->watchdog.reset();  // its thread takes the GIL to end
  const Gil gil;
  state_.reset();
}

void Interpreter::set_error_hook(std::function<void()> hook) { state_->on_error = std::move(hook); }

void Interpreter::set_time_limit(std::chrono::seconds limit) {
  state_->watchdog.reset();
  if (limit.count() <= 0) return;
  PyObject* stop_type = nullptr;
  {
    const Gil gil;
    stop_type = state_->stop_type.get();
  }
  state_->watchdog = std::make_unique<Watchdog>(limit, stop_type);
}

// ---------------------------------------------------------------------------------
// One hit

namespace {

// The scriptlets of one hit: the record dict they share, the flag and the bound
// record_track_state, from the first enabled item to the end of the list. Lives inside
// a Gil scope.
class HitSession {
 public:
  HitSession(Interpreter::State& state, const Logger& logger, const Value& rule,
             const Value& record, const Value& flag, const TrackState& track_state)
      RW_REQUIRES(the_gil)
      : state_(state), logger_(logger), rule_(rule), flag_(to_python(flag)) {
    record_ = record.is_object() ? record_to_python(record) : to_python(record);
    if (!record_ || !flag_) throw_python_failure("converting the record");
    auto* type = reinterpret_cast<PyTypeObject*>(state_.track_state_type.get());
    track_ = std::move(state_.spare_track);
    if (!track_) track_.reset(type->tp_alloc(type, 0));
    if (!track_) throw_python_failure("binding record_track_state");
    if (state_.template_track != track_.get()) {
      if (PyDict_SetItem(state_.namespace_template.get(), state_.track_key.get(), track_.get()) <
          0) {
        throw_python_failure("binding record_track_state");
      }
      state_.template_track = track_.get();
    }
    binding_ = &binding_of(track_.get());
    *binding_ = TrackBinding{&track_state, record_.get()};
  }

  ~HitSession() {
    if (binding_ != nullptr) *binding_ = TrackBinding{};
  }

  HitSession(const HitSession&) = delete;
  HitSession& operator=(const HitSession&) = delete;

  void run(const Value& entry, const std::string& source) RW_REQUIRES(the_gil) {
    PyRef code = state_.codes.get(source);
    if (!code) {
      report_failure(entry);
      return;
    }
    // One dict as globals and locals, so functions and classes the scriptlet defines
    // see its top-level names, as they would in a module.
    PyRef ns(PyDict_Copy(state_.namespace_template.get()));
    if (!ns) throw_python_failure("making a namespace");
    // A copy of the untracked template may be untracked too; cycles through the
    // namespace must stay collectable.
    if (PyObject_GC_IsTracked(ns.get()) == 0) PyObject_GC_Track(ns.get());
    // Tracked, and new: the record goes into its entry in place.
    Py_ssize_t count = 0;
    if (DictEntry* entries = dict_entries(ns.get(), count);
        entries != nullptr && count > Interpreter::State::kRecordEntry &&
        entries[Interpreter::State::kRecordEntry].me_key == state_.record_key.get()) {
      set_entry_value(entries[Interpreter::State::kRecordEntry], record_.get());
    } else if (PyDict_SetItem(ns.get(), state_.record_key.get(), record_.get()) < 0) {
      throw_python_failure("making a namespace");
    }
    if ((state_.template_track != track_.get() &&
         PyDict_SetItem(ns.get(), state_.track_key.get(), track_.get()) < 0) ||
        (flag_.get() != Py_False &&
         PyDict_SetItem(ns.get(), state_.flag_key.get(), flag_.get()) < 0)) {
      throw_python_failure("making a namespace");
    }
    PyRef result;
    bool stopped = false;
    Watchdog::Clock::duration took{};
    {
      const Watchdog::Watch watch(state_.watchdog.get());
      result.reset(PyEval_EvalCode(code.get(), ns.get(), ns.get()));
      stopped = watch.stopped();
      if (stopped) took = watch.elapsed();
    }
    if (stopped) {
      // Even one that caught the interruption and ended fails: it did not finish its work.
      PyErr_Clear();
      report_stop(entry, took);
    } else if (result) {
      // Most scriptlets leave the name where the template put it.
      PyObject* flag = nullptr;
      if (DictEntry* entries = dict_entries(ns.get(), count);
          entries != nullptr && count > Interpreter::State::kFlagEntry &&
          entries[Interpreter::State::kFlagEntry].me_key == state_.flag_key.get()) {
        flag = entries[Interpreter::State::kFlagEntry].me_value;
      } else {
        flag = PyDict_GetItemWithError(ns.get(), state_.flag_key.get());
        PyErr_Clear();
      }
      if (flag != nullptr) flag_ = PyRef::borrow(flag);
    } else {
      report_failure(entry);
    }
    // Functions defined by the scriptlet refer back to the namespace; clearing it ends
    // those cycles now rather than at the next collection.
    if (Py_REFCNT(ns.get()) > 1) PyDict_Clear(ns.get());
  }

  void finish(Value& record, Value& flag) RW_REQUIRES(the_gil) {
    try {
      if (!record.is_object() || !write_back_in_place(record)) {
        record = from_python(record_.get());
      } else if (only_plain_values_ && members_kept_) {
        // Unbound first: dropping the dict may run Python code that calls a kept
        // record_track_state.
        *binding_ = TrackBinding{};
        state_.shapes.give_back(std::move(record_), originals_, held_, shape_);
      }
      flag = from_python(flag_.get());
    } catch (const NestingError& e) {
      throw ScriptletError(display_name(rule_) + ": scriptlets left a value " + e.what());
    }
    // A callable nothing kept can serve the next hit: no scriptlet ever sees it again
    // under this binding.
    *binding_ = TrackBinding{};
    const Py_ssize_t holders = state_.template_track == track_.get() ? 2 : 1;
    if (Py_REFCNT(track_.get()) == holders && !state_.spare_track) {
      binding_ = nullptr;
      state_.spare_track = std::move(track_);
    }
  }

 private:
  PyRef record_to_python(const Value& record) RW_REQUIRES(the_gil) {
    const auto& members = record.get_ref<const Value::object_t&>();
    originals_.resize(members.size());  // empty before: every entry is new
    OriginalEntry* out = originals_.data();
    if (const std::vector<PyRef>* keys = state_.shapes.last_keys(members, shape_)) {
      const PyRef* key = keys->data();
      for (const auto& member : members) {
        out->key = PyRef::borrow((key++)->get());
        (out++)->immutable = member.second.is_primitive();
      }
    } else {
      std::size_t position = 0;
      for (const auto& [name, element] : members) {
        out->key = state_.keys.get(name, position++);
        if (!out->key) return {};
        (out++)->immutable = element.is_primitive();
      }
    }
    bool spare = false;
    PyRef dict = state_.shapes.dict_with(originals_, held_, shape_, spare);
    if (!dict) return {};
    // A copy or the shape's spare, out of the collector's lists: no scriptlet has it, so
    // its first entries are still the keys in order, and values go in in place.
    Py_ssize_t count = 0;
    DictEntry* entries = dict_entries(dict.get(), count);
    std::size_t position = 0;
    for (const auto& [name, element] : members) {
      OriginalEntry& entry = originals_[position];
      PyObject* held = position < held_.size() ? held_[position] : nullptr;
      ++position;
      if (element.is_string()) {
        const std::string& text = element.get_ref<const std::string&>();
        // A text the reused dict holds already (the rule's name, a constant object)
        // needs neither a lookup nor a store.
        if (held != nullptr && same_text(held, text)) {
          entry.value = PyRef::borrow(held);
          continue;
        }
        entry.value = state_.texts.get(text, position - 1);
      } else {
        entry.value = to_python(element);
      }
      if (!entry.value) return {};
      // Nor a small number or a remembered text the reused dict holds already.
      if (held == entry.value.get()) continue;
      const auto index = static_cast<Py_ssize_t>(position - 1);
      if (entries != nullptr && index < count && entries[index].me_key == entry.key.get() &&
          is_plain(entry.value.get()) && is_plain(entries[index].me_value)) {
        set_entry_value(entries[index], entry.value.get());
        continue;
      }
      if (PyDict_SetItem(dict.get(), entry.key.get(), entry.value.get()) < 0) return {};
      // Making a container, or dropping what the entry held, may have run a collection
      // and its finalisers: the table may have moved.
      entries = dict_entries(dict.get(), count);
    }
    // Tracked once filled, so that no finaliser run meanwhile could find it.
    if (spare && PyObject_GC_IsTracked(dict.get()) == 0) PyObject_GC_Track(dict.get());
    return dict;
  }

  // Whether `held` is a plain ASCII str reading `text`; others take the memo's way.
  static bool same_text(PyObject* held, const std::string& text) {
    if (!PyUnicode_CheckExact(held) || !PyUnicode_IS_COMPACT_ASCII(held)) return false;
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(held));
    return length == text.size() &&
           same_bytes(static_cast<const char*>(PyUnicode_DATA(held)), text.data(), length);
  }

  // Brings `record` up to date with the dict when the scriptlets kept its first entries
  // in place (changed, added after them or removed at the end); false when they did
  // something else (removed or re-inserted an earlier key), for a whole conversion.
  bool write_back_in_place(Value& record) RW_REQUIRES(the_gil) {
    auto& members = record.get_ref<Value::object_t&>();
    if (members.size() != originals_.size()) return false;
    FromPython from(record_.get());
    std::size_t i = 0;
    bool unique = true;  // as in FromPython::mapping
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    held_.resize(originals_.size());
    switch (write_back_entries(members, from)) {
      case Entries::kWalk: break;
      case Entries::kDone:
        // The walk goes on after them, over entries the scriptlets added.
        i = originals_.size();
        pos = static_cast<Py_ssize_t>(i);
        break;
      case Entries::kChanged: return false;
    }
    while (PyDict_Next(record_.get(), &pos, &k, &v) != 0) {
      if (i < originals_.size()) {
        const OriginalEntry& original = originals_[i];
        if (k != original.key.get()) return false;
        held_[i] = v;
        if (v != original.value.get() || !original.immutable) {
          const bool plain = is_plain(v);
          only_plain_values_ = only_plain_values_ && plain;
          PyRef value = PyRef::borrow(v);  // str() in convert may change the dict
          Value& member = (members.begin() + static_cast<std::ptrdiff_t>(i))->second;
          if (!plain || !assign_text(member, v)) member = from.convert(v);
        }
      } else {
        members_kept_ = false;
        PyRef key = PyRef::borrow(k);
        PyRef value = PyRef::borrow(v);
        const bool text_key = PyUnicode_Check(k) != 0;
        std::string name = text_key ? utf8_of(k) : str_of(k);
        Value converted = from.convert(v);
        unique = unique && text_key;
        if (unique) {
          members.Container::emplace_back(std::move(name), std::move(converted));
        } else {
          members[name] = std::move(converted);
        }
      }
      ++i;
    }
    members_kept_ = members_kept_ && i == originals_.size();
    while (members.size() > i) members.Container::pop_back();
    return true;
  }

  enum class Entries { kWalk, kDone, kChanged };

  // The record's first entries read in place when they are still its original keys in
  // order and every changed value among them is a plain scalar, which converts without
  // running code: kDone, `members` and held_ up to date for them. kWalk when the dict is
  // not so, or its table is not read in place (the caller walks it from its start,
  // converting again what was converted here); kChanged when a conversion changed the
  // dict nevertheless (a collection's finaliser), for a whole conversion.
  Entries write_back_entries(Value::object_t& members, FromPython& from) RW_REQUIRES(the_gil) {
    Py_ssize_t count = 0;
    const DictEntry* entries = dict_entries(record_.get(), count);
    const std::size_t n = originals_.size();
    if (entries == nullptr || count < static_cast<Py_ssize_t>(n)) return Entries::kWalk;
    const std::uint64_t before = dict_version(record_.get());
    for (std::size_t i = 0; i < n; ++i) {
      const OriginalEntry& original = originals_[i];
      PyObject* v = entries[i].me_value;
      if (entries[i].me_key != original.key.get()) return Entries::kWalk;
      held_[i] = v;
      if (v == original.value.get() && original.immutable) continue;
      if (!is_plain(v)) return Entries::kWalk;
      Value& member = (members.begin() + static_cast<std::ptrdiff_t>(i))->second;
      if (!assign_text(member, v)) member = from.convert(v);
      // The text of an integer past 64 bits may fail, and the error object may start a
      // collection.
      if (dict_version(record_.get()) != before) return Entries::kChanged;
    }
    return Entries::kDone;
  }

  // A changed text of a text member (rc_text, mostly) written over the member's own
  // string, which keeps its storage; false when either is not text.
  static bool assign_text(Value& member, PyObject* v) RW_REQUIRES(the_gil) {
    if (!member.is_string() || !PyUnicode_CheckExact(v)) return false;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(v, &size);
    if (data == nullptr) {
      PyErr_Clear();  // lone surrogates: utf8_of's way
      return false;
    }
    member.get_ref<std::string&>().assign(data, static_cast<std::size_t>(size));
    return true;
  }

  // A value whose lifetime nothing can observe: an immutable builtin scalar.
  static bool is_plain(PyObject* v) {
    return PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyBool_Check(v) || v == Py_None;
  }

  // Logs a scriptlet stopped at its time limit, `took` after it started: the limit, or
  // the whole seconds it took when a call that held it returned later.
  void report_stop(const Value& entry, Watchdog::Clock::duration took) RW_REQUIRES(the_gil) {
    if (state_.on_error) state_.on_error();
    const auto seconds =
        std::max(state_.watchdog->limit(), std::chrono::duration_cast<std::chrono::seconds>(took));
    logger_->warn("{}: scriptlet {} stopped after {} s", display_name(rule_), display_name(entry),
                  seconds.count());
  }

  // Logs the pending Python error as the warning of its kind and clears it.
  void report_failure(const Value& entry) RW_REQUIRES(the_gil) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef type_ref(type);
    PyRef value_ref(value);
    PyRef traceback_ref(traceback);
    if (state_.on_error) state_.on_error();
    const std::string text = value != nullptr ? str_of(value) : std::string();
    const std::string rule_name = display_name(rule_);
    const std::string item_name = display_name(entry);
    if (type != nullptr && PyErr_GivenExceptionMatches(type, PyExc_SyntaxError) != 0) {
      logger_->warn("{}: syntax error in scriptlet {}: {}", rule_name, item_name, text);
    } else if (type != nullptr && PyErr_GivenExceptionMatches(type, PyExc_ValueError) != 0) {
      logger_->warn("{}: value error in scriptlet {}: {}", rule_name, item_name, text);
    } else {
      logger_->warn("{}: error in scriptlet {}: {}: {}", rule_name, item_name, type_name(type),
                    text);
    }
  }

  Interpreter::State& state_;
  const Logger& logger_;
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
  // Whether the dict may serve the next hit of its shape: it kept exactly its first keys
  // in order, and every value that is not an original immutable one is a plain scalar,
  // so keeping the values until the next hit replaces them shows nowhere.
  bool members_kept_ = true;
  bool only_plain_values_ = true;
  // The values of a reused dict as the last hit left them; then the values of this one,
  // borrowed from it, for the next hit.
  std::vector<PyObject*> held_;
  ShapeCache::Ticket shape_;  // the shape of the record's keys
};

// The item's text when it is enabled; null when it is off. RuleFieldError as
// check_scriptlets throws it.
const std::string* enabled_source(const Value& entry) {
  // Read on every hit: one walk over the item's few members finds both.
  const Value* enabled = nullptr;
  const Value* source = nullptr;
  if (entry.is_object()) {
    for (const auto& [name, value] : entry.get_ref<const Value::object_t&>()) {
      // As views: lengths first, then a compare of known length.
      if (std::string_view(name) == "enabled") {
        enabled = &value;
      } else if (std::string_view(name) == "scriptlet") {
        source = &value;
      }
    }
  }
  if (enabled == nullptr) throw RuleFieldError("rule field 'scriptlets.enabled' is missing");
  if (!switch_on(*enabled)) return nullptr;
  if (source == nullptr) throw RuleFieldError("rule field 'scriptlets.scriptlet' is missing");
  if (!source->is_string()) throw RuleFieldError("rule field 'scriptlets.scriptlet' must be text");
  return &source->get_ref<const std::string&>();
}

const Value& scriptlet_items(const Value& rule) {
  const Value& items = rule_field(rule, "scriptlets");
  if (!items.is_array()) throw RuleFieldError("rule field 'scriptlets' must be a list");
  return items;
}

}  // namespace

void check_scriptlets(const Value& rule) {
  for (const Value& entry : scriptlet_items(rule)) enabled_source(entry);
}

void run_scriptlets(Interpreter& interpreter, const Logger& logger, const Value& rule,
                    Value& record, Value& skip_state_tracking, const TrackState& track_state) {
  const Value& items = scriptlet_items(rule);
  // The interpreter only once an item is enabled.
  auto first = items.begin();
  const std::string* first_source = nullptr;
  while (first != items.end() && (first_source = enabled_source(*first)) == nullptr) ++first;
  if (first == items.end()) return;
  const Gil gil;
  HitSession session(interpreter.state(), logger, rule, record, skip_state_tracking, track_state);
  session.run(*first, *first_source);
  for (auto entry = std::next(first); entry != items.end(); ++entry) {
    if (const std::string* source = enabled_source(*entry)) session.run(*entry, *source);
  }
  session.finish(record, skip_state_tracking);
}

std::optional<std::string> scriptlet_compile_problem(Interpreter& /*interpreter*/,
                                                     const std::string& source) {
  const Gil gil;
  if (PyRef code = compile_source(source)) return std::nullopt;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  const PyRef type_ref(type);
  const PyRef value_ref(value);
  const PyRef traceback_ref(traceback);
  const std::string text = value != nullptr ? str_of(value) : std::string();
  return type_name(type) + ": " + text;
}

}  // namespace rookwatchd::scripting
