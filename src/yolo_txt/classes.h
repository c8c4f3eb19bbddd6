// Class-id resolution: the id field of a label line to the class name that
// data.yaml's `names` gives for it.
#pragma once

#include "module.h"

// `raw` as an integer by the host's int(); the module's not-an-integer error,
// with no cause, when int() raises ValueError. Null with an error set on failure.
Ref class_id_of(PyObject* raw, PyObject* where);

// The class name that `spec`'s `names` entry gives for the integer `idx`, as
// text, or the module's error naming `where`. Null with an error set on failure.
Ref class_name_of(State* st, PyObject* spec, PyObject* idx, PyObject* where);
