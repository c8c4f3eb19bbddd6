// The function-object type of the module's seven functions. Builtin functions
// carry no defaults or annotations, so this small type gives each function what
// a Python function shows to callers and tools: Python's argument binding and
// its messages, the introspection attributes, a signature, method binding,
// pickling by qualified name and weak references.
#pragma once

#include "ref.h"

using FunctionBody = PyObject* (*)(PyObject* module, PyObject* const* args);

struct FunctionSpec {
    const char* name;
    const char* doc;                 // null for None
    const char* const* params;       // parameter names, null-terminated
    const char* const* annotations;  // one per parameter, then the return
    const char* last_default;        // default of the last parameter, or null
    FunctionBody body;
};

// Upper bound on parameters, so binding needs no allocation.
constexpr int kMaxParams = 4;

// Create the type from its spec, for module state. Null with an error set on failure.
PyObject* function_type_new(PyObject* module);

// A new function object of `type` for `spec`, whose globals are `module`'s namespace.
PyObject* function_new(PyObject* type, PyObject* module, const FunctionSpec* spec);
