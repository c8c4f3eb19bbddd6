// Split resolution: data.yaml loaded and the split's images directory and its
// sibling `labels` directory found, with the three split errors.
#include "walk.h"

namespace {

// data.yaml opened as strict UTF-8 text, loaded with yaml.safe_load and closed
// before anything else happens, whether or not loading succeeded; a falsy
// document becomes an empty mapping.
Ref load_spec(PyObject* module, PyObject* path) {
    State* st = state_of(module);
    Ref open = lookup(module, st->s_open);
    Ref file = open ? call(open.get(), {path, st->s_r, st->s_utf_8}, st->kw_encoding) : Ref();
    if (!file) return {};
    Ref yaml = lookup(module, st->s_yaml);
    Ref safe_load = yaml ? attr(yaml.get(), st->s_safe_load) : Ref();
    Ref spec = safe_load ? call(safe_load.get(), {file.get()}) : Ref();
    PyObject* pending = PyErr_GetRaisedException();
    Ref closed = call_method(file.get(), st->s_close, {});
    if (pending) {
        if (closed) {
            PyErr_SetRaisedException(pending);
        } else {
            PyObject* close_error = PyErr_GetRaisedException();
            PyException_SetContext(close_error, pending);
            PyErr_SetRaisedException(close_error);
        }
        return {};
    }
    if (!closed) return {};
    int t = truth(spec);
    if (t < 0) return {};
    return t ? spec : Ref::steal(PyDict_New());
}

// The keys tried for `split`: "val" and "valid" stand in for each other.
Ref split_keys(State* st, PyObject* split) {
    Ref aliases = Ref::steal(Py_BuildValue("{O:(OO),O:(OO)}", st->s_val, st->s_val, st->s_valid, st->s_valid,
                                           st->s_valid, st->s_val));
    if (!aliases) return {};
    PyObject* keys;
    int found = PyDict_GetItemRef(aliases.get(), split, &keys);
    if (found < 0) return {};
    return found ? Ref::steal(keys) : Ref::steal(PyTuple_Pack(1, split));
}

// The value under the first tried key that is truthy, or None.
Ref split_entry(State* st, PyObject* spec, PyObject* split) {
    Ref keys = split_keys(st, split);
    if (!keys) return {};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keys.get()); ++i) {
        Ref value = call_method(spec, st->s_get, {PyTuple_GET_ITEM(keys.get(), i)});
        int t = truth(value);
        if (t < 0) return {};
        if (t) return value;
    }
    return Ref::borrow(Py_None);
}

// The sorted list of spec's keys among the four split names the error reports.
Ref present_splits(State* st, PyObject* spec) {
    Ref known = Ref::steal(PyTuple_Pack(4, st->s_train, st->s_val, st->s_valid, st->s_test));
    Ref present = known ? Ref::steal(PyList_New(0)) : Ref();
    Ref it = present ? Ref::steal(PyObject_GetIter(spec)) : Ref();
    if (!it) return {};
    while (Ref key = Ref::steal(PyIter_Next(it.get()))) {
        int c = PySequence_Contains(known.get(), key.get());
        if (c < 0 || (c && PyList_Append(present.get(), key.get()) < 0)) return {};
    }
    if (PyErr_Occurred() || PyList_Sort(present.get()) < 0) return {};
    return present;
}

Ref raise_missing_split(State* st, PyObject* yaml_path, PyObject* spec, PyObject* split) {
    Ref present = present_splits(st, spec);
    Ref a = present ? text_of(yaml_path) : Ref();
    Ref b = a ? text_of(split) : Ref();
    Ref c = b ? text_of(present.get()) : Ref();
    if (c) PyErr_Format(PyExc_ValueError, "%U: no '%U' split. Present: %U", a.get(), b.get(), c.get());
    return {};
}

// A path's is_dir(): 1, 0 or -1.
int is_dir(State* st, PyObject* path) { return truth(call_method(path, st->s_is_dir, {})); }

}  // namespace

// data.yaml loaded, and the split's images and labels directories found.
bool resolve_split(PyObject* module, PyObject* yaml_path, PyObject* spec, PyObject* split, Split& out,
                   Scope& scope, Ref& place) {
    State* st = state_of(module);
    scope = Scope::DataYaml;
    place = Ref::borrow(yaml_path);
    Ref path_type = lookup(module, st->s_Path);
    Ref path = path_type ? call(path_type.get(), {yaml_path}) : Ref();
    if (!path) return false;
    // A caller that loaded data.yaml itself (once for several splits, or from a
    // pipe that reads only once) hands the mapping over; it was loaded as here.
    out.spec = spec ? Ref::borrow(spec) : load_spec(module, path.get());
    if (!out.spec) return false;
    Ref rel = split_entry(st, out.spec.get(), split);
    int t = truth(rel);
    if (t < 0) return false;
    scope = Scope::Split;
    if (!t) return raise_missing_split(st, yaml_path, out.spec.get(), split), false;

    Ref parent = attr(path.get(), st->s_parent);
    Ref rel_text = parent ? Ref::steal(PyObject_Str(rel.get())) : Ref();
    Ref joined = rel_text ? Ref::steal(PyNumber_TrueDivide(parent.get(), rel_text.get())) : Ref();
    out.images_dir = joined ? call_method(joined.get(), st->s_resolve, {}) : Ref();
    if (!out.images_dir || (t = is_dir(st, out.images_dir.get())) < 0) return false;
    if (!t) {
        Ref a = text_of(yaml_path), b = a ? text_of(split) : Ref(),
            c = b ? text_of(out.images_dir.get()) : Ref();
        if (c)
            PyErr_Format(PyExc_ValueError, "%U: split '%U' points at %U, which does not exist", a.get(),
                         b.get(), c.get());
        return false;
    }
    place = out.images_dir;
    Ref images_parent = attr(out.images_dir.get(), st->s_parent);
    out.labels_dir =
        images_parent ? Ref::steal(PyNumber_TrueDivide(images_parent.get(), st->s_labels)) : Ref();
    if (!out.labels_dir || (t = is_dir(st, out.labels_dir.get())) < 0) return false;
    if (!t) {
        Ref a = text_of(out.images_dir.get());
        if (a) PyErr_Format(PyExc_ValueError, "%U: no sibling 'labels' directory", a.get());
        return false;
    }
    return true;
}
