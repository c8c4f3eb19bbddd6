// The engine's Decoder: one thread's genuine decoder, with a cache of its own.
#pragma once

#include "module.h"

// Adds the Decoder type to `engine`, whose Decoders decode with `yolo_txt`'s
// captured decoder.
int add_decoder_type(PyObject* engine, PyObject* yolo_txt);
