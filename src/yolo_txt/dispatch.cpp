// The dispatch: what import captured, the generation and its watchers, and the
// snapshot of what may be done natively.
#include "dispatch.h"

#include <initializer_list>
#include <utility>

namespace {

int g_dict_watcher = -1;
int g_type_watcher = -1;
uint64_t g_generation = 0;

int on_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++g_generation;
    return 0;
}

int on_type_change(PyTypeObject*) {
    ++g_generation;
    return 0;
}

// ---- the capture

Ref attr(PyObject* obj, const char* name) {
    return obj ? Ref::steal(PyObject_GetAttrString(obj, name)) : Ref();
}

// What `type`'s attribute lookup finds for `name` along its method resolution
// order, unbound; borrowed (the class dict holds it), or null with no error set.
PyObject* class_attribute(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))));
        PyObject* found = dict ? PyDict_GetItemWithError(dict.get(), name) : nullptr;
        if (found) return found;
        PyErr_Clear();
    }
    return nullptr;
}

// What the path type holds for each method the walk does natively, as its
// lookups find them.
PyObject* capture_path_methods(State* st) {
    auto* type = reinterpret_cast<PyTypeObject*>(st->posix_path_type);
    Py_ssize_t n = PyTuple_GET_SIZE(st->path_method_names);
    Ref methods = Ref::steal(PyTuple_New(n));
    if (!methods) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* found = class_attribute(type, PyTuple_GET_ITEM(st->path_method_names, i));
        if (!found)
            return PyErr_Format(PyExc_ImportError, "the path type has no %R",
                                PyTuple_GET_ITEM(st->path_method_names, i));
        PyTuple_SET_ITEM(methods.get(), i, Py_NewRef(found));
    }
    return methods.release();
}

// (namespace, name, what it binds now) for each site: what a host function
// calls through its module's names, for the identity tests of sites_unchanged.
PyObject* capture_sites(std::initializer_list<std::pair<PyObject*, const char*>> sites) {
    Ref captured = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(sites.size())));
    if (!captured) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& [ns, name] : sites) {
        PyObject* found = PyDict_GetItemString(ns, name);
        if (!found) return PyErr_Format(PyExc_ImportError, "a host module finds no %s", name);
        PyObject* site = Py_BuildValue("(OsO)", ns, name, found);
        if (!site) return nullptr;
        PyTuple_SET_ITEM(captured.get(), i++, site);
    }
    return captured.release();
}

// The namespace of the module that `ns` binds as `bound`.
PyObject* imported_ns(PyObject* ns, const char* bound) {
    PyObject* module = PyDict_GetItemString(ns, bound);
    if (module && PyModule_Check(module)) return PyModule_GetDict(module);
    return PyErr_Format(PyExc_ImportError, "a host module imports no %s", bound);
}

