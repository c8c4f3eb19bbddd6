// parse_yolo: resolve the split from data.yaml, then walk its images and their
// label files into records.
//
// Every step looks its names up in the module namespace when it runs. Where it
// finds the module's own function, the genuine pathlib path type or the genuine
// NumPy, it does the same work natively; a label line or file the native reader
// is not certain of goes through the host's own operations instead.
#include "numpy_api.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "classes.h"
#include "geometry.h"
#include "module.h"
#include "text.h"

namespace {

constexpr const char kDegenerate[] = "degenerate box dropped";
constexpr const char kPolygon[] = "polygon converted to axis-aligned box";

// How many label lines a long walk goes between checks for a pending signal.
constexpr unsigned kSignalCheckLines = 1024;

// The host's f-string text of `obj`: format(obj, '').
Ref text_of(PyObject* obj) { return Ref::steal(PyObject_Format(obj, nullptr)); }

Ref attr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

// Truth of a new reference: 1, 0, or -1 with an error set (also for null).
int truth(const Ref& value) { return value ? PyObject_IsTrue(value.get()) : -1; }

// ---------------------------------------------------------------------------
// Split resolution

struct Split {
    Ref spec;        // data.yaml's mapping
    Ref images_dir;  // the split's resolved images directory
    Ref labels_dir;  // its sibling `labels`
};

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

// data.yaml loaded, and the split's images and labels directories found.
bool resolve_split(PyObject* module, PyObject* yaml_path, PyObject* split, Split& out) {
    State* st = state_of(module);
    Ref path_type = lookup(module, st->s_Path);
    Ref path = path_type ? call(path_type.get(), {yaml_path}) : Ref();
    if (!path || !(out.spec = load_spec(module, path.get()))) return false;
    Ref rel = split_entry(st, out.spec.get(), split);
    int t = truth(rel);
    if (t < 0) return false;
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

// ---------------------------------------------------------------------------
// The image walk

// One kept image file.
struct ImageFile {
    Ref path;       // the host's path object; null when listed natively
    Ref path_text;  // str(path)
    Ref name;       // path.name
    Ref stem;       // path.stem
};

// A label file's text: ASCII text is parsed natively, any other text by the
// host's str operations.
struct LabelText {
    Ref context;             // str(label path)
    Ref text;                // the text as the host holds it
    std::string_view ascii;  // the text to parse natively, when it is all ASCII
};

// Which steps of a label line may run natively; see bindings().
struct Bindings {
    bool current = false;  // still what the namespaces hold, as of `generation`
    uint64_t generation = 0;
    bool class_name = false;             // _class_name is the module's own
    bool numpy = false;                  // np is the genuine numpy
    bool centre_box = false;             // and _from_cxcywh and _clip are the module's own
    bool polygon = false;                // and _from_polygon and _clip are the module's own
    PyObject* require_finite = nullptr;  // what the namespace binds, borrowed, or null
    PyObject* instance = nullptr;        // likewise for Instance
};

struct Walk {
    Walk(PyObject* module, PyObject* yaml_path, PyObject* labelspace)
        : module(module), st(state_of(module)), yaml_path(yaml_path), labelspace(labelspace) {}

    PyObject* module;
    State* st;
    PyObject* yaml_path;
    PyObject* labelspace;
    Split split;
    bool native_paths = false;  // both directories are the genuine path type
    Ref images_text;            // str(images_dir), when native_paths
    Ref labels_text;            // str(labels_dir), when native_paths
    Ref records;
    Py_ssize_t degenerate = 0;
    Py_ssize_t polygons = 0;
    unsigned lines_since_check = 0;
    std::vector<Field> fields;   // reused from line to line
    std::vector<double> values;  // reused from line to line
    Bindings bindings;
    ClassNames class_names;
    std::string buffer;             // the label file being read, reused from file to file
    std::vector<Ref> spare_values;  // by length: a values array no one else can reach, free for a later line
    int fresh_flags = 0;            // the flags of a new values array
    PyArray_Descr* fresh_dtype = nullptr;  // and its dtype: NumPy's own float32, which lives on
    Ref spare_location;                    // the last line's location text, free for the next line
};

// ---- listing

// Whether `suffix`, lower-cased, is one of IMAGE_EXTS as bound right now.
int suffix_is_image(Walk& w, std::string_view suffix) {
    Ref exts = lookup(w.module, w.st->s_IMAGE_EXTS);
    if (!exts) return -1;
    if (exts.get() == w.st->image_exts && is_ascii(suffix)) {
        std::string lower(suffix);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(exts.get()); ++i)
            if (lower == PyUnicode_AsUTF8(PyTuple_GET_ITEM(exts.get(), i))) return 1;
        return 0;
    }
    Ref text =
        Ref::steal(PyUnicode_DecodeFSDefaultAndSize(suffix.data(), static_cast<Py_ssize_t>(suffix.size())));
    Ref lower = text ? call_method(text.get(), w.st->s_lower, {}) : Ref();
    return lower ? PySequence_Contains(exts.get(), lower.get()) : -1;
}

// Where the host's suffix begins in a file name (0 < i < len - 1), or npos.
size_t suffix_start(std::string_view name) {
    size_t i = name.rfind('.');
    return (i != std::string_view::npos && i > 0 && i + 1 < name.size()) ? i : std::string_view::npos;
}

// The entries of images_dir read natively: 1, or 0 when the directory cannot
// be read natively (the host's iterdir then reports why), or -1.
int read_directory(Walk& w, std::vector<std::string>& names) {
    Ref fs = Ref::steal(PyUnicode_EncodeFSDefault(w.images_text.get()));
    // The audit event the host's iterdir raises through os.scandir.
    if (!fs || PySys_Audit("os.scandir", "O", w.images_text.get()) < 0) return -1;
    DIR* dir = opendir(PyBytes_AS_STRING(fs.get()));
    if (!dir) return 0;
    errno = 0;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, ".."))
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    bool ok = errno == 0;
    closedir(dir);
    return ok ? 1 : 0;
}

