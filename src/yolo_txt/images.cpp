#include "module.h"

PyObject* image_size_body(PyObject*, PyObject* const*) { PyErr_SetString(PyExc_NotImplementedError, "image_size"); return nullptr; }
PyObject* find_image_body(PyObject*, PyObject* const*) { PyErr_SetString(PyExc_NotImplementedError, "find_image"); return nullptr; }
