// The dispatch: lookups, the generation and its watchers, and the answers that
// are more than an identity test.
#include "dispatch.h"

namespace {

int g_dict_watcher = -1;
int g_type_watcher = -1;
int g_function_watcher = -1;
uint64_t g_generation = 0;

int on_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++g_generation;
    return 0;
}

int on_type_change(PyTypeObject*) {
    ++g_generation;
    return 0;
}

// A replaced __code__ may turn one of the module's functions into someone else's.
int on_function_change(PyFunction_WatchEvent event, PyFunctionObject*, PyObject*) {
    if (event == PyFunction_EVENT_MODIFY_CODE) ++g_generation;
    return 0;
}

// Watch every class the path type inherits from, so that a method patched on
// any of them (pathlib.Path.exists, say) moves the generation on.
int watch_path_classes(State* st) {
    if (g_type_watcher < 0 && (g_type_watcher = PyType_AddWatcher(on_type_change)) < 0) return -1;
    PyObject* mro = reinterpret_cast<PyTypeObject*>(st->posix_path_type)->tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* cls = PyTuple_GET_ITEM(mro, i);
        if (PyType_HasFeature(reinterpret_cast<PyTypeObject*>(cls), Py_TPFLAGS_HEAPTYPE) &&
            PyType_Watch(g_type_watcher, cls) < 0)
            return -1;
    }
    return 0;
}

// A type reports its changes to watchers only while it holds a version tag.
bool reports_changes(PyTypeObject* type) {
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i)
        if (!PyUnstable_Type_AssignVersionTag(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))))
            return false;
    return true;
}

}  // namespace

Ref lookup(PyObject* module, PyObject* name) {
    PyObject* found;
    if (PyDict_GetItemRef(PyModule_GetDict(module), name, &found) != 0) return Ref::steal(found);
    if (PyDict_GetItemRef(state_of(module)->builtins, name, &found) != 0) return Ref::steal(found);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

bool dispatch_generation(uint64_t* out) {
    *out = g_generation;
    return g_dict_watcher >= 0 && g_type_watcher >= 0 && g_function_watcher >= 0;
}

bool watch_dict(PyObject* dict) {
    if (g_dict_watcher >= 0 && PyDict_Watch(g_dict_watcher, dict) == 0) return true;
    PyErr_Clear();
    return false;
}

int watch_dependencies(PyObject* module, State* st) {
    // Without a free watcher slot nothing is memoed, and every answer is found anew.
    if (g_dict_watcher < 0 && (g_dict_watcher = PyDict_AddWatcher(on_dict_change)) < 0) {
        PyErr_Clear();
        return 0;
    }
    if (PyDict_Watch(g_dict_watcher, PyModule_GetDict(module)) < 0 ||
        PyDict_Watch(g_dict_watcher, PyModule_GetDict(st->numpy)) < 0)
        return -1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(st->path_internals); ++i)
        if (PyDict_Watch(g_dict_watcher, PyTuple_GET_ITEM(PyTuple_GET_ITEM(st->path_internals, i), 0)) < 0)
            return -1;
    if (watch_path_classes(st) < 0) PyErr_Clear();
    if (g_function_watcher < 0 && (g_function_watcher = PyFunction_AddWatcher(on_function_change)) < 0)
        PyErr_Clear();
    return 0;
}

bool is_genuine_numpy(State* st, PyObject* np) {
    if (np != st->numpy) return false;
    PyObject* ns = PyModule_GetDict(st->numpy);
    return PyDict_GetItemWithError(ns, st->s_asarray) == st->np_asarray &&
           PyDict_GetItemWithError(ns, st->s_float32) == st->np_float32 &&
           PyDict_GetItemWithError(ns, st->s_clip) == st->np_clip;
}

bool is_genuine_path(State* st, PyObject* path, bool* memo) {
    auto* type = reinterpret_cast<PyTypeObject*>(st->posix_path_type);
    *memo = reports_changes(type);
    if (Py_TYPE(path) != type) return false;
    PyObject* names = st->path_method_names;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject* now = _PyType_Lookup(type, PyTuple_GET_ITEM(names, i));
        if (now != PyTuple_GET_ITEM(st->path_methods, i)) return false;
    }
    return sites_unchanged(st->path_internals);
}

bool sites_unchanged(PyObject* sites) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sites); ++i) {
        PyObject* site = PyTuple_GET_ITEM(sites, i);
        PyObject* now = PyDict_GetItemWithError(PyTuple_GET_ITEM(site, 0), PyTuple_GET_ITEM(site, 1));
        if (now != PyTuple_GET_ITEM(site, 2)) return false;
    }
    return true;
}