Ref fs_text(std::string_view bytes) {
    return Ref::steal(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// The kept images listed natively, as the host's iterdir and suffix would.
int list_native(Walk& w, std::vector<ImageFile>& out) {
    std::vector<std::string> names;
    int r = read_directory(w, names);
    if (r <= 0) return r;
    for (const std::string& name : names) {
        // Every entry's suffix is tested, the empty one too, as IMAGE_EXTS may hold anything.
        size_t dot = std::min(suffix_start(name), name.size());
        int keep = suffix_is_image(w, std::string_view(name).substr(dot));
        if (keep < 0) return -1;
        if (!keep) continue;
        ImageFile img;
        img.name = fs_text(name);
        img.stem = img.name ? fs_text(std::string_view(name).substr(0, dot)) : Ref();
        if (!img.stem) return -1;
        out.push_back(std::move(img));
    }
    std::sort(out.begin(), out.end(), [](const ImageFile& a, const ImageFile& b) {
        return PyUnicode_Compare(a.name.get(), b.name.get()) < 0;
    });
    bool root = PyUnicode_GET_LENGTH(w.images_text.get()) == 1;
    for (ImageFile& img : out) {
        img.path_text = Ref::steal(root ? PyUnicode_FromFormat("/%U", img.name.get())
                                        : PyUnicode_FromFormat("%U/%U", w.images_text.get(), img.name.get()));
        if (!img.path_text) return -1;
    }
    return 1;
}

// The kept images listed by the host: iterdir, suffix.lower() in IMAGE_EXTS, sorted.
int list_host(Walk& w, std::vector<ImageFile>& out) {
    State* st = w.st;
    Ref entries = call_method(w.split.images_dir.get(), st->s_iterdir, {});
    Ref it = entries ? Ref::steal(PyObject_GetIter(entries.get())) : Ref();
    Ref kept = it ? Ref::steal(PyList_New(0)) : Ref();
    if (!kept) return -1;
    while (Ref path = Ref::steal(PyIter_Next(it.get()))) {
        Ref suffix = attr(path.get(), st->s_suffix);
        Ref lower = suffix ? call_method(suffix.get(), st->s_lower, {}) : Ref();
        Ref exts = lower ? lookup(w.module, st->s_IMAGE_EXTS) : Ref();
        int keep = exts ? PySequence_Contains(exts.get(), lower.get()) : -1;
        if (keep < 0 || (keep && PyList_Append(kept.get(), path.get()) < 0)) return -1;
    }
    if (PyErr_Occurred() || PyList_Sort(kept.get()) < 0) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kept.get()); ++i) {
        ImageFile img;
        img.path = Ref::borrow(PyList_GET_ITEM(kept.get(), i));
        out.push_back(std::move(img));
    }
    return 0;
}

int list_images(Walk& w, std::vector<ImageFile>& out) {
    if (w.native_paths) {
        int r = list_native(w, out);
        if (r != 0) return r;
        out.clear();
    }
    return list_host(w, out);
}

// ---- label files

