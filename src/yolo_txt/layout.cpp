// The split's layout handed back by a walk that asks for it.
#include "layout.h"

#include <initializer_list>

namespace {

// The order here is the order in which Layout::object passes its items, since filled() stores by
// position alone; move a field in both places or values land under the wrong name.
PyStructSequence_Field kSplitFields[] = {
    {"images_dir", "the split's images directory, resolved"},
    {"labels_dir", "its sibling labels directory"},
    {"images", "a tuple of ListedImage, one per image listed, in walk order"},
    {nullptr, nullptr},
};

// The closing 3 is how many fields show when the object is unpacked or measured with len(), here
// all of them.
PyStructSequence_Desc kSplitDesc = {
    "velmor_rt.data.parsers._yolo_txt_engine.SplitLayout",
    "A split's directories and images as walk(layout=True) resolved and listed them.",
    kSplitFields,
    3,
};

PyStructSequence_Field kImageFields[] = {
    {"path", "the image's path, as problems place it"},
    {"stem", "its stem: its name up to the last dot that is neither its first nor its last character"},
    {"label",
     "the label file read for it, whether or not that exists; None when its path could not be built"},
    {nullptr, nullptr},
};

PyStructSequence_Desc kImageDesc = {
    "velmor_rt.data.parsers._yolo_txt_engine.ListedImage",
    "An image the walk listed: its path, its stem and its label file's path.",
    kImageFields,
    3,
};

// A new struct sequence of `type` holding `items` (borrowed; null for None).
Ref filled(PyTypeObject* type, std::initializer_list<PyObject*> items) {
    // Slots start null and SetItem takes over a reference, hence the Py_NewRef for each borrowed
    // item. The caller must pass exactly as many items as the type has fields, as nothing here
    // checks the count.
    Ref out = Ref::steal(PyStructSequence_New(type));
    if (!out) return {};
    Py_ssize_t k = 0;
    for (PyObject* item : items) PyStructSequence_SetItem(out.get(), k++, Py_NewRef(item ? item : Py_None));
    return out;
}

}  // namespace

PyTypeObject* new_split_layout_type() { return PyStructSequence_NewType(&kSplitDesc); }
PyTypeObject* new_listed_image_type() { return PyStructSequence_NewType(&kImageDesc); }

// Call only when wanted() holds: types_ is dereferenced unchecked.
Ref Layout::object(PyObject* images_dir, PyObject* labels_dir) const {
    // On an early return the partly filled tuple is released with its remaining slots null, which
    // tuple deallocation accepts.
    Ref images = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(images_.size())));
    if (!images) return {};
    for (size_t i = 0; i < images_.size(); ++i) {
        const Image& img = images_[i];
        Ref listed = filled(types_->image, {img.path.get(), img.stem.get(), img.label.get()});
        if (!listed) return {};
        PyTuple_SET_ITEM(images.get(), static_cast<Py_ssize_t>(i), listed.release());
    }
    return filled(types_->split, {images_dir, labels_dir, images.get()});
}
