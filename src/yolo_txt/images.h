// Image probing, shared by _image_size, the walk and the engine's Decoder: what
// _image_size looks up, and the rest of its body given what it found. The
// genuine decoder's output lands in warm memory (warm_memory.h), in the output
// form of its call when import found it offered.
#pragma once

#include "module.h"
#include "phash.h"
#include "warm_memory.h"

#include <cerrno>

// What _image_size looks up at each call, in its order.
struct DecoderLookup {
    bool genuine = false;  // the genuine decoder is bound: nothing was looked up
    Ref cv2;               // the namespace's cv2
    Ref imread;            // cv2.imread
    Ref flag;              // cv2.IMREAD_COLOR
};

// cv2, then its imread, then its IMREAD_COLOR, unless the dispatch finds the
// genuine decoder bound. False with an error set.
bool look_up_decoder(PyObject* module, DecoderLookup& found);

// Whether `imread` offers the output form imread(filename, dst, flags), told
// at import without a call (a call would open a file). Sets no error.
bool offers_output_form(PyObject* imread);

// At import, once the dispatch captured the genuine imread: whether it offers
// the output form, into st->cv2_output_form.
void capture_output_form(State* st);

// What the genuine imread(path, IMREAD_COLOR), as import captured it, returns,
// decoded through `warm`. An exact str path is decoded in the output form,
// imread(path, None, flags), while st->cv2_output_form says so and the thread
// runs no signal handlers: the image is allocated by NumPy, so in warm memory,
// and decoded into with no copy. Null with an error set.
Ref genuine_decode(State* st, PyObject* path, WarmMemory& warm);

// (width, height) of a decoded image, as host ints, from its shape. Null with
// an error set.
PyObject* size_of(State* st, PyObject* img);

// The rest of _image_size: the decode, and the (width, height) of what it
// decoded. The genuine decoder decodes through `warm`; anything else is
// `found.imread(path, found.flag)`, with nothing around it. Null with an error set.
PyObject* image_size_with(State* st, PyObject* path, const DecoderLookup& found, WarmMemory& warm);

// _image_size's error for an image that does not decode.
void raise_unreadable(PyObject* path);

// The genuine decode of `path` through `warm`: (width, height), or None when the
// decoder gives no image; given `hash`, the decoded image's hash into it
// before the image is let go. Null with an error set.
PyObject* genuine_size(State* st, PyObject* path, WarmMemory& warm, PixelHash* hash = nullptr);

// For an image the genuine decoder gave nothing for: when the process has no
// descriptor left to open it with, raises that OSError and returns true, since
// the decoder's nothing then says nothing about the image.
bool raise_if_no_descriptor(PyObject* path);

// Whether errno `error` is the process (EMFILE) or the system (ENFILE) out of
// descriptors: a failure of the moment, not of the file.
inline bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

// Whether `exc` (an exception object, or null) is the OSError of running out of
// descriptors. Runs no code.
bool is_out_of_descriptors(PyObject* exc);
