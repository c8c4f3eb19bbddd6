// May the native shortcut be taken here? The one answer, for every name and
// host operation the module routes through its namespace: the module's own
// functions, NumPy's, the decoder's, the path type's methods, os.path.abspath
// and IMAGE_EXTS.
//
// A function looks a name up at the moment of use (lookup) and takes a native
// shortcut only when what it found is what import captured. Answers a caller
// may memo are kept current by one generation number, moved on by watchers of
// the namespaces, of the path type's classes, of `names` tables and of
// function code.
#pragma once

#include "module.h"

#include <cstdint>

// The object bound to `name` at this moment: the module's namespace first, then
// the interpreter's builtins, as a Python function's global lookup. NameError
// when neither has it.
Ref lookup(PyObject* module, PyObject* name);

// The generation: it moves on whenever a watched namespace, type or dict
// changes, so that an answer got at one generation holds while it stays the
// same. False when nothing could be watched: then nothing may be memoed.
bool dispatch_generation(uint64_t* out);

// Makes every later change to the exact dict `dict` move the generation on.
// False, with no error set, when it cannot be watched.
bool watch_dict(PyObject* dict);

// At import: watch the module's namespace, NumPy's and the path type's classes.
int watch_dependencies(PyObject* module, State* st);

// `found` is the module's own function `id`, still running the code it was
// made with at import (a replaced __code__ is someone else's function).
inline bool is_original(PyObject* module, PyObject* found, FunctionId id) {
    State* st = state_of(module);
    return found == st->functions[id] && PyFunction_GET_CODE(found) == st->codes[id];
}

// `exts` is the IMAGE_EXTS tuple bound at import.
inline bool is_original_exts(State* st, PyObject* exts) { return exts == st->image_exts; }

// `np` is the genuine numpy, still holding its own asarray, float32 and clip.
bool is_genuine_numpy(State* st, PyObject* np);

// `asarray` and `float32`, got from `np`, are the genuine numpy's own.
inline bool is_genuine_asarray(State* st, PyObject* np, PyObject* asarray, PyObject* float32) {
    return np == st->numpy && asarray == st->np_asarray && float32 == st->np_float32;
}

// `cv2`, its `imread` and its `IMREAD_COLOR` are the genuine decoder's.
inline bool is_genuine_decoder(State* st, PyObject* cv2, PyObject* imread, PyObject* flag) {
    return cv2 == st->cv2_module && imread == st->cv2_imread && flag == st->cv2_imread_color;
}

// Every site of `sites` (see capture_sites) still binds what it bound at import.
bool sites_unchanged(PyObject* sites);

// `os`, its `path` and its `abspath` are the genuine ones, as is what abspath calls.
inline bool is_genuine_abspath(State* st, PyObject* os, PyObject* os_path, PyObject* abspath) {
    return os == st->os_module && os_path == st->os_path_module && abspath == st->os_path_abspath &&
           sites_unchanged(st->abspath_internals);
}

// Whether `path` is exactly of the path type pathlib.Path builds here, while
// every method of it that the walk does natively (listing, naming, joining,
// exists, read_text), and what those call in turn (stat, open, os.scandir,
// io.open, ...), is the one captured at import. `memo` says whether the
// answer may be kept for the current generation: only while every class the
// type inherits from can report its changes.
bool is_genuine_path(State* st, PyObject* path, bool* memo);
