// The module object's state and the namespace lookups every function makes.
//
// The namespace is the dispatch table: a function looks a name up at the moment
// of use, and takes a native shortcut only when it finds the object the module
// bound at import (kept here for identity tests) or the genuine dependency.
#pragma once

#include "ref.h"

#include <cstddef>
#include <initializer_list>

// Interned names: module attributes, attributes of the host's objects, keywords.
#define YOLO_TXT_STRINGS(X)                                                    \
    X(os, "os") X(warnings, "warnings") X(Counter, "Counter") X(Path, "Path") \
    X(cv2, "cv2") X(np, "np") X(yaml, "yaml") X(LabelSpace, "LabelSpace")     \
    X(ImageRecord, "ImageRecord") X(Instance, "Instance")                      \
    X(require_finite, "require_finite") X(IMAGE_EXTS, "IMAGE_EXTS")            \
    X(_image_size, "_image_size") X(_find_image, "_find_image")                \
    X(parse_yolo, "parse_yolo") X(_class_name, "_class_name")                  \
    X(_from_cxcywh, "_from_cxcywh") X(_from_polygon, "_from_polygon")          \
    X(_clip, "_clip") X(imread, "imread") X(IMREAD_COLOR, "IMREAD_COLOR")      \
    X(shape, "shape") X(get, "get") X(names, "names")                          \
    X(category_id, "category_id") X(context, "context") X(asarray, "asarray") \
    X(float32, "float32") X(dtype, "dtype") X(reshape, "reshape")             \
    X(min, "min") X(max, "max") X(clip, "clip") X(parent, "parent")           \
    X(exists, "exists") X(is_dir, "is_dir") X(resolve, "resolve")             \
    X(iterdir, "iterdir") X(suffix, "suffix") X(stem, "stem") X(name, "name") \
    X(lower, "lower") X(read_text, "read_text") X(encoding, "encoding")       \
    X(instances, "instances") X(append, "append") X(path, "path")             \
    X(abspath, "abspath") X(warn, "warn") X(stacklevel, "stacklevel")         \
    X(image_path, "image_path") X(width, "width") X(height, "height")         \
    X(image_id, "image_id") X(box, "box") X(image, "image") X(label, "label") \
    X(what, "what") X(safe_load, "safe_load") X(close, "close")               \
    X(coordinates, "coordinates") X(utf_8, "utf-8") X(r, "r")                 \
    X(images, "images") X(labels, "labels") X(train, "train") X(val, "val")   \
    X(valid, "valid") X(test, "test") X(dot_txt, ".txt") X(open, "open")          \
    X(splitlines, "splitlines") X(split, "split") X(start, "start") X(take, "take") \
    X(stop, "stop") X(parser, "parser")

// The seven functions, in the order they are bound.
enum FunctionId {
    FN_IMAGE_SIZE,
    FN_FIND_IMAGE,
    FN_PARSE_YOLO,
    FN_CLASS_NAME,
    FN_FROM_CXCYWH,
    FN_FROM_POLYGON,
    FN_CLIP,
    FN_COUNT
};

// Every member is an owned object reference (or null before exec has run), so
// that traverse and clear can walk the state as one array; module.cpp checks
// that at compile time.
struct State {
    PyObject* functions[FN_COUNT];  // the originals, for identity tests
    PyObject* codes[FN_COUNT];      // their code objects, as made at import
    PyObject* image_exts;           // the original IMAGE_EXTS

    // Genuine dependencies, captured when the module was imported (see capture()
    // in dispatch.cpp, which alone tests what is bound against them).
    PyObject* numpy;
    PyObject* np_asarray;
    PyObject* np_float32;
    PyObject* np_clip;
    PyObject* path_type;        // pathlib.Path
    PyObject* posix_path_type;  // what pathlib.Path builds on this platform
    PyObject* os_module;
    PyObject* os_path_module;
    PyObject* os_path_abspath;
    PyObject* cv2_module;
    PyObject* cv2_imread;
    PyObject* cv2_imread_color;
    PyObject* builtins;           // the interpreter's builtins dict
    PyObject* path_method_names;  // what the walk does natively of a path object ...
    PyObject* path_methods;       // ... and what the path type held for each at import
    PyObject* path_internals;     // (namespace, name, object): what those methods call, as at import
    PyObject* abspath_internals;  // likewise for os.path.abspath