// The label file's text read by the host: `(labels_dir / f"{stem}.txt")`, its
// exists() and read_text(encoding="utf-8"). 1 with the text, 0 when absent, -1.
int read_label_host(Walk& w, const ImageFile& img, LabelText& label) {
    State* st = w.st;
    Ref stem = text_of(img.stem.get());
    Ref file_name = stem ? Ref::steal(PyUnicode_Concat(stem.get(), st->s_dot_txt)) : Ref();
    Ref lbl = file_name ? Ref::steal(PyNumber_TrueDivide(w.split.labels_dir.get(), file_name.get())) : Ref();
    int exists = lbl ? truth(call_method(lbl.get(), st->s_exists, {})) : -1;
    if (exists <= 0) return exists;
    label.context = Ref::steal(PyObject_Str(lbl.get()));
    label.text =
        label.context ? call_method(lbl.get(), st->s_read_text, {st->s_utf_8}, st->kw_encoding) : Ref();
    if (!label.text) return -1;
    if (PyUnicode_CheckExact(label.text.get()) && PyUnicode_IS_ASCII(label.text.get()))
        label.ascii = std::string_view(static_cast<const char*>(PyUnicode_DATA(label.text.get())),
                                       static_cast<size_t>(PyUnicode_GET_LENGTH(label.text.get())));
    return 1;
}

// The whole of a regular file, read natively; false when that fails.
bool read_file(const char* path, std::string& out) {
    out.clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat sb;
    bool ok = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
    size_t used = 0;
    while (ok) {
        // Room for the whole file as stat saw it, and one byte more to see its end.
        if (out.size() < used + 1) out.resize(std::max(used + 1, static_cast<size_t>(sb.st_size) + 1));
        ssize_t n = read(fd, out.data() + used, out.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        used += static_cast<size_t>(n);
        if (used == out.size()) out.resize(2 * used);
    }
    close(fd);
    out.resize(used);
    return ok;
}

// The label file read natively, as the genuine path type would read it; any
// failure is handed to the host's operations, which report it as the host does.
int read_label_native(Walk& w, const ImageFile& img, LabelText& label) {
    label.context = Ref::steal(PyUnicode_FromFormat("%U/%U.txt", w.labels_text.get(), img.stem.get()));
    Ref fs = label.context ? Ref::steal(PyUnicode_EncodeFSDefault(label.context.get())) : Ref();
    if (!fs) return -1;
    struct stat sb;
    if (stat(PyBytes_AS_STRING(fs.get()), &sb) != 0) {
        // The errors the host's exists() answers False for; others it raises.
        if (errno == ENOENT || errno == ENOTDIR || errno == EBADF || errno == ELOOP) return 0;
        return read_label_host(w, img, label);
    }
    // The audit event the host's read_text raises when it opens the file.
    if (PySys_Audit("open", "Osi", label.context.get(), "r", O_RDONLY | O_CLOEXEC) < 0) return -1;
    if (!read_file(PyBytes_AS_STRING(fs.get()), w.buffer)) return read_label_host(w, img, label);
    if (is_ascii(w.buffer)) {
        label.ascii = w.buffer;
        return 1;
    }
    label.text =
        Ref::steal(PyUnicode_DecodeUTF8(w.buffer.data(), static_cast<Py_ssize_t>(w.buffer.size()), "strict"));
    if (label.text) return 1;
    PyErr_Clear();
    return read_label_host(w, img, label);
}

int read_label(Walk& w, const ImageFile& img, LabelText& label) {
    return img.path ? read_label_host(w, img, label) : read_label_native(w, img, label);
}

// ---- label lines

// The fields of a line split natively from ASCII text.
struct AsciiFields {
    const std::vector<Field>& fields;

    size_t size() const { return fields.size(); }
    Ref object(size_t i) const {
        std::string_view text = fields[i].text;
        return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    Ref class_id(PyObject* where) const {
        long long id;
        if (parse_plain_int(fields[0].text, id)) return Ref::steal(PyLong_FromLongLong(id));
        Ref raw = object(0);
        return raw ? class_id_of(raw.get(), where) : Ref();
    }
    bool value(size_t i, double& out) const {
        if (field_value(fields[i], out)) return true;
        Ref raw = object(i);
        Ref number = raw ? Ref::steal(PyNumber_Float(raw.get())) : Ref();
        if (!number) return false;
        out = PyFloat_AS_DOUBLE(number.get());
        return true;
    }
};

// The fields of a line as the host split them.
struct HostFields {
    PyObject* list;

    size_t size() const { return static_cast<size_t>(PyList_GET_SIZE(list)); }
    Ref object(size_t i) const { return Ref::borrow(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i))); }
    Ref class_id(PyObject* where) const { return class_id_of(object(0).get(), where); }
    bool value(size_t i, double& out) const {
        Ref number = Ref::steal(PyNumber_Float(object(i).get()));
        if (!number) return false;
        out = PyFloat_AS_DOUBLE(number.get());
        return true;
    }
};

