// May the native shortcut be taken here? The one answer, for every name and
// host operation the module routes through its namespace: the module's own
// functions, NumPy's, the decoder's, the path type's methods and what they
// call, os.path.abspath and IMAGE_EXTS.
//
// Import captures what the namespace and the host's modules bind (capture).
// A function looks a name up at the moment of use and takes a native shortcut
// only while what is bound there is what was captured: the snapshot holds that
// answer for every name at once, found anew whenever the generation moves on.
// Watchers of the namespaces (dicts) and of the path type's classes (types)
// move it on; a function's replaced __code__ is caught at use, by comparing it
// with the code the function was made with.
#pragma once

#include "module.h"

#include <cstdint>

// At import, once the namespace's imports are bound: captures the genuine
// dependencies into `st` and watches the namespaces that bind them (the module's
// own among them, so that binding its functions afterwards moves the generation
// on). -1 with an error set.
int capture(PyObject* module, State* st);

// The object bound to `name` at this moment: the module's namespace first, then
// the interpreter's builtins, as a Python function's global lookup. NameError
// when neither has it.
Ref lookup(PyObject* module, PyObject* name);

// What may be done natively, as of one generation. Read a field at the moment of
// use: any host code that runs may move the generation on.
struct Snapshot {
    // The namespace binds the module's own function `id`, still running the code
    // it was made with at import (a replaced __code__ is someone else's function).
    bool own(FunctionId id) const { return own_[id] && PyFunction_GET_CODE(functions_[id]) == codes_[id]; }

    bool numpy = false;    // np is the genuine numpy, holding its own asarray, float32 and clip
    bool decoder = false;  // cv2 is the genuine decoder, holding its own imread and IMREAD_COLOR
    bool abspath = false;  // os, its path, its abspath and what that calls are the genuine ones
    bool exts = false;     // IMAGE_EXTS is the tuple bound at import
    // Every method and class attribute of the path type that the walk does
    // natively (listing, naming, joining, exists, read_text), and what those reach
    // through their modules (os.stat, io.open, os.path.join, ...), is as at import.
    bool path_type = false;
    PyObject* require_finite = nullptr;  // what the namespace binds, borrowed, or null
    PyObject* instance = nullptr;        // likewise for Instance

    // Filled by the dispatch; read through own().
    bool own_[FN_COUNT] = {};
    PyObject* const* functions_ = nullptr;
    PyObject* const* codes_ = nullptr;
};

// The snapshot of `module` as of now: one comparison while the generation stands.
const Snapshot& snapshot(PyObject* module);

// `path` is exactly of the path type pathlib.Path built at import (its methods
// may still be patched: see Snapshot::path_type).
inline bool of_path_type(State* st, PyObject* path) {
    return Py_TYPE(path) == reinterpret_cast<PyTypeObject*>(st->posix_path_type);
}

// `asarray` and `float32`, got from `np` by lookups of the caller's own (with
// host code run in between), are the genuine numpy's own.
bool is_genuine_asarray(State* st, PyObject* np, PyObject* asarray, PyObject* float32);

// The generation: it moves on whenever a watched namespace, type or dict
// changes, so that an answer got at one generation holds while it stays the
// same. False when nothing could be watched: then nothing may be memoed.
bool dispatch_generation(uint64_t* out);

// Makes every later change to the exact dict `dict` move the generation on.
// False, with no error set, when it cannot be watched.
bool watch_dict(PyObject* dict);
