// The decode pool: image sizes decoded ahead of the walk on native threads,
// handed over through a native ring the walk reads without a Python call.
#pragma once

#include "module.h"

#include <cstddef>

// Adds to `engine` the DecodePool type that `yolo_txt`'s state holds, made at
// the first call; its pools decode with yolo_txt's captured decoder.
int add_pool_type(PyObject* engine, PyObject* yolo_txt);

// Whether `source` is a DecodePool, whose sizes the walk reads natively: of the
// type held by the state of the yolo_txt module its type reaches.
bool is_decode_pool(PyObject* source);

// The walk's hand-over: the size decoded ahead for image `index`, read natively
// from a DecodePool, or source.take(index) from any other source. A pool has
// already decoded again, alone, an image it got no image for. Null with an
// error set.
Ref take_from(State* st, PyObject* source, size_t index);

// source.stop(), natively for a DecodePool. False with an error set.
bool stop_source(State* st, PyObject* source);
