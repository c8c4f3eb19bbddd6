// Image probing, shared by _image_size and the walk: what _image_size looks up,
// and the rest of its body given what it found.
#pragma once

#include "module.h"

// What _image_size looks up at each call, in its order.
struct DecoderLookup {
    Ref cv2;     // the namespace's cv2
    Ref imread;  // cv2.imread
    Ref flag;    // cv2.IMREAD_COLOR
};

// cv2, then its imread, then its IMREAD_COLOR. False with an error set.
bool look_up_decoder(PyObject* module, DecoderLookup& found);

// The rest of _image_size: `found.imread(path, found.flag)` and the (width,
// height) of what it decoded. Null with an error set.
PyObject* image_size_with(State* st, PyObject* path, const DecoderLookup& found);

// _image_size's error for an image that does not decode.
void raise_unreadable(PyObject* path);
