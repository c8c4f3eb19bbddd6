#include "function.h"

#include <cstddef>

namespace {

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    Py_ssize_t nparams;
    PyObject* module;       // strong: globals lookups and module state
    PyObject* params;       // tuple of interned parameter names
    PyObject* name;         // __name__ and __qualname__
    PyObject* modname;      // __module__
    PyObject* doc;          // __doc__
    PyObject* defaults;     // __defaults__: tuple or None
    PyObject* kwdefaults;   // __kwdefaults__
    PyObject* annotations;  // __annotations__: dict
};

Function* as_function(PyObject* self) { return reinterpret_cast<Function*>(self); }

// The names of the missing parameters, as CPython lists them: 'a', 'a' and 'b',
// or 'a', 'b', and 'c'.
Ref missing_list(Function* f, PyObject* const* bound) {
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return {};
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        if (bound[i]) continue;
        Ref quoted = Ref::steal(PyUnicode_FromFormat("'%U'", PyTuple_GET_ITEM(f->params, i)));
        if (!quoted || PyList_Append(names.get(), quoted.get()) < 0) return {};
    }
    Py_ssize_t n = PyList_GET_SIZE(names.get());
    if (n == 1) return Ref::borrow(PyList_GET_ITEM(names.get(), 0));
    Ref last = Ref::borrow(PyList_GET_ITEM(names.get(), n - 1));
    if (PyList_SetSlice(names.get(), n - 1, n, nullptr) < 0) return {};
    Ref sep = Ref::steal(PyUnicode_FromString(", "));
    if (!sep) return {};
    Ref head = Ref::steal(PyUnicode_Join(sep.get(), names.get()));
    if (!head) return {};
    return Ref::steal(PyUnicode_FromFormat(n == 2 ? "%U and %U" : "%U, and %U", head.get(), last.get()));
}

PyObject* raise_missing(Function* f, PyObject* const* bound, Py_ssize_t count) {
    Ref list = missing_list(f, bound);
    if (!list) return nullptr;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", f->name, count,
                 count == 1 ? "" : "s", list.get());
    return nullptr;
}

PyObject* raise_too_many(Function* f, Py_ssize_t given, Py_ssize_t ndefaults) {
    Py_ssize_t required = f->nparams - ndefaults;
    if (ndefaults)
        PyErr_Format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given",
                     f->name, required, f->nparams, given, given == 1 ? "was" : "were");
    else
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", f->name,
                     f->nparams, f->nparams == 1 ? "" : "s", given, given == 1 ? "was" : "were");
    return nullptr;
}

// Index of the parameter a keyword names, or -1: identity first, then equality.
Py_ssize_t param_index(Function* f, PyObject* keyword) {
    for (Py_ssize_t i = 0; i < f->nparams; ++i)
        if (PyTuple_GET_ITEM(f->params, i) == keyword) return i;
    for (Py_ssize_t i = 0; i < f->nparams; ++i)
        if (PyUnicode_Compare(PyTuple_GET_ITEM(f->params, i), keyword) == 0) return i;
    return -1;
}

// The parameter name closest to a mistyped keyword, or null: the interpreter's
// own suggestion, so that the message reads as a Python function's would.
Ref suggest_keyword(Function* f, PyObject* keyword) {
    Ref suggestions = Ref::steal(PyImport_ImportModule("_suggestions"));
    Ref names = suggestions ? Ref::steal(PySequence_List(f->params)) : Ref();
    Ref found = names ? Ref::steal(PyObject_CallMethod(suggestions.get(), "_generate_suggestions", "OO",
                                                       names.get(), keyword))
                      : Ref();
    PyErr_Clear();
    if (!found || found.get() == Py_None) return {};
    return found;
}

PyObject* raise_unexpected(Function* f, PyObject* keyword) {
    Ref suggestion = suggest_keyword(f, keyword);
    if (suggestion)
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     f->name, keyword, suggestion.get());
    else
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->name, keyword);
    return nullptr;
}