// What the path type's methods call through their modules' names: its `os`,
// `io` and `sys` and what they bind (stat, scandir, fspath, open, text_encoding,
// intern), the parser's identity tests (posixpath, ntpath), read_text's
// PathBase and exists()'s _ignore_error; and through the class's `parser` (the
// path module) what naming and joining a path calls: join, splitroot,
// splitdrive, sep, altsep, and that module's os.fspath.
PyObject* capture_path_internals(State* st) {
    Ref home_name = attr(st->posix_path_type, "__module__");
    Ref home = home_name ? Ref::steal(PyImport_GetModule(home_name.get())) : Ref();
    if (!home)
        return PyErr_Occurred() ? nullptr : PyErr_Format(PyExc_ImportError, "the path type's module is gone");
    auto* type = reinterpret_cast<PyTypeObject*>(st->posix_path_type);
    PyObject* parser = class_attribute(type, st->s_parser);
    PyObject* exists = class_attribute(type, st->s_exists);
    if (!parser || !PyModule_Check(parser) || !exists || !PyFunction_Check(exists))
        return PyErr_Format(PyExc_ImportError, "the path type has no parser module or exists()");
    PyObject* ns = PyModule_GetDict(home.get());
    PyObject* parser_ns = PyModule_GetDict(parser);
    PyObject* exists_ns = PyFunction_GET_GLOBALS(exists);
    PyObject* os_ns = imported_ns(ns, "os");
    PyObject* io_ns = os_ns ? imported_ns(ns, "io") : nullptr;
    PyObject* sys_ns = io_ns ? imported_ns(ns, "sys") : nullptr;
    PyObject* parser_os_ns = sys_ns ? imported_ns(parser_ns, "os") : nullptr;
    if (!parser_os_ns) return nullptr;
    return capture_sites({{ns, "os"},
                          {ns, "io"},
                          {ns, "sys"},
                          {ns, "posixpath"},
                          {ns, "ntpath"},
                          {ns, "PathBase"},
                          {os_ns, "stat"},
                          {os_ns, "scandir"},
                          {os_ns, "fspath"},
                          {io_ns, "open"},
                          {io_ns, "text_encoding"},
                          {sys_ns, "intern"},
                          {exists_ns, "_ignore_error"},
                          {parser_ns, "join"},
                          {parser_ns, "splitroot"},
                          {parser_ns, "splitdrive"},
                          {parser_ns, "sep"},
                          {parser_ns, "altsep"},
                          {parser_ns, "os"},
                          {parser_os_ns, "fspath"}});
}

// What os.path.abspath of an absolute path calls: its `os` and `normpath`, and
// that os's fspath.
PyObject* capture_abspath_internals(State* st) {
    if (!PyModule_Check(st->os_path_module)) return PyErr_Format(PyExc_ImportError, "os.path is no module");
    PyObject* ns = PyModule_GetDict(st->os_path_module);
    PyObject* os_ns = imported_ns(ns, "os");
    if (!os_ns) return nullptr;
    return capture_sites({{ns, "os"}, {ns, "normpath"}, {os_ns, "fspath"}});
}

// The genuine dependencies, for the identity tests of the native shortcuts.
int capture_dependencies(PyObject* module, State* st) {
    PyObject* ns = PyModule_GetDict(module);
    st->numpy = Py_NewRef(PyDict_GetItem(ns, st->s_np));
    st->np_asarray = attr(st->numpy, "asarray").release();
    st->np_float32 = attr(st->numpy, "float32").release();
    st->np_clip = attr(st->numpy, "clip").release();
    st->path_type = Py_NewRef(PyDict_GetItem(ns, st->s_Path));
    Ref probe = st->path_type ? Ref::steal(PyObject_CallOneArg(st->path_type, st->s_r)) : Ref();
    st->posix_path_type = probe ? Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(probe.get()))) : nullptr;
    st->os_module = Py_NewRef(PyDict_GetItem(ns, st->s_os));
    st->os_path_module = attr(st->os_module, "path").release();
    st->os_path_abspath = attr(st->os_path_module, "abspath").release();
    st->cv2_module = Py_NewRef(PyDict_GetItem(ns, st->s_cv2));
    st->cv2_imread = attr(st->cv2_module, "imread").release();
    st->cv2_imread_color = attr(st->cv2_module, "IMREAD_COLOR").release();
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    st->builtins = builtins ? Py_NewRef(PyModule_GetDict(builtins.get())) : nullptr;
    if (!st->builtins || !st->np_asarray || !st->np_float32 || !st->np_clip || !st->posix_path_type ||
        !st->os_path_abspath || !st->cv2_imread || !st->cv2_imread_color)
        return -1;
    // With the methods and class attributes those go through: exists() stats the
    // path, read_text() opens it, both by its __fspath__, joining and listing make
    // new paths by with_segments(), and naming, str() and ordering parse and format
    // the path through the class's parser and its private helpers; a patch of any
    // of them changes what the host would do.
    st->path_method_names =
        Py_BuildValue("(sssssssssssssssssssssss)", "iterdir", "suffix", "name", "stem", "__str__", "__lt__",
                      "__truediv__", "exists", "read_text", "stat", "open", "__fspath__", "with_segments",
                      "parser", "drive", "root", "_tail", "_raw_path", "_parse_path", "_format_parsed_parts",
                      "_from_parsed_string", "_str_normcase", "_parts_normcase");
    st->path_methods = st->path_method_names ? capture_path_methods(st) : nullptr;
    st->path_internals = st->path_methods ? capture_path_internals(st) : nullptr;
    st->abspath_internals = st->path_internals ? capture_abspath_internals(st) : nullptr;
    return st->abspath_internals ? 0 : -1;
}

