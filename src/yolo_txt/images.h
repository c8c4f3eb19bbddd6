// Image probing, shared by _image_size and the walk: what _image_size looks up,
// and the rest of its body given what it found.
//
// The genuine decoder's output lands in warm memory. The C allocator hands a
// photo-sized block back to the system once it is freed, so a fresh output
// array for every image faults its pages in anew. Around the genuine
// cv2.imread call alone, NumPy's memory handler (held in a context variable) is
// one that serves large blocks from a small cache of the caller's and takes
// them back when the array is freed; the previous handler is back before
// anything else runs.
#pragma once

#include "module.h"

// What _image_size looks up at each call, in its order.
struct DecoderLookup {
    Ref cv2;     // the namespace's cv2
    Ref imread;  // cv2.imread
    Ref flag;    // cv2.IMREAD_COLOR
};

// The cache of one walk, one direct call or one Decoder: at most the largest two
// blocks the decoder's arrays have freed, made at the first genuine decode and
// freed by close() or when it goes out of scope. Used by one thread at a time.
class WarmMemory {
public:
    WarmMemory() = default;
    WarmMemory(const WarmMemory&) = delete;
    WarmMemory& operator=(const WarmMemory&) = delete;
    ~WarmMemory() { close(); }

    // The genuine imread(path, IMREAD_COLOR), with the cache's handler in force
    // for that call only.
    Ref decode(State* st, PyObject* path);
    // Frees the cached blocks; an array still alive is later freed straight to
    // the system.
    void close() noexcept;

private:
    Ref handler_;  // NumPy's handler capsule; it owns the cache
};

// cv2, then its imread, then its IMREAD_COLOR. False with an error set.
bool look_up_decoder(PyObject* module, DecoderLookup& found);

// The rest of _image_size: the decode, and the (width, height) of what it
// decoded. The genuine decoder decodes through `warm`; anything else is
// `found.imread(path, found.flag)`, with nothing around it. Null with an error set.
PyObject* image_size_with(State* st, PyObject* path, const DecoderLookup& found, WarmMemory& warm);

// _image_size's error for an image that does not decode.
void raise_unreadable(PyObject* path);

// The genuine decode of `path` through `warm`: (width, height), or None when the
// decoder gives no image. Null with an error set.
PyObject* genuine_size(State* st, PyObject* path, WarmMemory& warm);

// For an image the genuine decoder gave nothing for: when the process has no
// descriptor left to open it with, raises that OSError and returns true, since
// the decoder's nothing then says nothing about the image.
bool raise_if_no_descriptor(PyObject* path);

// Adds the Decoder type (one thread's genuine decoder, with a cache of its own)
// to `engine`, whose Decoders decode with `yolo_txt`'s captured decoder.
int add_decoder_type(PyObject* engine, PyObject* yolo_txt);
