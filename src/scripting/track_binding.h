// record_track_state as scriptlets see it: a callable of its own type, bound to one hit
// (its tracker callback and record dict) while that hit's scriptlets run. Internal to
// src/scripting; everything here runs with the GIL held, except the tracker callback,
// which runs with the GIL let go.
#pragma once

#include "scripting/embedding.h"
#include "scripting/scriptlets.h"

namespace rookwatchd::scripting {

// What the callable is bound to. Emptied when the hit's scriptlets are done, so that a
// callable a scriptlet kept somewhere cannot reach a tracker or item that is gone.
struct TrackBinding {
  const TrackState* track = nullptr;
  PyObject* record = nullptr;  // the hit's record dict, held by the session
};

// The callable: a small object of its own type, one allocation per hit.
struct TrackStateObject {
  PyObject ob_base;  // what PyObject_HEAD declares
  TrackBinding binding;
};

inline TrackBinding& binding_of(PyObject* callable) {
  return reinterpret_cast<TrackStateObject*>(callable)->binding;
}

// The callable's type (a new reference, or null with the Python error set). Scriptlets
// cannot make instances of their own; the caller allocates them with tp_alloc.
// Called unbound, an instance raises RuntimeError; given something that is not a dict,
// TypeError; a record nested too deep, ValueError; a failing callback, RuntimeError
// with the exception's text.
PyObject* make_track_state_type() RW_REQUIRES(the_gil);

}  // namespace rookwatchd::scripting