// Every site of `sites` (see capture_sites) still binds what it bound at import.
bool sites_unchanged(PyObject* sites) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sites); ++i) {
        PyObject* site = PyTuple_GET_ITEM(sites, i);
        PyObject* now = PyDict_GetItemWithError(PyTuple_GET_ITEM(site, 0), PyTuple_GET_ITEM(site, 1));
        if (now != PyTuple_GET_ITEM(site, 2)) return PyErr_Clear(), false;
    }
    return true;
}

// ---- the watchers

bool watch(PyObject* dict) { return PyDict_Watch(g_dict_watcher, dict) == 0; }

bool watch_sites(PyObject* sites) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sites); ++i)
        if (!watch(PyTuple_GET_ITEM(PyTuple_GET_ITEM(sites, i), 0))) return false;
    return true;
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

// The namespaces every answer of the snapshot reads, and the path type's classes.
int watch_dependencies(PyObject* module, State* st) {
    // Without a free watcher slot nothing is memoed, and every answer is found anew.
    if (g_dict_watcher < 0 && (g_dict_watcher = PyDict_AddWatcher(on_dict_change)) < 0) {
        PyErr_Clear();
        return 0;
    }
    for (PyObject* dependency : {module, st->numpy, st->cv2_module, st->os_module, st->os_path_module})
        if (PyModule_Check(dependency) && !watch(PyModule_GetDict(dependency))) return -1;
    if (!watch_sites(st->path_internals) || !watch_sites(st->abspath_internals)) return -1;
    if (watch_path_classes(st) < 0) PyErr_Clear();
    return 0;
}

// A type reports its changes to watchers, and its version tag stands for what
// its lookups find, only while every class of its MRO holds a version tag.
bool reports_changes(PyTypeObject* type) {
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i)
        if (!PyUnstable_Type_AssignVersionTag(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))))
            return false;
    return true;
}

// ---- the snapshot

// The snapshot of one module object, and what the path type's lookups found
// when its version tag was `path_tag`.
struct Memo {
    PyObject* module = nullptr;
    uint64_t generation = 0;
    bool current = false;
    unsigned path_tag = 0;  // 0: the methods were not probed under a version tag
    bool path_methods = false;
    Snapshot snapshot;
};

Memo g_memo;

// The name each of the module's functions is bound under, by FunctionId.
PyObject* function_name(State* st, int id) {
    PyObject* const names[FN_COUNT] = {st->s__image_size, st->s__find_image,  st->s_parse_yolo,
                                       st->s__class_name, st->s__from_cxcywh, st->s__from_polygon,
                                       st->s__clip};
    return names[id];
}

// What the exact dict `ns` binds to `name`, borrowed, or null (no error set).
PyObject* bound_in(PyObject* ns, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(ns, name);
    if (!found) PyErr_Clear();
    return found;
}

// Whether module `mod`'s namespace binds each (name, object) pair as given.
bool holds(PyObject* mod, std::initializer_list<std::pair<PyObject*, PyObject*>> pairs) {
    if (!mod || !PyModule_Check(mod)) return false;
    PyObject* ns = PyModule_GetDict(mod);
    for (const auto& [name, object] : pairs)
        if (bound_in(ns, name) != object) return false;
    return true;
}

