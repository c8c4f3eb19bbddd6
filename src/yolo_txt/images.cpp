// Image probing: an image's pixel size from a full decode, and a label file's
// image found by stem in the sibling images directory.
#include "module.h"

namespace {

// The module's error for an image that does not decode: the path as passed (its
// str() when it is not text) followed directly by the constant text.
void raise_unreadable(PyObject* path) {
    Ref text = PyUnicode_Check(path) ? Ref::borrow(path) : Ref::steal(PyObject_Str(path));
    if (!text) return;
    PyErr_Format(PyExc_ValueError,
                 "%U: cannot read image. YOLO labels are normalised, so the image is "
                 "required to recover pixel coordinates.",
                 text.get());
}

// Unpacks exactly two values from `seq` into `first` and `second`, with the
// interpreter's own messages for an iterable of the wrong length. False on error.
bool unpack_two(PyObject* seq, Ref& first, Ref& second) {
    if ((PyTuple_CheckExact(seq) || PyList_CheckExact(seq)) && Py_SIZE(seq) == 2) {
        first = Ref::borrow(PySequence_Fast_ITEMS(seq)[0]);
        second = Ref::borrow(PySequence_Fast_ITEMS(seq)[1]);
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(seq));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(seq)->tp_iter && !PySequence_Check(seq)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(seq)->tp_name);
        }
        return false;
    }
    Ref* slots[2] = {&first, &second};
    for (int got = 0; got < 2; ++got) {
        *slots[got] = Ref::steal(PyIter_Next(it.get()));
        if (!*slots[got]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", got);
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return !PyErr_Occurred();
}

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
    return head && unpack_two(head.get(), rows, columns);
}

}  // namespace

// _image_size(path): (width, height) of the decoded image, cv2 looked up per call.
PyObject* image_size_body(PyObject* module, PyObject* const* args) {
    State* st = state_of(module);
    PyObject* path = args[0];
    Ref cv2 = lookup(module, st->s_cv2);
    if (!cv2) return nullptr;
    Ref imread = Ref::steal(PyObject_GetAttr(cv2.get(), st->s_imread));
    if (!imread) return nullptr;
    Ref flag = Ref::steal(PyObject_GetAttr(cv2.get(), st->s_IMREAD_COLOR));
    if (!flag) return nullptr;
    Ref img = call(imread.get(), {path, flag.get()});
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
