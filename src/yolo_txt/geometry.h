// Native label geometry, shared by the converters and the image walk. A false
// result means the native arithmetic cannot vouch for what numpy would do (a
// floating-point condition numpy reports, or an order-dependent result), and the
// caller takes the general path.
#pragma once

#include "numpy_api.h"

#include "module.h"

// The float32 that both the scale vector and the clamp bound hold for an image
// size, when `o` is an exact int for which the two provably agree.
bool native_size(PyObject* o, float* out);

// An exact 1-D ndarray of native-order float32, whatever its strides, or null.
PyArrayObject* native_vector(PyObject* v);

// The two converters of a label's values.
enum class Converter { CentreBox, Polygon };

// The unclamped pixel box that `converter` makes of `v` scaled by sx and sy:
// the corners of a centre box of four values, or the bounding box of a
// polygon's vertices (an even count, at least one vertex). The one native box
// conversion, shared by the converters and the walk; false where it cannot
// vouch for what numpy would compute.
bool native_box(PyArrayObject* v, Converter converter, float sx, float sy, float box[4]);

// What from_cxcywh_body (CentreBox) or from_polygon_body (Polygon) returns for
// `args` (values, width, height). With `raw`, the box before the last step,
// _clip, is copied there when it is a float32 array of four values, read
// without running any code; `*have_raw` says whether it was.
PyObject* convert_body(PyObject* module, Converter converter, PyObject* const* args, float* raw,
                       bool* have_raw);

// The module's own clip of a four-value box to [0, hx] and [0, hy].
void clamp_box(float box[4], float hx, float hy);

// A new float32 array holding `box`, as np.asarray would build it.
Ref new_box(const float box[4]);
