#include "module.h"

PyObject* parse_yolo_body(PyObject*, PyObject* const*) { PyErr_SetString(PyExc_NotImplementedError, "parse_yolo"); return nullptr; }