// The names a label line looks up, and whether each is bound to what the line
// may then handle natively. Kept while no watched namespace changes, so a
// line costs one comparison instead of a probe per name.
const Bindings& bindings(Walk& w) {
    uint64_t generation;
    bool watched = namespace_generation(&generation);
    Bindings& b = w.bindings;
    if (b.current && b.generation == generation) return b;
    State* st = w.st;
    PyObject* ns = PyModule_GetDict(w.module);
    auto own = [&](PyObject* name, FunctionId id) {
        return PyDict_GetItemWithError(ns, name) == st->functions[id];
    };
    PyObject* np = PyDict_GetItemWithError(ns, st->s_np);
    b.class_name = own(st->s__class_name, FN_CLASS_NAME);
    b.numpy = np && is_genuine_numpy(st, np);
    bool clip = b.numpy && own(st->s__clip, FN_CLIP);
    b.centre_box = clip && own(st->s__from_cxcywh, FN_FROM_CXCYWH);
    b.polygon = clip && own(st->s__from_polygon, FN_FROM_POLYGON);
    b.require_finite = PyDict_GetItemWithError(ns, st->s_require_finite);
    b.instance = PyDict_GetItemWithError(ns, st->s_Instance);
    b.generation = generation;
    b.current = watched;
    return b;
}

// What `name` is bound to now: `found` by bindings(), else a full lookup.
Ref bound_now(Walk& w, PyObject* found, PyObject* name) {
    return found ? Ref::borrow(found) : lookup(w.module, name);
}

// The class name of a line: the module's own _class_name natively, whatever
// else is bound by a call.
template <class Fields>
Ref class_name(Walk& w, const Fields& f, PyObject* where) {
    bool native = bindings(w).class_name;
    Ref fn = native ? Ref() : lookup(w.module, w.st->s__class_name);
    if (!native && !fn) return {};
    if (native || is_original(w.module, fn.get(), FN_CLASS_NAME)) {
        Ref id = f.class_id(where);
        return id ? w.class_names.name_of(w.st, w.split.spec.get(), id.get(), where) : Ref();
    }
    Ref raw = f.object(0);
    return raw ? call(fn.get(), {w.split.spec.get(), raw.get(), where}) : Ref();
}

// True when NumPy would cast `v` to float32 without an overflow or underflow,
// which its error state could turn into a warning or an error.
bool casts_quietly(double v) {
    float f = static_cast<float>(v);
    if (std::isinf(f) && !std::isinf(v)) return false;
    return !(std::isfinite(v) && v != 0.0 && std::fabs(f) < FLT_MIN);
}

// The line's values read by the host's float(), into w.values.
template <class Fields>
bool read_values(Walk& w, const Fields& f) {
    w.values.clear();
    for (size_t i = 1; i < f.size(); ++i) {
        double v;
        if (!f.value(i, v)) return false;
        w.values.push_back(v);
    }
    return true;
}

// np.asarray(<w.values as floats>, dtype=float32) by whatever `asarray` is.
Ref asarray_call(Walk& w, PyObject* asarray, PyObject* float32) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(w.values.size())));
    if (!list) return {};
    for (size_t i = 0; i < w.values.size(); ++i) {
        PyObject* number = PyFloat_FromDouble(w.values[i]);
        if (!number) return {};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), number);
    }
    return call(asarray, {list.get(), float32}, w.st->kw_dtype);
}

// The longest values array kept for reuse: a polygon of 32 vertices.
constexpr npy_intp kSpareLength = 64;

// A float32 array of `n` values for a line: an earlier line's array of that
// length when one was kept (see keep_if_unobserved), else a new one.
Ref reusable_values(Walk& w, npy_intp n) {
    if (n < static_cast<npy_intp>(w.spare_values.size()) && w.spare_values[static_cast<size_t>(n)])
        return std::move(w.spare_values[static_cast<size_t>(n)]);
    Ref arr = Ref::steal(PyArray_SimpleNew(1, &n, NPY_FLOAT32));
    if (!arr) return arr;
    w.fresh_flags = PyArray_FLAGS(reinterpret_cast<PyArrayObject*>(arr.get()));
    w.fresh_dtype = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(arr.get()));
    return arr;
}

// Keeps a values array this walk made for a later line when no one but the
// walk can reach it any more (no other reference, no weak reference, no view)
// and it is still exactly as made: reusing it then cannot be told from a new one.
void keep_if_unobserved(Walk& w, Ref& vals) {
    if (Py_REFCNT(vals.get()) != 1) return;
    auto* a = reinterpret_cast<PyArrayObject*>(vals.get());
    bool plain = reinterpret_cast<PyArrayObject_fields*>(a)->weakreflist == nullptr && !PyArray_BASE(a) &&
                 PyArray_NDIM(a) == 1 && PyArray_DESCR(a) == w.fresh_dtype &&
                 PyArray_FLAGS(a) == w.fresh_flags;
    if (!plain || PyArray_DIM(a, 0) > kSpareLength) return;
    auto n = static_cast<size_t>(PyArray_DIM(a, 0));
    if (w.spare_values.size() <= n) w.spare_values.resize(n + 1);
    w.spare_values[n] = std::move(vals);
}

