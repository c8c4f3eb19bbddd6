#include "module.h"

PyObject* class_name_body(PyObject*, PyObject* const*) { PyErr_SetString(PyExc_NotImplementedError, "class_name"); return nullptr; }
#include "classes.h"
Ref class_id_of(PyObject* raw, PyObject*) { return Ref::steal(PyNumber_Long(raw)); }
Ref class_name_of(PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "class_name_of"); return {}; }
