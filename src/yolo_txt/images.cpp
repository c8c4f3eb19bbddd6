// Image probing: an image's pixel size from a full decode, and a label file's
// image found by stem in the sibling images directory.
#include "images.h"

#include "dispatch.h"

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

}  // namespace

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
    State* st = state_of(module);
    found.cv2 = lookup(module, st->s_cv2);
    found.imread = found.cv2 ? Ref::steal(PyObject_GetAttr(found.cv2.get(), st->s_imread)) : Ref();
    found.flag = found.imread ? Ref::steal(PyObject_GetAttr(found.cv2.get(), st->s_IMREAD_COLOR)) : Ref();
    return bool(found.flag);
}

PyObject* image_size_with(State* st, PyObject* path, const DecoderLookup& found) {
    Ref img = call(found.imread.get(), {path, found.flag.get()});
    if (!img) return nullptr;
    if (img.get() == Py_None) {
        raise_unreadable(path);
        return nullptr;
    }
    Ref shape = Ref::steal(PyObject_GetAttr(img.get(), st->s_shape));
    Ref rows, columns;
    if (!shape || !rows_and_columns(shape.get(), rows, columns)) return nullptr;
    Ref width = Ref::steal(PyNumber_Long(columns.get()));
    if (!width) return nullptr;
    Ref height = Ref::steal(PyNumber_Long(rows.get()));
    if (!height) return nullptr;
    return PyTuple_Pack(2, width.get(), height.get());
}

// _image_size(path): (width, height) of the decoded image, cv2 looked up per call.
PyObject* image_size_body(PyObject* module, PyObject* const* args) {
    DecoderLookup found;
    if (!look_up_decoder(module, found)) return nullptr;
    return image_size_with(state_of(module), args[0], found);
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