// What the genuine np.asarray(values, dtype=np.float32) builds of w.values:
// natively when every value casts quietly (`made` then says so), else by that
// very call.
Ref float32_values(Walk& w, bool& made) {
    if (!std::all_of(w.values.begin(), w.values.end(), casts_quietly))
        return asarray_call(w, w.st->np_asarray, w.st->np_float32);
    made = true;
    npy_intp n = static_cast<npy_intp>(w.values.size());
    Ref arr = reusable_values(w, n);
    if (!arr) return {};
    float* data = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
    for (npy_intp i = 0; i < n; ++i) data[i] = static_cast<float>(w.values[static_cast<size_t>(i)]);
    return arr;
}

// np.asarray([float(x) for x in fields[1:]], dtype=np.float32), with `np`
// looked up where Python evaluates it: before the values and again after.
// `made` tells whether the walk made the array itself.
template <class Fields>
Ref coordinates(Walk& w, const Fields& f, bool& made) {
    State* st = w.st;
    if (bindings(w).numpy) return read_values(w, f) ? float32_values(w, made) : Ref();
    Ref np = lookup(w.module, st->s_np);
    Ref asarray = np ? attr(np.get(), st->s_asarray) : Ref();
    if (!asarray || !read_values(w, f)) return {};
    Ref np_again = lookup(w.module, st->s_np);
    Ref float32 = np_again ? attr(np_again.get(), st->s_float32) : Ref();
    if (!float32) return {};
    if (np_again.get() == st->numpy && asarray.get() == st->np_asarray && float32.get() == st->np_float32)
        return float32_values(w, made);
    return asarray_call(w, asarray.get(), float32.get());
}

// The pixel box of the coordinates: _from_cxcywh for four values, else _from_polygon.
Ref convert(Walk& w, PyObject* vals, PyObject* width, PyObject* height, bool& polygon) {
    Py_ssize_t n = PyObject_Size(vals);
    if (n < 0) return {};
    polygon = n != 4;
    FunctionId id = polygon ? FN_FROM_POLYGON : FN_FROM_CXCYWH;
    Ref fn = lookup(w.module, polygon ? w.st->s__from_polygon : w.st->s__from_cxcywh);
    if (!fn) return {};
    PyObject* args[] = {vals, width, height};
    if (is_original(w.module, fn.get(), id))
        return Ref::steal(id == FN_FROM_CXCYWH ? from_cxcywh_body(w.module, args)
                                               : from_polygon_body(w.module, args));
    return call(fn.get(), {vals, width, height});
}

// `box[hi] - box[lo] <= 0` by the host's operators.
int edge_collapsed_host(PyObject* box, long lo, long hi) {
    Ref i = Ref::steal(PyLong_FromLong(hi)), j = Ref::steal(PyLong_FromLong(lo)),
        zero = Ref::steal(PyLong_FromLong(0));
    Ref a = Ref::steal(PyObject_GetItem(box, i.get()));
    Ref b = a ? Ref::steal(PyObject_GetItem(box, j.get())) : Ref();
    Ref diff = b ? Ref::steal(PyNumber_Subtract(a.get(), b.get())) : Ref();
    return diff ? truth(Ref::steal(PyObject_RichCompare(diff.get(), zero.get(), Py_LE))) : -1;
}

// Whether the box has no width or no height, compared in float32. Natively for
// a plain float32 array of finite values (where NumPy could not warn).
int is_degenerate(PyObject* box) {
    if (PyArray_CheckExact(box)) {
        auto* arr = reinterpret_cast<PyArrayObject*>(box);
        if (PyArray_NDIM(arr) == 1 && PyArray_TYPE(arr) == NPY_FLOAT32 && PyArray_ISNOTSWAPPED(arr) &&
            PyArray_DIM(arr, 0) >= 4) {
            float b[4];
            for (int k = 0; k < 4; ++k) std::memcpy(&b[k], PyArray_GETPTR1(arr, k), sizeof(float));
            float dx = b[2] - b[0], dy = b[3] - b[1];
            if (std::isfinite(b[0]) && std::isfinite(b[1]) && std::isfinite(b[2]) && std::isfinite(b[3]) &&
                std::isfinite(dx) && std::isfinite(dy))
                return dx <= 0 || dy <= 0;
        }
    }
    int x = edge_collapsed_host(box, 0, 2);
    return x != 0 ? x : edge_collapsed_host(box, 1, 3);
}

