#include "module.h"

PyObject* from_cxcywh_body(PyObject*, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "from_cxcywh");
    return nullptr;
}
PyObject* from_polygon_body(PyObject*, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "from_polygon");
    return nullptr;
}
PyObject* clip_body(PyObject*, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "clip");
    return nullptr;
}
