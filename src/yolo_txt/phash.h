// A perceptual hash of a decoded image, for finding near twins: 64 bits, each
// the sign of one of the 64 lowest-frequency coefficients (after the constant
// one) of the DCT of a 32x32 grid of the image's luma. The
// grid's cells are area averages of a few sampled rows each; the mirror hash,
// the image's flipped left-right, comes from the same coefficients.
#pragma once

#include "module.h"

#include <cstddef>
#include <cstdint>

constexpr int kPhashBits = 64;

struct PixelHash {
    bool present = false;  // computed from a decoded buffer
    uint64_t hash = 0, mirror = 0;
    bool informative = false;  // enough detail for the hash to tell pictures apart
};

// The hash of `rows` x `columns` pixels of `channels` bytes each (BGR as
// IMREAD_COLOR gives them, BGRA, or grey), side by side in rows `row_step`
// bytes apart. Touches no Python object.
PixelHash pixel_hash(const uint8_t* pixels, size_t rows, size_t columns, size_t channels,
                     ptrdiff_t row_step) noexcept;

// The hash of a decoded image (the array the genuine decoder returned), its
// pixels read with the interpreter lock released; none for an object that is
// not such an array. Sets no error.
PixelHash image_hash(PyObject* img);

// Adds PHASH_BITS and image_hash(), the hash of a decoded image, to `engine`.
int add_phash(PyObject* engine);