// rec.instances.append(Instance(category_id=cid, box=box)).
int add_instance(Walk& w, PyObject* rec, PyObject* cid, PyObject* box) {
    Ref instances = attr(rec, w.st->s_instances);
    if (!instances) return -1;
    Ref append = PyList_CheckExact(instances.get()) ? Ref() : attr(instances.get(), w.st->s_append);
    if (!PyList_CheckExact(instances.get()) && !append) return -1;
    Ref type = bound_now(w, bindings(w).instance, w.st->s_Instance);
    Ref instance = type ? call(type.get(), {cid, box}, w.st->kw_instance) : Ref();
    if (!instance) return -1;
    if (!append) return PyList_Append(instances.get(), instance.get());
    return call(append.get(), {instance.get()}) ? 0 : -1;
}

// Everything about one image that its label lines need.
struct ImageContext {
    const ImageFile& img;
    PyObject* record;
    PyObject* width;
    PyObject* height;
    PyObject* label_path;  // str(label path)
    bool native_size;      // width and height are what native geometry takes
    float sx, sy;          // ... as float32, when they are
};

// "<label path>:<line number>", built directly for an ASCII path since it is
// made for every line: in the previous line's text when that has the length
// needed and no one else can reach it (see keep_location), else in a new one.
Ref location(Walk& w, PyObject* label_path, Py_ssize_t lineno) {
    if (!PyUnicode_IS_ASCII(label_path))
        return Ref::steal(PyUnicode_FromFormat("%U:%zd", label_path, lineno));
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    for (size_t k = static_cast<size_t>(lineno); p == end || k; k /= 10)
        *--p = static_cast<char>('0' + k % 10);
    *--p = ':';
    Py_ssize_t nd = end - p;
    Py_ssize_t n = PyUnicode_GET_LENGTH(label_path);
    Ref out = std::move(w.spare_location);
    if (!out || PyUnicode_GET_LENGTH(out.get()) != n + nd) out = Ref::steal(PyUnicode_New(n + nd, 127));
    if (!out) return {};
    char* data = static_cast<char*>(PyUnicode_DATA(out.get()));
    std::memcpy(data, PyUnicode_DATA(label_path), static_cast<size_t>(n));
    std::memcpy(data + n, p, static_cast<size_t>(nd));
    return out;
}

// Keeps a line's location text for the next line while it is as fresh as a
// string CPython itself still writes into: only this walk holds it, and it was
// never hashed, so it is no key anywhere (not even interned, which counts no
// reference). Rewriting it then cannot be seen.
void keep_location(Walk& w, Ref& where) {
    PyObject* s = where.get();
    if (Py_REFCNT(s) == 1 && PyUnicode_CheckExact(s) && PyUnicode_IS_COMPACT_ASCII(s) &&
        reinterpret_cast<PyASCIIObject*>(s)->hash == -1)
        w.spare_location = std::move(where);
}

// The clamped pixel box of `vals` computed natively, as the module's own
// converters and _clip would compute it, when those are what is bound and the
// arithmetic is one they would do natively too; counts the polygon. 0 when the
// converters must be called instead.
int box_natively(Walk& w, const ImageContext& ctx, PyObject* vals, float box[4]) {
    PyArrayObject* a = native_vector(vals);
    if (!a || !ctx.native_size) return 0;
    npy_intp n = PyArray_DIM(a, 0);
    bool polygon = n != 4;
    const Bindings& b = bindings(w);
    bool ok = polygon ? b.polygon && n >= 2 && n % 2 == 0 && native_bounding_box(a, ctx.sx, ctx.sy, box)
                      : b.centre_box && native_corners(a, ctx.sx, ctx.sy, box);
    if (!ok) return 0;
    clamp_box(box, ctx.sx, ctx.sy);
    w.polygons += polygon;
    return 1;
}

int place_box(Walk& w, const ImageContext& ctx, PyObject* cid, PyObject* vals);

// One non-blank label line, located at `where`, into at most one instance.
template <class Fields>
int line_instance(Walk& w, const ImageContext& ctx, const Fields& f, PyObject* where) {
    State* st = w.st;
    size_t n = f.size();
    if (n < 5 || n % 2 == 0) {
        PyErr_Format(
            PyExc_ValueError,
            "%U: expected 'cls cx cy w h' or 'cls x1 y1 ... xn yn' (odd field count), got %zu fields", where,
            n);
        return -1;
    }
    Ref name = class_name(w, f, where);
    Ref cid = name
                  ? call_method(w.labelspace, st->s_category_id, {name.get(), ctx.label_path}, st->kw_context)
                  : Ref();
    if (!cid) return -1;
    if (cid.get() == Py_None) return 0;
    bool made = false;
    Ref vals = coordinates(w, f, made);
    Ref check = vals ? bound_now(w, bindings(w).require_finite, st->s_require_finite) : Ref();
    if (!check || !call(check.get(), {vals.get(), where, ctx.img.name.get(), name.get(), st->s_coordinates},
                        st->kw_require_finite))
        return -1;
    int r = place_box(w, ctx, cid.get(), vals.get());
    if (made) keep_if_unobserved(w, vals);
    return r;
}

