// The module definition: what importing velmor_rt.data.parsers.yolo_txt does,
// the namespace it leaves behind, and the seven functions' public faces.
#define YOLO_TXT_IMPORTS_NUMPY_API
#include "numpy_api.h"

#include "dispatch.h"
#include "function.h"
#include "images.h"
#include "module.h"

#include <initializer_list>
#include <utility>

namespace {

const char kModuleDoc[] =
    "YOLO/Roboflow text parser \u2014 one .txt of normalised coordinates per image.\n"
    "\n"
    "Pointed at a `data.yaml`, which is the only file in a YOLO export that names\n"
    "the classes. Everything else is convention: images under `<split>/images/`,\n"
    "labels under `<split>/labels/` with the same stem and a `.txt` extension.\n"
    "\n"
    "Two line shapes are accepted, because exporters emit both under the same\n"
    "extension and give no signal which you have:\n"
    "\n"
    "    cls cx cy w h                     axis-aligned box, 5 fields\n"
    "    cls x1 y1 x2 y2 ... xn yn         polygon / oriented box, odd field count\n"
    "\n"
    "**Polygons are converted to their axis-aligned bounding box, and the conversion\n"
    "is counted and warned about.** This model detects axis-aligned rectangles, so\n"
    "a polygon carries information it cannot represent, and silently discarding\n"
    "that is how someone concludes the model is broken when it was the import that\n"
    "threw the shape away. The same decision, and the same warning, as a rotated\n"
    "CVAT `<box>` \u2014 see cvat_xml.\n"
    "\n"
    "Coordinates are normalised to [0, 1] in a YOLO file. They are multiplied out by\n"
    "the real image size, which means the image must be readable at parse time.\n"
    "Image dimensions are NOT recorded anywhere in a YOLO label file \u2014 this is the\n"
    "format's one genuine deficiency, and it is why a missing image is fatal here\n"
    "rather than a warning.\n";

const char kImageSizeDoc[] =
    "(width, height) of an image on disk, or a hard error.\n"
    "\n"
    "    A YOLO label file stores only normalised coordinates, so without the real\n"
    "    size there is no way to recover pixels \u2014 this cannot degrade gracefully.\n"
    "    ";

const char kParseYoloDoc[] =
    "Parse one split of a YOLO dataset described by `data.yaml`.\n"
    "\n"
    "    `images_root` is accepted for interface symmetry with the other parsers and\n"
    "    is unused: a YOLO export locates its images relative to the yaml, and\n"
    "    honouring an override would silently pair labels with the wrong images.\n"
    "    ";

const char kClassNameDoc[] =
    "Resolve a numeric class id through data.yaml's `names`.\n"
    "\n"
    "    `names` is a list in older exports and a {id: name} map in newer ones, and\n"
    "    both appear in the wild.\n"
    "    ";

// The Params tables end in a null pointer. The Ann tables have no terminator and hold one entry
// more, the return type last: two parameters for `_find_image`, three annotations. Adding a
// parameter means extending both tables in step.
const char* const kImageSizeParams[] = {"path", nullptr};
const char* const kImageSizeAnn[] = {"str", "tuple[int, int]"};
const char* const kFindImageParams[] = {"labels_dir", "stem", nullptr};
const char* const kFindImageAnn[] = {"Path", "str", "Path | None"};
const char* const kParseYoloParams[] = {"yaml_path", "labelspace", "images_root", "split", nullptr};
const char* const kParseYoloAnn[] = {"str", "LabelSpace", "str", "str", "list[ImageRecord]"};
const char* const kClassNameParams[] = {"spec", "raw", "where", nullptr};
const char* const kClassNameAnn[] = {"dict", "str", "str", "str"};
// `_from_cxcywh` and `_from_polygon` share this table, and `_clip` differs from them just in its
// first parameter's name, so the three use one annotation table.
const char* const kVectorParams[] = {"v", "w", "h", nullptr};
const char* const kBoxParams[] = {"box", "w", "h", nullptr};
const char* const kGeometryAnn[] = {"np.ndarray", "int", "int", "np.ndarray"};

}  // namespace

