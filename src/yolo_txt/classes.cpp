// Class-id resolution: the id field of a label line to the class name that
// data.yaml's `names` gives for it, as a list (older exports) or an id-to-name
// map (newer ones).
#include "classes.h"

#include "module.h"

namespace {

// The location prefix of a message: `where` itself when it is text, else str(where).
Ref where_text(PyObject* where) {
    if (PyUnicode_Check(where)) return Ref::borrow(where);
    return Ref::steal(PyObject_Str(where));
}

// Raises ValueError `text` with no cause and its context suppressed, as
// `raise ValueError(text) from None` does.
void raise_without_cause(PyObject* text) {
    Ref exc = Ref::steal(PyObject_CallOneArg(PyExc_ValueError, text));
    if (!exc) return;
    PyException_SetCause(exc.get(), nullptr);  // also sets __suppress_context__
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
}

// Replaces the pending ValueError of int(raw) by the module's not-an-integer
// error. The conversion error stays the handled exception while the message is
// built, so that it becomes the new error's (hidden) context exactly as inside an
// `except ValueError:` block.
Ref not_an_integer(PyObject* raw, PyObject* where) {
    Ref conversion = Ref::steal(PyErr_GetRaisedException());
    Ref outer = Ref::steal(PyErr_GetHandledException());
    PyErr_SetHandledException(conversion.get());
    if (Ref prefix = where_text(where)) {
        Ref text = Ref::steal(PyUnicode_FromFormat("%U: class id %R is not an integer", prefix.get(), raw));
        if (text) raise_without_cause(text.get());
    }
    PyErr_SetHandledException(outer.get());
    return {};
}

// The entry as a class name: text unchanged, anything else through str().
Ref as_name(Ref entry) {
    if (!entry || PyUnicode_Check(entry.get())) return entry;
    return Ref::steal(PyObject_Str(entry.get()));
}

// The not-in-names error, listing the map's keys sorted by the host's ordering
// (whose TypeError for unorderable keys passes through).
Ref missing_key(PyObject* names, PyObject* idx, PyObject* where) {
    Ref prefix = where_text(where);
    if (!prefix) return {};
    Ref keys = Ref::steal(PySequence_List(names));
    if (!keys || PyList_Sort(keys.get()) < 0) return {};
    PyErr_Format(PyExc_ValueError, "%U: class id %S not in data.yaml names %S", prefix.get(), idx,
                 keys.get());
    return {};
}

// `names` as an id-to-name map: the key equal to `idx` under the host's equality.
Ref from_map(PyObject* names, PyObject* idx, PyObject* where) {
    int found = PySequence_Contains(names, idx);
    if (found < 0) return {};
    if (!found) return missing_key(names, idx, where);
    return as_name(Ref::steal(PyObject_GetItem(names, idx)));
}

// `names` as a list: `idx` is a position from the front, never from the end.
Ref from_list(PyObject* names, PyObject* idx, PyObject* where) {
    Py_ssize_t n = PyObject_Size(names);
    if (n < 0) return {};
    int overflow = 0;
    long long pos = PyLong_AsLongLongAndOverflow(idx, &overflow);
    if (pos == -1 && PyErr_Occurred()) return {};
    if (overflow || pos < 0 || pos >= n) {
        Ref prefix = where_text(where);
        if (prefix)
            PyErr_Format(PyExc_ValueError, "%U: class id %S out of range for %zd names in data.yaml",
                         prefix.get(), idx, n);
        return {};
    }
    if (PyList_CheckExact(names)) return as_name(Ref::steal(PyList_GetItemRef(names, pos)));
    return as_name(Ref::steal(PyObject_GetItem(names, idx)));
}

// spec.get("names"); an exact dict's get cannot be overridden, so it is read directly.
Ref names_of(State* st, PyObject* spec) {
    if (PyDict_CheckExact(spec)) {
        PyObject* found;
        if (PyDict_GetItemRef(spec, st->s_names, &found) < 0) return {};
        return found ? Ref::steal(found) : Ref::borrow(Py_None);
    }
    return call_method(spec, st->s_get, {st->s_names});
}

}  // namespace

Ref class_id_of(PyObject* raw, PyObject* where) {
    Ref idx = Ref::steal(PyNumber_Long(raw));
    if (idx || !PyErr_ExceptionMatches(PyExc_ValueError)) return idx;
    return not_an_integer(raw, where);
}

Ref class_name_of(State* st, PyObject* spec, PyObject* idx, PyObject* where) {
    Ref names = names_of(st, spec);
    if (!names) return {};
    if (PyDict_Check(names.get())) return from_map(names.get(), idx, where);
    if (PyList_Check(names.get())) return from_list(names.get(), idx, where);
    PyErr_SetString(PyExc_ValueError, "data.yaml has no usable 'names' entry");
    return {};
}

// _class_name(spec, raw, where): the id is checked before `names` is read.
PyObject* class_name_body(PyObject* module, PyObject* const* args) {
    Ref idx = class_id_of(args[1], args[2]);
    if (!idx) return nullptr;
    return class_name_of(state_of(module), args[0], idx.get(), args[2]).release();
}