// The path type's methods as at import: probed only when its version tag moved
// on since they were last found unchanged (or when it holds none).
bool path_methods_unchanged(State* st, Memo& memo, bool tagged) {
    auto* type = reinterpret_cast<PyTypeObject*>(st->posix_path_type);
    if (tagged && memo.path_tag && memo.path_tag == type->tp_version_tag) return memo.path_methods;
    bool same = true;
    for (Py_ssize_t i = 0; same && i < PyTuple_GET_SIZE(st->path_method_names); ++i)
        same = class_attribute(type, PyTuple_GET_ITEM(st->path_method_names, i)) ==
               PyTuple_GET_ITEM(st->path_methods, i);
    memo.path_tag = tagged ? type->tp_version_tag : 0;
    memo.path_methods = same;
    return same;
}

void refresh(PyObject* module, Memo& memo) {
    State* st = state_of(module);
    PyObject* ns = PyModule_GetDict(module);
    Snapshot& s = memo.snapshot;
    for (int id = 0; id < FN_COUNT; ++id)
        s.own_[id] = bound_in(ns, function_name(st, id)) == st->functions[id];
    s.functions_ = st->functions;
    s.codes_ = st->codes;
    s.numpy =
        bound_in(ns, st->s_np) == st->numpy &&
        holds(st->numpy,
              {{st->s_asarray, st->np_asarray}, {st->s_float32, st->np_float32}, {st->s_clip, st->np_clip}});
    s.decoder =
        bound_in(ns, st->s_cv2) == st->cv2_module &&
        holds(st->cv2_module, {{st->s_imread, st->cv2_imread}, {st->s_IMREAD_COLOR, st->cv2_imread_color}});
    s.abspath = bound_in(ns, st->s_os) == st->os_module &&
                holds(st->os_module, {{st->s_path, st->os_path_module}}) &&
                holds(st->os_path_module, {{st->s_abspath, st->os_path_abspath}}) &&
                sites_unchanged(st->abspath_internals);
    s.exts = bound_in(ns, st->s_IMAGE_EXTS) == st->image_exts;
    bool tagged = reports_changes(reinterpret_cast<PyTypeObject*>(st->posix_path_type));
    s.path_type = path_methods_unchanged(st, memo, tagged) && sites_unchanged(st->path_internals);
    s.require_finite = bound_in(ns, st->s_require_finite);
    s.instance = bound_in(ns, st->s_Instance);
    memo.module = module;
    memo.generation = g_generation;
    memo.current = g_dict_watcher >= 0 && g_type_watcher >= 0 && tagged;
}

}  // namespace

int capture(PyObject* module, State* st) {
    if (capture_dependencies(module, st) < 0) return -1;
    return watch_dependencies(module, st);
}

Ref lookup(PyObject* module, PyObject* name) {
    PyObject* found;
    if (PyDict_GetItemRef(PyModule_GetDict(module), name, &found) != 0) return Ref::steal(found);
    if (PyDict_GetItemRef(state_of(module)->builtins, name, &found) != 0) return Ref::steal(found);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

const Snapshot& snapshot(PyObject* module) {
    Memo& memo = g_memo;
    if (!memo.current || memo.module != module || memo.generation != g_generation) refresh(module, memo);
    return memo.snapshot;
}

bool is_genuine_asarray(State* st, PyObject* np, PyObject* asarray, PyObject* float32) {
    return np == st->numpy && asarray == st->np_asarray && float32 == st->np_float32;
}

bool dispatch_generation(uint64_t* out) {
    *out = g_generation;
    return g_dict_watcher >= 0 && g_type_watcher >= 0;
}

bool watch_dict(PyObject* dict) {
    if (g_dict_watcher >= 0 && PyDict_Watch(g_dict_watcher, dict) == 0) return true;
    PyErr_Clear();
    return false;
}
