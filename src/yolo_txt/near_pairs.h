// Near twins among 64-bit perceptual hashes: every pair of images whose hashes
// are within a Hamming distance, directly or through one image's mirrored hash,
// found without comparing every pair.
#pragma once

#include "ref.h"

// Adds near_pairs() to `engine`.
int add_near_pairs(PyObject* engine);