// One non-blank label line, numbered from 1.
template <class Fields>
int walk_line(Walk& w, const ImageContext& ctx, const Fields& f, Py_ssize_t lineno) {
    Ref where = location(w, ctx.label_path, lineno);
    if (!where) return -1;
    int r = line_instance(w, ctx, f, where.get());
    keep_location(w, where);
    return r;
}

// The box of a line's checked values, dropped when degenerate, else appended
// to the record as an instance of category `cid`.
int place_box(Walk& w, const ImageContext& ctx, PyObject* cid, PyObject* vals) {
    float native[4];
    if (box_natively(w, ctx, vals, native)) {
        if (native[2] - native[0] <= 0 || native[3] - native[1] <= 0) return ++w.degenerate, 0;
        Ref box = new_box(native);
        return box ? add_instance(w, ctx.record, cid, box.get()) : -1;
    }
    bool polygon;
    Ref box = convert(w, vals, ctx.width, ctx.height, polygon);
    if (!box) return -1;
    w.polygons += polygon;
    int degenerate = is_degenerate(box.get());
    if (degenerate < 0) return -1;
    if (degenerate) return ++w.degenerate, 0;
    return add_instance(w, ctx.record, cid, box.get());
}

// Lets a pending signal (Ctrl-C) end a long walk.
int check_signals(Walk& w) {
    if (++w.lines_since_check < kSignalCheckLines) return 0;
    w.lines_since_check = 0;
    return PyErr_CheckSignals();
}

int walk_ascii_lines(Walk& w, const ImageContext& ctx, std::string_view text) {
    size_t pos = 0;
    for (Py_ssize_t lineno = 1; next_ascii_line(text, pos, w.fields); ++lineno) {
        if (w.fields.empty()) continue;
        if (walk_line(w, ctx, AsciiFields{w.fields}, lineno) < 0 || check_signals(w) < 0) return -1;
    }
    return 0;
}