    // Py_True while the genuine imread is called as imread(path, dst, flags): at
    // import, whether it offers that form (capture_output_form() in images.cpp);
    // the engine's output_form() switches it.
    PyObject* cv2_output_form;

    // The engine's types, made with this module as theirs (their methods read
    // this state) at the engine's first import, and null before it; every
    // engine module binds these same ones.
    PyObject* decoder_type;      // Decoder
    PyObject* decode_pool_type;  // DecodePool, which the walk reads natively

    // Keyword-name tuples of the host calls.
    PyObject* kw_record;          // ImageRecord(image_path=, width=, height=, image_id=)
    PyObject* kw_instance;        // Instance(category_id=, box=)
    PyObject* kw_require_finite;  // require_finite(v, path=, image=, label=, what=)
    PyObject* kw_context;         // category_id(name, context=)
    PyObject* kw_dtype;           // np.asarray(x, dtype=)
    PyObject* kw_encoding;        // read_text(encoding=)
    PyObject* kw_stacklevel;      // warn(msg, cat, stacklevel=)

#define YOLO_TXT_DECLARE(ident, text) PyObject* s_##ident;
    YOLO_TXT_STRINGS(YOLO_TXT_DECLARE)
#undef YOLO_TXT_DECLARE
};

inline State* state_of(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

// The state of the yolo_txt module that made `type` or the nearest of its bases
// it made (a Python subclass has no module of its own), or null with no error
// set.
State* state_of_type(PyTypeObject* type);

// True when `module` is a yolo_txt module object made by this shared object.
bool is_yolo_txt(PyObject* module);

// Call `callable` with positional `args` and keyword values named by `kwnames`.
// The argument count is the braced list's, so the stack always fits it.
template <size_t N>
Ref call(PyObject* callable, PyObject* const (&args)[N], PyObject* kwnames = nullptr) {
    PyObject* stack[1 + N];  // a free slot in front, for the callee's use
    for (size_t i = 0; i < N; ++i) stack[1 + i] = args[i];
    size_t npos = N - (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    return Ref::steal(
        PyObject_Vectorcall(callable, stack + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// Call the method `name` of `self` in the same way.
template <size_t N>
Ref call_method(PyObject* self, PyObject* name, PyObject* const (&args)[N], PyObject* kwnames = nullptr) {
    PyObject* stack[1 + N];
    stack[0] = self;
    for (size_t i = 0; i < N; ++i) stack[1 + i] = args[i];
    size_t npos = 1 + N - (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    return Ref::steal(PyObject_VectorcallMethod(name, stack, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// `{}`: the method called with no arguments.
struct NoArgs {};
inline Ref call_method(PyObject* self, PyObject* name, NoArgs) {
    return Ref::steal(PyObject_CallMethodNoArgs(self, name));
}

// A new list, or tuple, of `items` (keyword names, import lists, array items).
inline Ref sequence_of(std::initializer_list<PyObject*> items, bool list) {
    auto n = static_cast<Py_ssize_t>(items.size());
    Ref seq = Ref::steal(list ? PyList_New(n) : PyTuple_New(n));
    Py_ssize_t i = 0;
    if (seq)
        for (PyObject* item : items)
            list ? PyList_SET_ITEM(seq.get(), i++, Py_NewRef(item))
                 : PyTuple_SET_ITEM(seq.get(), i++, Py_NewRef(item));
    return seq;
}
inline Ref tuple_of(std::initializer_list<PyObject*> items) { return sequence_of(items, false); }
inline Ref list_of(std::initializer_list<PyObject*> items) { return sequence_of(items, true); }

// `out[0], ..., out[n-1] = obj`, with the interpreter's unpacking errors.
bool unpack(PyObject* obj, Ref* out, int n);

// Function bodies. Each receives the module and its arguments already bound,
// unconverted, in parameter order; it returns a new reference or null with an
// exception set.
PyObject* image_size_body(PyObject* module, PyObject* const* args);
PyObject* find_image_body(PyObject* module, PyObject* const* args);
PyObject* parse_yolo_body(PyObject* module, PyObject* const* args);
PyObject* class_name_body(PyObject* module, PyObject* const* args);
PyObject* from_cxcywh_body(PyObject* module, PyObject* const* args);
PyObject* from_polygon_body(PyObject* module, PyObject* const* args);
PyObject* clip_body(PyObject* module, PyObject* const* args);
