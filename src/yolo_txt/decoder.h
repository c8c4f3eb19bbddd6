// The engine's Decoder: one thread's genuine decoder, with a cache of its own.
#pragma once

#include "module.h"

// Adds to `engine` the Decoder type that `yolo_txt`'s state holds, made at the
// first call, whose Decoders decode with yolo_txt's captured decoder, and
// output_form(), the switch between the decoder's two forms of call.
int add_decoder(PyObject* engine, PyObject* yolo_txt);