// In the order they are bound; indexed by FunctionId.
const FunctionSpec kFunctions[FN_COUNT] = {
    {"_image_size", kImageSizeDoc, kImageSizeParams, kImageSizeAnn, nullptr, image_size_body},
    {"_find_image", nullptr, kFindImageParams, kFindImageAnn, nullptr, find_image_body},
    {"parse_yolo", kParseYoloDoc, kParseYoloParams, kParseYoloAnn, "train", parse_yolo_body},
    {"_class_name", kClassNameDoc, kClassNameParams, kClassNameAnn, nullptr, class_name_body},
    {"_from_cxcywh", nullptr, kVectorParams, kGeometryAnn, nullptr, from_cxcywh_body},
    {"_from_polygon", nullptr, kVectorParams, kGeometryAnn, nullptr, from_polygon_body},
    {"_clip", nullptr, kBoxParams, kGeometryAnn, nullptr, clip_body},
};

namespace {

const char* const kImageExts[] = {".jpg", ".jpeg", ".png", ".bmp", ".tif", ".tiff", ".webp"};

// `__import__(name, globals, None, fromlist, level)` through the builtins, as
// the import statement calls it.
Ref import_name(PyObject* module, const char* name, PyObject* fromlist, int level) {
    // Both lookups give borrowed references. PyDict_GetItemString reports a missing key as null
    // with no exception, so the ImportError has to be set by hand. Looking the name up on each
    // import honours a replaced `__import__`.
    Ref import = Ref::borrow(PyDict_GetItemString(PyEval_GetBuiltins(), "__import__"));
    if (!import) {
        PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return {};
    }
    Ref pyname = Ref::steal(PyUnicode_FromString(name));
    // A failed name skips the level, so the one test below covers both allocations.
    Ref lvl = pyname ? Ref::steal(PyLong_FromLong(level)) : Ref();
    if (!lvl) return {};
    // The module's dict is passed as globals because a relative level is resolved from the package
    // names stored in it. A null fromlist becomes None, as in a plain `import` statement.
    return call(import.get(),
                {pyname.get(), PyModule_GetDict(module), Py_None, fromlist ? fromlist : Py_None, lvl.get()});
}

// What `from <from> import <attr>` binds: the attribute, else the submodule of
// that name, else the statement's ImportError.
Ref import_from(PyObject* from, const char* attr) {
    Ref value = Ref::steal(PyObject_GetAttrString(from, attr));
    // An AttributeError alone leads to the submodule fallback. Another exception, such as one
    // raised by a module's own `__getattr__`, goes to the caller unchanged.
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    Ref pkgname = Ref::steal(PyObject_GetAttrString(from, "__name__"));
    if (!pkgname) {
        PyErr_Clear();
    } else if (PyUnicode_Check(pkgname.get())) {
        // In a circular import the submodule can already be in sys.modules while its parent has no
        // attribute for it yet. With package `a.b` and attr `c`, the key looked up is `a.b.c`.
        Ref full = Ref::steal(PyUnicode_FromFormat("%U.%s", pkgname.get(), attr));
        if (!full) return {};
        Ref sub = Ref::steal(PyImport_GetModule(full.get()));
        // PyImport_GetModule gives null without an exception when the key is absent; that case
        // falls through to the ImportError, while a real failure is returned as it stands.
        if (sub || PyErr_Occurred()) return sub;
    }
    // A module without a usable `__file__` makes this call raise. The error is dropped and the
    // null path selects the "unknown location" wording.
    Ref pkgpath = Ref::steal(PyModule_Check(from) ? PyModule_GetFilenameObject(from) : nullptr);
    PyErr_Clear();
    Ref pkg = pkgname ? pkgname : Ref::steal(PyUnicode_FromString("<unknown module name>"));
    if (!pkg) return {};
    Ref msg = Ref::steal(
        pkgpath
            ? PyUnicode_FromFormat("cannot import name '%s' from %R (%S)", attr, pkg.get(), pkgpath.get())
            : PyUnicode_FromFormat("cannot import name '%s' from %R (unknown location)", attr, pkg.get()));
    // This also fills the exception's `name` and `path` attributes. If the message could not be
    // built, the exception from that failure stays pending instead.
    if (msg) PyErr_SetImportError(msg.get(), pkg.get(), pkgpath ? pkgpath.get() : Py_None);
    return {};
}

// A null value means that the expression producing it has already set an exception, so callers can
// nest the import inside the call and test one result.
int bind(PyObject* module, PyObject* name, Ref value) {
    if (!value) return -1;
    return PyObject_SetAttr(module, name, value.get());
}

// `import <name> [as <bound>]`.
int bind_import(PyObject* module, PyObject* bound, const char* name) {
    return bind(module, bound, import_name(module, name, nullptr, 0));
}

// `from <name> import <attrs...>`, at the given relative level.
int bind_from(PyObject* module, const char* name, int level, std::initializer_list<PyObject*> attrs) {
    // The fromlist does more than name the attributes: with it `__import__` returns the module
    // named, where without it a dotted name would give the top-level package.
    Ref fromlist = tuple_of(attrs);
    if (!fromlist) return -1;
    Ref from = import_name(module, name, fromlist.get(), level);
    if (!from) return -1;
    // Names are bound one by one, so a failure part way leaves the earlier ones in the namespace
    // and returns -1 with the exception set.
    for (PyObject* a : attrs)
        if (bind(module, a, import_from(from.get(), PyUnicode_AsUTF8(a))) < 0) return -1;
    return 0;
}

int init_strings(State* st) {
// Each list entry becomes one assignment: X(utf_8, "utf-8") fills st->s_utf_8 with the interned
// "utf-8". The state owns the references, so those made before a failure are released by
// module_clear.
#define YOLO_TXT_INTERN(ident, text) \
    if (!(st->s_##ident = PyUnicode_InternFromString(text))) return -1;
    YOLO_TXT_STRINGS(YOLO_TXT_INTERN)
#undef YOLO_TXT_INTERN
    st->kw_record = tuple_of({st->s_image_path, st->s_width, st->s_height, st->s_image_id}).release();
    // The order of names in these tuples is part of the calling convention: call() takes the last
    // arguments as the keyword values, in tuple order. With kw_dtype and the arguments {x, t},
    // npos is 2 - 1 = 1, so x is positional and t is passed as dtype.
    st->kw_instance = tuple_of({st->s_category_id, st->s_box}).release();
    st->kw_require_finite = tuple_of({st->s_path, st->s_image, st->s_label, st->s_what}).release();
    st->kw_context = tuple_of({st->s_context}).release();
    st->kw_dtype = tuple_of({st->s_dtype}).release();
    st->kw_encoding = tuple_of({st->s_encoding}).release();
    st->kw_stacklevel = tuple_of({st->s_stacklevel}).release();
    // The tuples are tested together here; whichever were made already belong to the state.
    bool ok = st->kw_record && st->kw_instance && st->kw_require_finite && st->kw_context && st->kw_dtype &&
              st->kw_encoding && st->kw_stacklevel;
    return ok ? 0 : -1;
}

// The namespace's imports, in the order the module binds them.
int bind_imports(PyObject* module, State* st) {
    // The || chain keeps the binding order and stops at the first failure. Levels count packages
    // upwards from this module: for velmor_rt.data.parsers.yolo_txt, level 1 `dispatch` is looked
    // for in velmor_rt.data.parsers and level 2 `schema` in velmor_rt.data.
    if (bind_import(module, st->s_os, "os") < 0 || bind_import(module, st->s_warnings, "warnings") < 0 ||
        bind_from(module, "collections", 0, {st->s_Counter}) < 0 ||
        bind_from(module, "pathlib", 0, {st->s_Path}) < 0 || bind_import(module, st->s_cv2, "cv2") < 0 ||
        bind_import(module, st->s_np, "numpy") < 0 || bind_import(module, st->s_yaml, "yaml") < 0 ||
        bind_from(module, "labelspace", 2, {st->s_LabelSpace}) < 0 ||
        bind_from(module, "schema", 2, {st->s_ImageRecord, st->s_Instance}) < 0 ||
        bind_from(module, "dispatch", 1, {st->s_require_finite}) < 0)
        return -1;
    return 0;
}

int bind_image_exts(PyObject* module, State* st) {
    constexpr Py_ssize_t n = sizeof kImageExts / sizeof *kImageExts;
    Ref exts = Ref::steal(PyTuple_New(n));
    if (!exts) return -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* s = PyUnicode_FromString(kImageExts[i]);
        if (!s) return -1;
        // The tuple takes over the reference to s, so s is not released here. If a later string
        // fails, dropping the tuple frees those already placed, and its empty slots are allowed.
        PyTuple_SET_ITEM(exts.get(), i, s);
    }
    // The state and the namespace hold the same tuple object. Rebinding IMAGE_EXTS from Python
    // changes the namespace alone, which is what makes an identity test against the state
    // meaningful.
    st->image_exts = Py_NewRef(exts.get());
    return bind(module, st->s_IMAGE_EXTS, exts);
}

// What a Python module's namespace holds before its first statement runs:
// `__builtins__`, which the functions' frames resolve builtins and imports
// through, and the registry that warnings attributed to those frames record
// into, bound now so that no later warning adds a name.
int bind_frame_names(PyObject* module, State* st) {
    // st->builtins must be filled before this runs, hence the earlier capture() in module_exec.
    // PyModule_AddObjectRef takes references of its own, so the local one to the registry can go
    // at return.
    Ref registry = Ref::steal(PyDict_New());
    if (!registry || PyModule_AddObjectRef(module, "__builtins__", st->builtins) < 0) return -1;
    return PyModule_AddObjectRef(module, "__warningregistry__", registry.get());
}

// The file the functions' code names as its source: the module's own, so that
// tracebacks and inspect point at where the functions live, and find no source.
Ref code_filename(PyObject* module) {
    Ref file = Ref::steal(PyObject_GetAttrString(module, "__file__"));
    // A missing or non-string `__file__` is not an error: the exception, if there is one, is
    // cleared and the name becomes `<yolo_txt>`, from the module definition.
    if (file && PyUnicode_Check(file.get())) return file;
    PyErr_Clear();
    return Ref::steal(PyUnicode_FromFormat("<%s>", PyModule_GetDef(module)->m_name));
}

int bind_functions(PyObject* module, State* st) {
    Ref filename = code_filename(module);
    if (!filename) return -1;
    // The loop index serves as FunctionId, as index into kFunctions and as index into both state
    // arrays, so the enum and the table must keep the same order.
    for (int id = 0; id < FN_COUNT; ++id) {
        Ref fn = Ref::steal(function_new(module, FunctionId(id), filename.get()));
        if (!fn) return -1;
        st->functions[id] = Py_NewRef(fn.get());
        // The code object is kept apart from its function because Python code can assign a new
        // `__code__` to the same function object, which an identity test on the function alone
        // would miss. PyFunction_GET_CODE lends its reference, so the state takes its own.
        st->codes[id] = Py_NewRef(PyFunction_GET_CODE(fn.get()));
        Ref name = Ref::steal(PyUnicode_InternFromString(kFunctions[id].name));
        if (!name || bind(module, name.get(), fn) < 0) return -1;
    }
    return 0;
}

// The order matters: the imports use the interned names, and bind_frame_names needs the builtins
// in the state. The functions come last, once `__builtins__` is in the namespace. After a failure
// the partly filled state is left for module_free to release.
int module_exec(PyObject* module) {
    State* st = state_of(module);
    if (init_strings(st) < 0 || bind_imports(module, st) < 0) return -1;
    // NumPy's C functions are reached through a table that this call loads, so PyArray_ calls have
    // to wait until it has succeeded.
    if (PyArray_ImportNumPyAPI() < 0) return -1;
    if (capture(module, st) < 0) return -1;
    capture_output_form(st);
    if (bind_frame_names(module, st) < 0) return -1;
    return bind_image_exts(module, st) < 0 || bind_functions(module, st) < 0 ? -1 : 0;
}

// The state is walked as one array of object references. It must therefore be
// exactly as large as that array and buildable from it member by member: a
// member of any other type (a count, a flag, a buffer) fails to compile here.
template <size_t>
using StateRef = PyObject*;
// Tests whether T can be brace-initialised from that many PyObject* values. A size_t member would
// leave the size a multiple of the pointer size on a 64-bit platform, but a pointer cannot
// initialise it, so the result is false.
template <class T, size_t... I>
constexpr bool built_from_refs(std::index_sequence<I...>) {
    return requires { T{StateRef<I>{}...}; };
}
// Array members count by element: functions and codes supply FN_COUNT references apiece, seven
// each, and brace elision lets the flat list of initialisers fill them.
constexpr size_t kStateRefs = sizeof(State) / sizeof(PyObject*);
static_assert(sizeof(State) == kStateRefs * sizeof(PyObject*) &&
                  built_from_refs<State>(std::make_index_sequence<kStateRefs>()),
              "every member of State must be a PyObject*");

PyObject** state_refs(State* st, size_t* count) {
    *count = kStateRefs;
    return reinterpret_cast<PyObject**>(st);
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
    State* st = state_of(module);
    // The state pointer is null while the module object exists without its state memory, and the
    // collector may look at it then.
    if (!st) return 0;
    size_t n;
    PyObject** refs = state_refs(st, &n);
    // Py_VISIT skips null members and hides a return: it leaves this function when the visitor
    // gives a nonzero result. It also relies on the parameters being called visit and arg.
    for (size_t i = 0; i < n; ++i) Py_VISIT(refs[i]);
    return 0;
}

int module_clear(PyObject* module) {
    State* st = state_of(module);
    if (!st) return 0;
    size_t n;
    PyObject** refs = state_refs(st, &n);
    // Py_CLEAR nulls the member before dropping the reference, so code run by a destructor finds
    // null rather than a dying object, and a second pass, from module_free after a collection,
    // does nothing.
    for (size_t i = 0; i < n; ++i) Py_CLEAR(refs[i]);
    return 0;
}

// A module can be freed without the collector having cleared it, so the references are dropped
// here too.
void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    // NumPy and OpenCV support only the main interpreter.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

// The size asks the interpreter for zero-filled memory for each module object, which is why
// members not yet set read as null. The method table is null because module_exec binds the
// functions itself.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "yolo_txt",      kModuleDoc,   sizeof(State), nullptr,
    module_slots,          module_traverse, module_clear, module_free,
};

}  // namespace