// The host's `text.splitlines()` and `line.split()`, for text that is not ASCII.
int walk_host_lines(Walk& w, const ImageContext& ctx, PyObject* text) {
    bool str = PyUnicode_CheckExact(text);
    Ref lines = str ? Ref::steal(PyUnicode_Splitlines(text, 0)) : call_method(text, w.st->s_splitlines, {});
    Ref it = lines ? Ref::steal(PyObject_GetIter(lines.get())) : Ref();
    if (!it) return -1;
    Py_ssize_t lineno = 0;
    while (Ref line = Ref::steal(PyIter_Next(it.get()))) {
        ++lineno;
        Ref parts = PyUnicode_CheckExact(line.get()) ? Ref::steal(PyUnicode_Split(line.get(), nullptr, -1))
                                                     : call_method(line.get(), w.st->s_split, {});
        Ref list = parts ? Ref::steal(PySequence_List(parts.get())) : Ref();
        if (!list) return -1;
        if (PyList_GET_SIZE(list.get()) == 0) continue;
        if (walk_line(w, ctx, HostFields{list.get()}, lineno) < 0 || check_signals(w) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// os.path.abspath(str(img_path)). A natively listed image's path is already
// absolute and normal, which is what the genuine abspath would return.
Ref absolute_path(Walk& w, const ImageFile& img) {
    State* st = w.st;
    Ref os = lookup(w.module, st->s_os);
    Ref os_path = os ? attr(os.get(), st->s_path) : Ref();
    Ref abspath = os_path ? attr(os_path.get(), st->s_abspath) : Ref();
    if (!abspath) return {};
    if (!img.path && os.get() == st->os_module && os_path.get() == st->os_path_module &&
        abspath.get() == st->os_path_abspath)
        return img.path_text;
    return call(abspath.get(), {img.path_text.get()});
}

// (width, height) from _image_size, the module's own natively.
bool image_size(Walk& w, const ImageFile& img, Ref& width, Ref& height) {
    Ref fn = lookup(w.module, w.st->s__image_size);
    if (!fn) return false;
    PyObject* args[] = {img.path_text.get()};
    Ref size = is_original(w.module, fn.get(), FN_IMAGE_SIZE) ? Ref::steal(image_size_body(w.module, args))
                                                              : call(fn.get(), {img.path_text.get()});
    Ref pair[2];
    if (!size || !unpack(size.get(), pair, 2)) return false;
    width = pair[0];
    height = pair[1];
    return true;
}

// The host's str(), .name and .stem of a listed path object.
bool describe_host_path(Walk& w, ImageFile& img) {
    img.path_text = Ref::steal(PyObject_Str(img.path.get()));
    img.stem = img.path_text ? attr(img.path.get(), w.st->s_stem) : Ref();
    img.name = img.stem ? attr(img.path.get(), w.st->s_name) : Ref();
    return bool(img.name);
}

// One image: its size, its record, and the instances of its label file.
int walk_image(Walk& w, ImageFile& img) {
    State* st = w.st;
    if (img.path && !describe_host_path(w, img)) return -1;
    Ref width, height;
    if (!image_size(w, img, width, height)) return -1;
    Ref record_type = lookup(w.module, st->s_ImageRecord);
    Ref image_path = record_type ? absolute_path(w, img) : Ref();
    Ref record = image_path
                     ? call(record_type.get(), {image_path.get(), width.get(), height.get(), img.stem.get()},
                            st->kw_record)
                     : Ref();
    if (!record) return -1;
    LabelText label;
    int present = read_label(w, img, label);
    if (present < 0) return -1;
    if (present) {
        ImageContext ctx{img, record.get(), width.get(), height.get(), label.context.get(), false, 0, 0};
        ctx.native_size = native_size(width.get(), &ctx.sx) && native_size(height.get(), &ctx.sy);
        int r = label.ascii.data() ? walk_ascii_lines(w, ctx, label.ascii)
                                   : walk_host_lines(w, ctx, label.text.get());
        if (r < 0) return -1;
    }
    if (PyErr_CheckSignals() < 0) return -1;
    return PyList_Append(w.records.get(), record.get());
}

// One warning per counted kind, in sorted kind order, attributed to the caller
// of parse_yolo. The genuine warn is handed the stack level that lands there
// from native code (which has no frame of its own); anything else bound in its
// place receives stacklevel=2, as from a Python function.
int warn_issues(Walk& w) {
    State* st = w.st;
    const std::pair<const char*, Py_ssize_t> kinds[] = {{kDegenerate, w.degenerate}, {kPolygon, w.polygons}};
    for (const auto& [kind, count] : kinds) {
        if (!count) continue;
        Ref where = text_of(w.yaml_path);
        Ref message =
            where ? Ref::steal(PyUnicode_FromFormat("%U: %s (x%zd)", where.get(), kind, count)) : Ref();
        Ref warnings = message ? lookup(w.module, st->s_warnings) : Ref();
        Ref warn = warnings ? attr(warnings.get(), st->s_warn) : Ref();
        Ref level = warn ? Ref::steal(PyLong_FromLong(warn.get() == st->warnings_warn ? 1 : 2)) : Ref();
        if (!level || !call(warn.get(), {message.get(), PyExc_UserWarning, level.get()}, st->kw_stacklevel))
            return -1;
    }
    return 0;
}

// The kept images of the split, in order, into records.
Ref walk_split(Walk& w) {
    State* st = w.st;
    w.native_paths =
        Py_TYPE(w.split.images_dir.get()) == reinterpret_cast<PyTypeObject*>(st->posix_path_type) &&
        Py_TYPE(w.split.labels_dir.get()) == reinterpret_cast<PyTypeObject*>(st->posix_path_type);
    if (w.native_paths) {
        w.images_text = Ref::steal(PyObject_Str(w.split.images_dir.get()));
        w.labels_text = w.images_text ? Ref::steal(PyObject_Str(w.split.labels_dir.get())) : Ref();
        if (!w.labels_text) return {};
    }
    w.records = Ref::steal(PyList_New(0));
    std::vector<ImageFile> images;
    if (!w.records || list_images(w, images) < 0) return {};
    for (ImageFile& img : images)
        if (walk_image(w, img) < 0) return {};
    if (warn_issues(w) < 0) return {};
    if (PyList_GET_SIZE(w.records.get()) == 0) {
        Ref dir = text_of(w.split.images_dir.get());
        if (dir) PyErr_Format(PyExc_ValueError, "%U: no images found", dir.get());
        return {};
    }
    return w.records;
}

}  // namespace

PyObject* parse_yolo_body(PyObject* module, PyObject* const* args) {
    // args: yaml_path, labelspace, images_root (never read), split.
    Walk w(module, args[0], args[1]);
    if (!resolve_split(module, args[0], args[3], w.split)) return nullptr;
    return walk_split(w).release();
}
