/*
 * Turns a Python call of the bound callable into one call of the hit's C++ tracker callback: the
 * argument is checked, converted to a Value with the GIL held, then handed over with the GIL
 * released. Exceptions derived from std::exception end here as Python errors, since none may
 * unwind through the interpreter's C frames.
 */
#include "scripting/track_binding.h"

#include <exception>
#include <new>

#include "scripting/conversions.h"

namespace rookwatchd::scripting {
namespace {

PyObject* track_state_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  called_by_python();
  try {
    TrackBinding* binding = &reinterpret_cast<TrackStateObject*>(self)->binding;
    // This null test stands for the whole binding: track is dereferenced further down without a
    // test of its own, so both pointers have to be set and emptied together.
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
    // An explicit None counts as no argument. The pointer is borrowed in both cases, so no exit
    // has to release it.
    if (mapping == nullptr || mapping == Py_None) mapping = binding->record;
    if (PyDict_Check(mapping) == 0) {
      PyErr_Format(PyExc_TypeError, "record_track_state() argument must be a dict, not %s",
                   type_name(reinterpret_cast<PyObject*>(Py_TYPE(mapping))).c_str());
      return nullptr;
    }
    // Converted before the GIL is let go, because reading the dict needs it.
    Value record;
    try {
      record = from_python(mapping);
    } catch (const NestingError& e) {
      PyErr_Format(PyExc_ValueError, "record_track_state(): %s", e.what());
      return nullptr;
    }
    // Leaving this block, by an exception too, destroys the guard first, so the handler holds the
    // GIL again when it sets the Python error.
    try {
      // Store round trips: other workers' scriptlets may run meanwhile.
      GilReleased unlocked;
      (*binding->track)(record);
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

}  // namespace

PyObject* make_track_state_type() {
  static PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(track_state_call)},
                                {Py_tp_doc, const_cast<char*>(kTrackStateDoc)},
                                {0, nullptr}};
  static PyType_Spec spec = {"rookwatchd.record_track_state",
                             static_cast<int>(sizeof(TrackStateObject)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return PyType_FromSpec(&spec);
}

}  // namespace rookwatchd::scripting