// Python's binding for positional-or-keyword parameters, in CPython's order of
// checks: keywords, then the positional count, then defaults and missing ones.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Function* f = as_function(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
#ifdef YOLO_TXT_LEAK_DEMO
    // A deliberate leak of one reference per call, so the leak checks can be
    // seen to fail; never defined in a product build.
    if (nargs > 0) Py_INCREF(args[0]);
#endif
    PyObject* bound[kMaxParams] = {};
    for (Py_ssize_t i = 0; i < nargs && i < f->nparams; ++i) bound[i] = args[i];

    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = param_index(f, keyword);
        if (i < 0) return raise_unexpected(f, keyword);
        if (bound[i]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->name, keyword);
            return nullptr;
        }
        bound[i] = args[nargs + k];
    }

    Py_ssize_t ndefaults = f->defaults == Py_None ? 0 : PyTuple_GET_SIZE(f->defaults);
    if (nargs > f->nparams) return raise_too_many(f, nargs, ndefaults);

    Py_ssize_t missing = 0;
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        if (bound[i]) continue;
        Py_ssize_t d = i - (f->nparams - ndefaults);
        if (d >= 0)
            bound[i] = PyTuple_GET_ITEM(f->defaults, d);
        else
            ++missing;
    }
    if (missing) return raise_missing(f, bound, missing);

    // Defaults are borrowed from a tuple the body may cause to be replaced.
    Ref keep = Ref::borrow(f->defaults);
    return f->spec->body(f->module, bound);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->module);
    Py_VISIT(f->params);
    Py_VISIT(f->name);
    Py_VISIT(f->modname);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    return PyObject_VisitManagedDict(self, visit, arg);
}

int function_clear(PyObject* self) {
    Function* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->params);
    Py_CLEAR(f->name);
    Py_CLEAR(f->modname);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    PyObject_ClearManagedDict(self);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->name, self);
}

// Bound as a method when stored on a class, as a Python function is.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Pickled by qualified name, looked up again in its module on load.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->name); }

PyObject* get_globals(PyObject* self, void*) {
    return Py_NewRef(PyModule_GetDict(as_function(self)->module));
}

PyObject* get_defaults(PyObject* self, void*) { return Py_NewRef(as_function(self)->defaults); }

int set_defaults(PyObject* self, PyObject* value, void*) {
    Function* f = as_function(self);
    if (value == nullptr) value = Py_None;
    if (value != Py_None && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    if (value != Py_None && PyTuple_GET_SIZE(value) > f->nparams) {
        PyErr_Format(PyExc_ValueError, "%U() has %zd parameters; __defaults__ may hold at most that many",
                     f->name, f->nparams);
        return -1;
    }
    Py_SETREF(f->defaults, Py_NewRef(value));
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) { return Py_NewRef(as_function(self)->annotations); }

int set_annotations(PyObject* self, PyObject* value, void*) {
    Function* f = as_function(self);
    if (value == nullptr || value == Py_None) {
        value = PyDict_New();
        if (!value) return -1;
    } else if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    } else {
        Py_INCREF(value);
    }
    Py_SETREF(f->annotations, value);
    return 0;
}