// Exact tuples and lists of the right length are read directly. Subclasses may override iteration,
// so they take the iterator path, as do wrong lengths, which get their error there. On failure,
// out may already hold some items.
bool unpack(PyObject* obj, Ref* out, int n) {
    if ((PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) && Py_SIZE(obj) == n) {
        for (int i = 0; i < n; ++i) out[i] = Ref::borrow(PySequence_Fast_ITEMS(obj)[i]);
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) {
        // The message is replaced just for a type that offers no iteration at all. A TypeError
        // raised inside an object's own `__iter__` is kept, since its type has tp_iter.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(obj)->tp_iter && !PySequence_Check(obj)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
        }
        return false;
    }
    for (int got = 0; got < n; ++got) {
        out[got] = Ref::steal(PyIter_Next(it.get()));
        if (!out[got]) {
            // PyIter_Next returns null both at the end and on an error; the pending exception
            // tells them apart. Unpacking one item into n = 2 stops with got = 1, giving "expected
            // 2, got 1".
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n, got);
            return false;
        }
    }
    // One further item is requested to detect a surplus, so an endless iterator still ends in an
    // error. The final test catches this ValueError as well as an exception raised by the iterator
    // itself.
    if (Ref::steal(PyIter_Next(it.get())))
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
    return !PyErr_Occurred();
}

bool is_yolo_txt(PyObject* module) {
    // The type check comes first because PyModule_GetDef sets an error when given something other
    // than a module.
    return PyModule_Check(module) && PyModule_GetDef(module) == &module_def;
}

State* state_of_type(PyTypeObject* type) {
    // PyType_GetModuleByDef's search, without the error it raises for a type
    // that yolo_txt did not make.
    PyObject* mro = type->tp_mro;
    // The search order starts with the type itself, so the nearest match wins. For a Python class
    // derived from Decoder, the class has a null ht_module and is passed over, and Decoder
    // supplies the state. A type not yet made ready may have no tp_mro.
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        // Static types such as object lack the PyHeapTypeObject fields, so reading ht_module from
        // one would run past its structure.
        if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE)) continue;
        PyObject* module = reinterpret_cast<PyHeapTypeObject*>(base)->ht_module;
        if (module && is_yolo_txt(module)) return state_of(module);
    }
    return nullptr;
}

// This returns the definition, not a finished module: the interpreter then creates the module
// object and runs module_exec through its slot.
PyMODINIT_FUNC PyInit_yolo_txt() { return PyModuleDef_Init(&module_def); }
