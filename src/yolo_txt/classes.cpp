// Class-id resolution: the id field of a label line to the class name that
// data.yaml's `names` gives for it, as a list (older exports) or an id-to-name
// map (newer ones).
#include "classes.h"

#include "dispatch.h"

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
    bool exact = PyDict_CheckExact(names);
    int found = exact ? PyDict_Contains(names, idx) : PySequence_Contains(names, idx);
    if (found < 0) return {};
    if (!found) return missing_key(names, idx, where);
    PyObject* entry;
    if (!exact) return as_name(Ref::steal(PyObject_GetItem(names, idx)));
    if (PyDict_GetItemRef(names, idx, &entry) == 0) PyErr_SetObject(PyExc_KeyError, idx);
    return as_name(Ref::steal(entry));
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

namespace {

// The largest id the table holds: larger ids are looked up in the map itself.
constexpr long long kTableIds = 1 << 16;

// True when every key of the exact dict `d` passes `exact_key`: looking any
// key up in it then runs no code but the interpreter's own.
template <class Check>
bool keys_are(PyObject* d, Check exact_key) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(d, &pos, &key, &value))
        if (!exact_key(key)) return false;
    return true;
}

bool exact_text(PyObject* key) { return PyUnicode_CheckExact(key); }
bool exact_int(PyObject* key) { return PyLong_CheckExact(key); }

}  // namespace

void ClassNames::refill(State* st, PyObject* spec) {
    by_id_.clear();
    if (!PyDict_CheckExact(spec) || !keys_are(spec, exact_text)) return;
    PyObject* names = PyDict_GetItemWithError(spec, st->s_names);  // cannot fail: text keys only
    if (!names || !PyDict_CheckExact(names) || !keys_are(names, exact_int)) return;
    if (!watch_dict(spec) || !watch_dict(names)) return;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(names, &pos, &key, &value)) {
        int overflow;
        long long id = PyLong_AsLongLongAndOverflow(key, &overflow);
        if (overflow || id < 0 || id >= kTableIds || !PyUnicode_CheckExact(value)) continue;
        if (by_id_.size() <= static_cast<size_t>(id)) by_id_.resize(static_cast<size_t>(id) + 1);
        by_id_[static_cast<size_t>(id)] = Ref::borrow(value);
    }
}

Ref ClassNames::name_of(State* st, PyObject* spec, PyObject* idx, PyObject* where) {
    uint64_t generation;
    bool watched = dispatch_generation(&generation);
    if (!current_ || generation_ != generation) {
        if (watched) refill(st, spec);  // runs no host code, so the generation stays
        generation_ = generation;
        current_ = watched;
    }
    if (current_ && PyLong_CheckExact(idx)) {
        int overflow;
        long long id = PyLong_AsLongLongAndOverflow(idx, &overflow);
        if (!overflow && id >= 0 && static_cast<size_t>(id) < by_id_.size() &&
            by_id_[static_cast<size_t>(id)])
            return by_id_[static_cast<size_t>(id)];
    }
    return class_name_of(st, spec, idx, where);
}