// inspect.Signature built from the live __defaults__ and __annotations__, as
// inspect would build it for a Python function.
PyObject* get_signature(PyObject* self, void*) {
    Function* f = as_function(self);
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref parameter = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref signature = parameter ? Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature")) : Ref();
    Ref kind =
        signature ? Ref::steal(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD")) : Ref();
    Ref empty = kind ? Ref::steal(PyObject_GetAttrString(parameter.get(), "empty")) : Ref();
    Ref params = empty ? Ref::steal(PyList_New(0)) : Ref();
    if (!params) return nullptr;
    Ref defaults = Ref::borrow(f->defaults);
    Ref annotations = Ref::borrow(f->annotations);
    Py_ssize_t ndefaults = defaults.get() == Py_None ? 0 : PyTuple_GET_SIZE(defaults.get());
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        PyObject* pname = PyTuple_GET_ITEM(f->params, i);
        Py_ssize_t d = i - (f->nparams - ndefaults);
        PyObject* dflt = d >= 0 ? PyTuple_GET_ITEM(defaults.get(), d) : empty.get();
        PyObject* ann = PyDict_GetItemWithError(annotations.get(), pname);
        if (!ann && PyErr_Occurred()) return nullptr;
        Ref kwargs =
            Ref::steal(Py_BuildValue("{s:O,s:O}", "default", dflt, "annotation", ann ? ann : empty.get()));
        Ref pargs = kwargs ? Ref::steal(PyTuple_Pack(2, pname, kind.get())) : Ref();
        Ref p = pargs ? Ref::steal(PyObject_Call(parameter.get(), pargs.get(), kwargs.get())) : Ref();
        if (!p || PyList_Append(params.get(), p.get()) < 0) return nullptr;
    }
    PyObject* ret = PyDict_GetItemString(annotations.get(), "return");
    Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "return_annotation", ret ? ret : empty.get()));
    Ref sargs = kwargs ? Ref::steal(PyTuple_Pack(1, params.get())) : Ref();
    if (!sargs) return nullptr;
    return PyObject_Call(signature.get(), sargs.get(), kwargs.get());
}

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {"__name__", Py_T_OBJECT_EX, offsetof(Function, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(Function, name), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(Function, modname), 0, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(Function, doc), 0, nullptr},
    {"__kwdefaults__", Py_T_OBJECT_EX, offsetof(Function, kwdefaults), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "velmor_rt.data.parsers.yolo_txt.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_MANAGED_DICT |
        Py_TPFLAGS_MANAGED_WEAKREF | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// The annotations dict: parameter names in order, then "return".
Ref annotations_of(const FunctionSpec* spec, PyObject* params) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return {};
    Py_ssize_t n = PyTuple_GET_SIZE(params);
    for (Py_ssize_t i = 0; i <= n; ++i) {
        Ref key =
            Ref::steal(i < n ? Py_NewRef(PyTuple_GET_ITEM(params, i)) : PyUnicode_InternFromString("return"));
        Ref value = key ? Ref::steal(PyUnicode_FromString(spec->annotations[i])) : Ref();
        if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
    }
    return dict;
}

}  // namespace

PyObject* function_type_new(PyObject* module) {
    return PyType_FromModuleAndSpec(module, &function_spec, nullptr);
}

PyObject* function_new(PyObject* type, PyObject* module, const FunctionSpec* spec) {
    Py_ssize_t nparams = 0;
    while (spec->params[nparams]) ++nparams;
    Ref params = Ref::steal(PyTuple_New(nparams));
    if (!params) return nullptr;
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        PyObject* s = PyUnicode_InternFromString(spec->params[i]);
        if (!s) return nullptr;
        PyTuple_SET_ITEM(params.get(), i, s);
    }
    Ref name = Ref::steal(PyUnicode_InternFromString(spec->name));
    Ref modname = name ? Ref::steal(PyObject_GetAttrString(module, "__name__")) : Ref();
    Ref doc = modname ? Ref::steal(spec->doc ? PyUnicode_FromString(spec->doc) : Py_NewRef(Py_None)) : Ref();
    Ref defaults =
        doc ? Ref::steal(spec->last_default ? Py_BuildValue("(s)", spec->last_default) : Py_NewRef(Py_None))
            : Ref();
    Ref annotations = defaults ? annotations_of(spec, params.get()) : Ref();
    if (!annotations) return nullptr;

    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(type);
    Function* f = reinterpret_cast<Function*>(tp->tp_alloc(tp, 0));
    if (!f) return nullptr;
    f->vectorcall = function_vectorcall;
    f->spec = spec;
    f->nparams = nparams;
    f->module = Py_NewRef(module);
    f->params = params.release();
    f->name = name.release();
    f->modname = modname.release();
    f->doc = doc.release();
    f->defaults = defaults.release();
    f->kwdefaults = Py_NewRef(Py_None);
    f->annotations = annotations.release();
    return reinterpret_cast<PyObject*>(f);
}
