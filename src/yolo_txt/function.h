// The module's seven functions are Python functions. Each is made at import
// from a code object whose body calls the native implementation, with the
// module's namespace as its globals, so the interpreter itself gives them
// argument binding and its messages, introspection, pickling, a frame in
// tracebacks, and a caller for warnings to point at.
#pragma once

#include "module.h"

using FunctionBody = PyObject* (*)(PyObject* module, PyObject* const* args);

struct FunctionSpec {
    const char* name;
    const char* doc;                 // null for None
    const char* const* params;       // parameter names, null-terminated
    const char* const* annotations;  // one per parameter, then the return
    const char* last_default;        // default of the last parameter, or null
    FunctionBody body;
};

// Indexed by FunctionId; defined with the module's other public faces.
extern const FunctionSpec kFunctions[FN_COUNT];

// A new function object for `id`, whose globals are `module`'s namespace and
// whose code names `filename` as its source. Null with an error set on failure.
PyObject* function_new(PyObject* module, FunctionId id, PyObject* filename);
