// The module's seven functions are Python functions. Each is made at import
// from a code object whose body calls the native implementation, with the
// module's namespace as its globals, so the interpreter itself gives them
// argument binding and its messages, introspection, pickling, a frame in
// tracebacks, and a caller for warnings to point at.
#pragma once

#include "module.h"

#include <exception>
#include <new>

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

// `run()`, where the interpreter enters C++: the one boundary no C++ exception
// crosses. An allocation that fails is the host's MemoryError, any other
// failure a RuntimeError with its text.
template <class Run>
PyObject* guarded(Run&& run) noexcept {
    try {
        return run();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return nullptr;
}

// A new function object for `id`, whose globals are `module`'s namespace and
// whose code names `filename` as its source. Null with an error set on failure.
PyObject* function_new(PyObject* module, FunctionId id, PyObject* filename);
