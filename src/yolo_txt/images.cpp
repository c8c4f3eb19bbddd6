// Image probing: an image's pixel size from a full decode, and a label file's
// image found by stem in the sibling images directory.
#include "images.h"

#include "dispatch.h"
#include "numpy_api.h"

#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

// CPython's own test of whether this thread runs signal handlers (the main
// thread of the main interpreter); exported, though declared only internally.
extern "C" int _PyOS_IsMainThread(void);

namespace {

// (height, width) as shape[:2]; an exact tuple (what a real array has) is read in place.
bool rows_and_columns(PyObject* shape, Ref& rows, Ref& columns) {
    if (PyTuple_CheckExact(shape) && PyTuple_GET_SIZE(shape) >= 2) {
        rows = Ref::borrow(PyTuple_GET_ITEM(shape, 0));
        columns = Ref::borrow(PyTuple_GET_ITEM(shape, 1));
        return true;
    }
    Ref two = Ref::steal(PyLong_FromLong(2));
    Ref slice = two ? Ref::steal(PySlice_New(nullptr, two.get(), nullptr)) : Ref();
    Ref head = slice ? Ref::steal(PyObject_GetItem(shape, slice.get())) : Ref();
    Ref pair[2];
    if (!head || !unpack(head.get(), pair, 2)) return false;
    rows = pair[0];
    columns = pair[1];
    return true;
}

// Whether `text` holds a lone surrogate: the host's form of a file name whose
// bytes are not UTF-8, which has no UTF-8 encoding.
bool has_surrogate(PyObject* text) {
    int kind = PyUnicode_KIND(text);
    if (kind == PyUnicode_1BYTE_KIND) return false;
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; ++i)
        if (Py_UNICODE_IS_SURROGATE(PyUnicode_READ(kind, data, i))) return true;
    return false;
}

// What the genuine decoder is handed for `path`: the path unchanged, or
// os.fsencode(os.fspath(path)) when its text has no UTF-8 form, which the
// decoder's binding cannot take but names the same file as bytes.
Ref decoder_path(PyObject* path) {
    if (PyBytes_Check(path)) return Ref::borrow(path);
    Ref text = PyUnicode_Check(path) ? Ref::borrow(path) : Ref::steal(PyOS_FSPath(path));
    if (!text) {
        // Not a path: the decoder reports that in its own words.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return {};
        PyErr_Clear();
        return Ref::borrow(path);
    }
    if (!PyUnicode_Check(text.get()) || !has_surrogate(text.get())) return Ref::borrow(path);
    return Ref::steal(PyUnicode_EncodeFSDefault(text.get()));
}

// Whether the output form's call is safe on this thread. The binding tries the
// two-argument overload first and, when it fails, takes str() of its error and
// uses the result unchecked: NULL when that str() ran a signal handler that
// raised (only the main thread runs them) or had no recursion depth left.
bool output_form_safe_here() {
    if (_PyOS_IsMainThread()) return false;
    constexpr int kDepth = 4;  // the failed overload's str() and what it calls
    int entered = 0;
    while (entered < kDepth && Py_EnterRecursiveCall("") == 0) ++entered;
    for (int i = 0; i < entered; ++i) Py_LeaveRecursiveCall();
    if (entered == kDepth) return true;
    PyErr_Clear();
    return false;
}

}  // namespace

bool offers_output_form(PyObject* imread) {
    // The binding's docstring lists each overload's signature on a line of its
    // own, the output form as `imread(filename[, dst[, flags]]) -> dst`, dst
    // being whatever the build names it.
    Ref doc = Ref::steal(PyObject_GetAttrString(imread, "__doc__"));
    Py_ssize_t size = 0;
    const char* text =
        doc && PyUnicode_Check(doc.get()) ? PyUnicode_AsUTF8AndSize(doc.get(), &size) : nullptr;
    if (!text) {
        PyErr_Clear();
        return false;
    }
    constexpr std::string_view head = "imread(filename[, ";
    std::string_view rest(text, size);
    for (size_t at = 0; at < rest.size();) {
        size_t end = rest.find('\n', at);
        std::string_view line = rest.substr(at, end == rest.npos ? rest.npos : end - at);
        at = end == rest.npos ? rest.size() : end + 1;
        if (!line.starts_with(head)) continue;
        line.remove_prefix(head.size());
        size_t name_end = line.find('[');
        if (name_end == 0 || name_end == line.npos) continue;
        std::string_view dst = line.substr(0, name_end);
        line.remove_prefix(name_end);
        constexpr std::string_view middle = "[, flags]]) -> ";
        if (line.starts_with(middle) && line.substr(middle.size()) == dst) return true;
    }
    return false;
}

void capture_output_form(State* st) {
    st->cv2_output_form = PyBool_FromLong(offers_output_form(st->cv2_imread));
}

Ref genuine_decode(State* st, PyObject* path, WarmMemory& warm) {
    Ref target = decoder_path(path);
    if (!target) return {};
    if (!PyUnicode_CheckExact(path) || st->cv2_output_form != Py_True || !output_form_safe_here())
        return warm.around([&] { return call(st->cv2_imread, {target.get(), st->cv2_imread_color}); });
    // Given None for the output, OpenCV allocates the image through NumPy's
    // allocator and decodes into it; where the plain form gives None, so does this.
    return warm.around([&] { return call(st->cv2_imread, {target.get(), Py_None, st->cv2_imread_color}); });
}

