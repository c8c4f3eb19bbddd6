#include "module.h"

PyObject* class_name_body(PyObject*, PyObject* const*) { PyErr_SetString(PyExc_NotImplementedError, "class_name"); return nullptr; }
