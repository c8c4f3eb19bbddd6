#include "function.h"

#include "guarded.h"

#include <array>
#include <utility>

namespace {

// The constant the compiled body calls, replaced by the native entry.
constexpr char kPlaceholder[] = "native";

Py_ssize_t param_count(const FunctionSpec& spec) {
    Py_ssize_t n = 0;
    while (spec.params[n]) ++n;
    return n;
}

// Where the interpreter enters a function body. The function's own code calls
// it with every parameter bound; called by hand, it still takes exactly as many.
template <FunctionId id>
PyObject* native_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    const FunctionSpec& spec = kFunctions[id];
    Py_ssize_t nparams = param_count(spec);
    if (nargs != nparams) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd argument%s (%zd given)", spec.name, nparams,
                     nparams == 1 ? "" : "s", nargs);
        return nullptr;
    }
#ifdef YOLO_TXT_LEAK_DEMO
    // A deliberate leak of one reference per call, so the leak checks can be
    // seen to fail; never defined in a product build.
    if (nargs > 0) Py_INCREF(args[0]);
#endif
    return guarded([&] { return spec.body(module, args); });
}

template <size_t... I>
std::array<PyMethodDef, FN_COUNT> native_defs(std::index_sequence<I...>) {
    return {{{kFunctions[I].name,
              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(native_entry<FunctionId(I)>)),
              METH_FASTCALL, nullptr}...}};
}

PyMethodDef* native_def(FunctionId id) {
    static std::array<PyMethodDef, FN_COUNT> defs = native_defs(std::make_index_sequence<FN_COUNT>());
    return &defs[id];
}

// The code of `def name(p, ...): return NATIVE(p, ...)`, compiled as any
// module's function is. NATIVE is a placeholder constant: the conditional keeps
// it a plain constant of the code, where a bare constant call would draw the
// compiler's "not callable" warning.
Ref compiled(const FunctionSpec& spec, PyObject* params, PyObject* filename) {
    Ref sep = Ref::steal(PyUnicode_FromString(", "));
    Ref joined = sep ? Ref::steal(PyUnicode_Join(sep.get(), params)) : Ref();
    Ref source =
        joined ? Ref::steal(PyUnicode_FromFormat("def %s(%U): return ('%s' if 1 else '%s')(%U)\n", spec.name,
                                                 joined.get(), kPlaceholder, kPlaceholder, joined.get()))
               : Ref();
    const char* text = source ? PyUnicode_AsUTF8(source.get()) : nullptr;
    Ref module_code =
        text ? Ref::steal(Py_CompileStringObject(text, filename, Py_file_input, nullptr, -1)) : Ref();
    if (!module_code) return {};
    PyObject* consts = reinterpret_cast<PyCodeObject*>(module_code.get())->co_consts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i)
        if (PyCode_Check(PyTuple_GET_ITEM(consts, i))) return Ref::borrow(PyTuple_GET_ITEM(consts, i));
    PyErr_SetString(PyExc_SystemError, "compiled definition holds no code");
    return {};
}

// `code` calling `native` where it called the placeholder.
Ref calling(PyObject* code, PyObject* native) {
    PyObject* consts = reinterpret_cast<PyCodeObject*>(code)->co_consts;
    Py_ssize_t n = PyTuple_GET_SIZE(consts);
    Ref replaced = Ref::steal(PyTuple_New(n));
    if (!replaced) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* c = PyTuple_GET_ITEM(consts, i);
        bool placeholder = PyUnicode_Check(c) && PyUnicode_EqualToUTF8(c, kPlaceholder);
        PyTuple_SET_ITEM(replaced.get(), i, Py_NewRef(placeholder ? native : c));
    }
    Ref replace = Ref::steal(PyObject_GetAttrString(code, "replace"));
    Ref kwargs = replace ? Ref::steal(Py_BuildValue("{s:O}", "co_consts", replaced.get())) : Ref();
    return kwargs ? Ref::steal(PyObject_VectorcallDict(replace.get(), nullptr, 0, kwargs.get())) : Ref();
}

Ref param_names(const FunctionSpec& spec) {
    Py_ssize_t n = param_count(spec);
    Ref params = Ref::steal(PyTuple_New(n));
    if (!params) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* s = PyUnicode_InternFromString(spec.params[i]);
        if (!s) return {};
        PyTuple_SET_ITEM(params.get(), i, s);
    }
    return params;
}

// The annotations dict: parameter names in order, then "return".
Ref annotations_of(const FunctionSpec& spec, PyObject* params) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return {};
    Py_ssize_t n = PyTuple_GET_SIZE(params);
    for (Py_ssize_t i = 0; i <= n; ++i) {
        Ref key =
            Ref::steal(i < n ? Py_NewRef(PyTuple_GET_ITEM(params, i)) : PyUnicode_InternFromString("return"));
        Ref value = key ? Ref::steal(PyUnicode_FromString(spec.annotations[i])) : Ref();
        if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
    }
    return dict;
}

// The attributes a def statement would give: defaults, annotations, docstring.
int describe(PyObject* fn, const FunctionSpec& spec, PyObject* params) {
    Ref annotations = annotations_of(spec, params);
    if (!annotations || PyFunction_SetAnnotations(fn, annotations.get()) < 0) return -1;
    if (spec.last_default) {
        Ref defaults = Ref::steal(Py_BuildValue("(s)", spec.last_default));
        if (!defaults || PyFunction_SetDefaults(fn, defaults.get()) < 0) return -1;
    }
    if (spec.doc) {
        Ref doc = Ref::steal(PyUnicode_FromString(spec.doc));
        if (!doc || PyObject_SetAttrString(fn, "__doc__", doc.get()) < 0) return -1;
    }
    return 0;
}

}  // namespace

PyObject* function_new(PyObject* module, FunctionId id, PyObject* filename) {
    const FunctionSpec& spec = kFunctions[id];
    Ref params = param_names(spec);
    Ref modname = params ? Ref::steal(PyObject_GetAttrString(module, "__name__")) : Ref();
    Ref native = modname ? Ref::steal(PyCMethod_New(native_def(id), module, modname.get(), nullptr)) : Ref();
    Ref code = native ? compiled(spec, params.get(), filename) : Ref();
    Ref made = code ? calling(code.get(), native.get()) : Ref();
    Ref fn = made ? Ref::steal(PyFunction_New(made.get(), PyModule_GetDict(module))) : Ref();
    if (!fn || describe(fn.get(), spec, params.get()) < 0) return nullptr;
    return fn.release();
}