// (width, height) of a decoded image, as host ints, from its shape.
PyObject* size_of(State* st, PyObject* img) {
    Ref shape = Ref::steal(PyObject_GetAttr(img, st->s_shape));
    Ref rows, columns;
    if (!shape || !rows_and_columns(shape.get(), rows, columns)) return nullptr;
    Ref width = Ref::steal(PyNumber_Long(columns.get()));
    if (!width) return nullptr;
    Ref height = Ref::steal(PyNumber_Long(rows.get()));
    if (!height) return nullptr;
    return PyTuple_Pack(2, width.get(), height.get());
}

void raise_unreadable(PyObject* path) {
    // The path as passed (its str() when it is not text), then the constant text.
    Ref text = PyUnicode_Check(path) ? Ref::borrow(path) : Ref::steal(PyObject_Str(path));
    if (!text) return;
    PyErr_Format(PyExc_ValueError,
                 "%U: cannot read image. YOLO labels are normalised, so the image is "
                 "required to recover pixel coordinates.",
                 text.get());
}

bool look_up_decoder(PyObject* module, DecoderLookup& found) {
    if (snapshot(module).decoder) return found.genuine = true;
    State* st = state_of(module);
    found.cv2 = lookup(module, st->s_cv2);
    found.imread = found.cv2 ? Ref::steal(PyObject_GetAttr(found.cv2.get(), st->s_imread)) : Ref();
    found.flag = found.imread ? Ref::steal(PyObject_GetAttr(found.cv2.get(), st->s_IMREAD_COLOR)) : Ref();
    return bool(found.flag);
}

PyObject* genuine_size(State* st, PyObject* path, WarmMemory& warm, PixelHash* hash) {
    Ref img = genuine_decode(st, path, warm);
    if (!img) return nullptr;
    if (img.get() == Py_None) return img.release();
    if (hash) *hash = image_hash(img.get());
    return size_of(st, img.get());
}

bool raise_if_no_descriptor(PyObject* path) {
    if (!PyUnicode_Check(path)) return false;
    Ref bytes = Ref::steal(PyUnicode_EncodeFSDefault(path));
    if (!bytes) return PyErr_Clear(), false;
    int fd = open(PyBytes_AS_STRING(bytes.get()), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    if (!out_of_descriptors(errno)) return false;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    return true;
}

bool is_out_of_descriptors(PyObject* exc) {
    if (!exc || !PyErr_GivenExceptionMatches(exc, PyExc_OSError)) return false;
    PyObject* code = reinterpret_cast<PyOSErrorObject*>(exc)->myerrno;
    if (!code || !PyLong_CheckExact(code)) return false;
    int overflow = 0;
    long error = PyLong_AsLongAndOverflow(code, &overflow);
    return !overflow && out_of_descriptors(int(error));
}

PyObject* image_size_with(State* st, PyObject* path, const DecoderLookup& found, WarmMemory& warm) {
    Ref img =
        found.genuine ? genuine_decode(st, path, warm) : call(found.imread.get(), {path, found.flag.get()});
    if (!img) return nullptr;
    if (img.get() == Py_None) {
        raise_unreadable(path);
        return nullptr;
    }
    return size_of(st, img.get());
}

// _image_size(path): (width, height) of the decoded image, cv2 looked up per call.
// Its one decode goes through a cache of its own, freed on return, as a walk's.
PyObject* image_size_body(PyObject* module, PyObject* const* args) {
    DecoderLookup found;
    WarmMemory warm;
    if (!look_up_decoder(module, found)) return nullptr;
    return image_size_with(state_of(module), args[0], found, warm);
}

// _find_image(labels_dir, stem): the first existing images_dir / f"{stem}{ext}"
// over the module's current IMAGE_EXTS, as built, or None.
PyObject* find_image_body(PyObject* module, PyObject* const* args) {
    State* st = state_of(module);
    PyObject* stem = args[1];
    Ref parent = Ref::steal(PyObject_GetAttr(args[0], st->s_parent));
    if (!parent) return nullptr;
    Ref images_dir = Ref::steal(PyNumber_TrueDivide(parent.get(), st->s_images));
    if (!images_dir) return nullptr;
    Ref exts = lookup(module, st->s_IMAGE_EXTS);
    Ref it = exts ? Ref::steal(PyObject_GetIter(exts.get())) : Ref();
    if (!it) return nullptr;
    while (Ref ext = Ref::steal(PyIter_Next(it.get()))) {
        Ref head = Ref::steal(PyObject_Format(stem, nullptr));
        Ref tail = head ? Ref::steal(PyObject_Format(ext.get(), nullptr)) : Ref();
        Ref name = tail ? Ref::steal(PyUnicode_Concat(head.get(), tail.get())) : Ref();
        Ref candidate = name ? Ref::steal(PyNumber_TrueDivide(images_dir.get(), name.get())) : Ref();
        Ref exists = candidate ? call_method(candidate.get(), st->s_exists, {}) : Ref();
        if (!exists) return nullptr;
        int hit = PyObject_IsTrue(exists.get());
        if (hit < 0) return nullptr;
        if (hit) return candidate.release();
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}
