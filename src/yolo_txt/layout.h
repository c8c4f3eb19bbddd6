// The split's layout as a walk resolved and listed it, for a caller that asks:
// its two directories, and each image's path, stem and label file path as the
// walk itself used them, so that no caller derives them again (and differently).
#pragma once

#include "ref.h"

#include <vector>

// The types a layout is handed back as, borrowed from the engine module's state.
struct LayoutTypes {
    PyTypeObject* split;  // SplitLayout(images_dir, labels_dir, images)
    PyTypeObject* image;  // ListedImage(path, stem, label)
};

// New SplitLayout and ListedImage types, for one engine module's state. Null
// with an error set.
PyTypeObject* new_split_layout_type();
PyTypeObject* new_listed_image_type();

// What a walk gathers of its layout, when asked to: nothing at all otherwise.
class Layout {
public:
    explicit Layout(const LayoutTypes* types) : types_(types) {}

    bool wanted() const { return types_ != nullptr; }
    // `n` images were listed: room for each.
    void listed(size_t n) {
        if (types_) images_.reserve(n);
    }
    // An image the walk reached, in walk order: its path and stem texts, and
    // its label file's path text (null when the walk could not build it).
    void add(PyObject* path, PyObject* stem, PyObject* label) {
        images_.push_back({Ref::borrow(path), Ref::borrow(stem), Ref::borrow(label)});
    }
    // The SplitLayout of the directories' texts and the images added. Null
    // with an error set.
    Ref object(PyObject* images_dir, PyObject* labels_dir) const;

private:
    struct Image {
        Ref path, stem, label;
    };
    const LayoutTypes* types_;
    std::vector<Image> images_;
};
