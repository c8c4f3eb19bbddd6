// Label geometry: a label line's normalised centre box or polygon becomes a
// float32 pixel box clamped to the image.
//
// Each function is written once, the general way, through the module's `np` in
// the order the label arithmetic is spelled. The native path is a shortcut of
// it for what the image walk sends (an exact 1-D float32 ndarray, exact int
// sizes, the genuine numpy), and gives way to the general path whenever float32
// arithmetic could raise a condition numpy would report (overflow, underflow,
// invalid), or a result could depend on the order of numpy's reductions.
#include "numpy_api.h"

#include "dispatch.h"
#include "geometry.h"
#include "module.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Up to 2**53 an int, its float() and the float32 numpy builds from either
// round to one and the same value.
constexpr long long kMaxNativeSize = 1LL << 53;

// Products at least this large halve without leaving the normal range.
constexpr float kSmallestClean = 2 * FLT_MIN;

// Element `i` of a 1-D float32 array; memcpy, since a view need not be aligned.
float element(PyArrayObject* a, npy_intp i) {
    float x;
    std::memcpy(&x, PyArray_BYTES(a) + i * PyArray_STRIDE(a, 0), sizeof x);
    return x;
}

// Whether a float32 product of a coordinate and a size raised nothing numpy
// reports, now or when halved: finite (no overflow, no NaN or infinity passed
// on), and zero or clear of the subnormal range. Sizes are integers, so a
// product is only zero when a factor is.
bool clean_product(float p) { return std::isfinite(p) && (p == 0 || std::fabs(p) >= kSmallestClean); }

// The scaled extremes of one axis of a polygon (vertices' coordinate `axis`).
// False where numpy would have warned, or where the extreme is a zero and the
// axis holds zeros of both signs: which one numpy's reduction keeps depends on
// its traversal order.
bool axis_extremes(PyArrayObject* v, int axis, float s, float* lo, float* hi) {
    npy_intp n = PyArray_DIM(v, 0) / 2;
    bool pos_zero = false, neg_zero = false;
    for (npy_intp k = 0; k < n; ++k) {
        float p = element(v, 2 * k + axis) * s;
        if (!clean_product(p)) return false;
        if (p == 0) (std::signbit(p) ? neg_zero : pos_zero) = true;
        if (k == 0 || p < *lo) *lo = p;
        if (k == 0 || p > *hi) *hi = p;
    }
    return !(pos_zero && neg_zero && (*lo == 0 || *hi == 0));
}

// NaN test on the bits: a comparison would flag a signalling NaN as invalid.
bool is_nan(float x) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits & 0x7fffffffu) > 0x7f800000u;
}

// numpy's float32 clip to [0, hi] of every second element from `first`: raise
// to the lower bound, then cap at the upper. A NaN, and a -0.0 (not below
// 0.0), are left as they are; lower bound above upper gives the upper.
float clamp(float x, float hi) {
    if (is_nan(x)) return x;
    float c = x < 0.0f ? 0.0f : x;
    return c > hi ? hi : c;
}

}  // namespace

// The float32 that both the scale vector and the clamp bound hold for an image
// size, when `o` is an exact int for which the two provably agree.
bool native_size(PyObject* o, float* out) {
    if (!PyLong_CheckExact(o)) return false;
    int overflow;
    long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (overflow || n < -kMaxNativeSize || n > kMaxNativeSize) return false;
    *out = static_cast<float>(static_cast<double>(n));
    return true;
}

// An exact 1-D ndarray of native-order float32, whatever its strides.
PyArrayObject* native_vector(PyObject* v) {
    if (!PyArray_CheckExact(v)) return nullptr;
    auto* a = reinterpret_cast<PyArrayObject*>(v);
    bool ok = PyArray_NDIM(a) == 1 && PyArray_TYPE(a) == NPY_FLOAT && PyArray_ISNOTSWAPPED(a);
    return ok ? a : nullptr;
}

namespace {

// The unclamped corners of a centre box: scale first, then halve the rounded
// size, then one rounding per sum or difference. False where numpy would have
// warned on the way.
bool native_corners(PyArrayObject* v, float sx, float sy, float box[4]) {
    const float scale[4] = {sx, sy, sx, sy};
    float p[4];
    for (int i = 0; i < 4; ++i) {
        p[i] = element(v, i) * scale[i];
        if (!clean_product(p[i])) return false;
    }
    box[0] = p[0] - p[2] / 2.0f;
    box[1] = p[1] - p[3] / 2.0f;
    box[2] = p[0] + p[2] / 2.0f;
    box[3] = p[1] + p[3] / 2.0f;
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(box[i])) return false;
    return true;
}

// The unclamped bounding box of a polygon's scaled vertices.
bool native_bounding_box(PyArrayObject* v, float sx, float sy, float box[4]) {
    return axis_extremes(v, 0, sx, &box[0], &box[2]) && axis_extremes(v, 1, sy, &box[1], &box[3]);
}

}  // namespace

bool native_box(PyArrayObject* v, Converter converter, float sx, float sy, float box[4]) {
    npy_intp n = PyArray_DIM(v, 0);
    if (converter == Converter::CentreBox) return n == 4 && native_corners(v, sx, sy, box);
    return n >= 2 && n % 2 == 0 && native_bounding_box(v, sx, sy, box);
}

// A new float32 array holding `box`, as np.asarray would build it.
Ref new_box(const float box[4]) {
    npy_intp dim = 4;
    Ref arr = Ref::steal(PyArray_SimpleNew(1, &dim, NPY_FLOAT));
    if (arr) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())), box, 4 * sizeof(float));
    return arr;
}

void clamp_box(float box[4], float hx, float hy) {
    for (int i = 0; i < 4; ++i) box[i] = clamp(box[i], i % 2 ? hy : hx);
}

namespace {

// The image size as float32 scales when every input the native path reads is
// of a shape it can prove identical for.
bool native_sizes(PyObject* module, PyObject* w, PyObject* h, float* sx, float* sy) {
    return native_size(w, sx) && native_size(h, sy) && snapshot(module).numpy;
}

void clamp_axis(PyArrayObject* a, npy_intp first, float hi) {
    char* data = PyArray_BYTES(a);
    npy_intp stride = PyArray_STRIDE(a, 0);
    for (npy_intp i = first; i < PyArray_DIM(a, 0); i += 2) {
        float c = clamp(element(a, i), hi);
        std::memcpy(data + i * stride, &c, sizeof c);
    }
}

// `np.<name>`, with `np` looked up at this moment.
Ref np_attr(PyObject* module, PyObject* name) {
    Ref np = lookup(module, state_of(module)->s_np);
    return np ? Ref::steal(PyObject_GetAttr(np.get(), name)) : Ref();
}

// The call `asarray(items, dtype=np.float32)`: `asarray` was fetched before the
// items were built, and `np.float32` is fetched after them, as Python evaluates it.
Ref float32_array(PyObject* module, const Ref& asarray, const Ref& items) {
    if (!items) return {};
    Ref f32 = np_attr(module, state_of(module)->s_float32);
    if (!f32) return {};
    return call(asarray.get(), {items.get(), f32.get()}, state_of(module)->kw_dtype);
}

// `np.asarray([w, h, ...], dtype=np.float32)`, the scale vector.
Ref scale_vector(PyObject* module, std::initializer_list<PyObject*> sizes) {
    Ref asarray = np_attr(module, state_of(module)->s_asarray);
    if (!asarray) return {};
    return float32_array(module, asarray, list_of(sizes));
}

// `c - size / 2` (or `+`) on whatever scalars the product yielded.
Ref corner(PyObject* c, PyObject* size, bool plus) {
    Ref two = Ref::steal(PyLong_FromLong(2));
    Ref half = two ? Ref::steal(PyNumber_TrueDivide(size, two.get())) : Ref();
    if (!half) return {};
    return Ref::steal(plus ? PyNumber_Add(c, half.get()) : PyNumber_Subtract(c, half.get()));
}

// The converters' last step: `_clip(box, w, h)` with `_clip` as bound now.
PyObject* finish(PyObject* module, Ref box, PyObject* w, PyObject* h) {
    if (!box) return nullptr;
    PyObject* args[] = {box.get(), w, h};
    if (snapshot(module).own(FN_CLIP)) return clip_body(module, args);
    Ref clip = lookup(module, state_of(module)->s__clip);
    return clip ? call(clip.get(), {box.get(), w, h}).release() : nullptr;
}

// `_from_cxcywh` through the array library, step by step.
Ref cxcywh_general(PyObject* module, PyObject* v, PyObject* w, PyObject* h) {
    Ref scale = scale_vector(module, {w, h, w, h});
    Ref product = scale ? Ref::steal(PyNumber_Multiply(v, scale.get())) : Ref();
    Ref c[4];  // cx, cy, bw, bh
    if (!product || !unpack(product.get(), c, 4)) return {};
    Ref asarray = np_attr(module, state_of(module)->s_asarray);
    if (!asarray) return {};
    Ref x1 = corner(c[0].get(), c[2].get(), false);
    Ref y1 = x1 ? corner(c[1].get(), c[3].get(), false) : Ref();
    Ref x2 = y1 ? corner(c[0].get(), c[2].get(), true) : Ref();
    Ref y2 = x2 ? corner(c[1].get(), c[3].get(), true) : Ref();
    if (!y2) return {};
    return float32_array(module, asarray, list_of({x1.get(), y1.get(), x2.get(), y2.get()}));
}

// `pts[:, column].<reduction>()`.
Ref column_reduce(PyObject* pts, PyObject* key, PyObject* reduction) {
    Ref col = Ref::steal(PyObject_GetItem(pts, key));
    return col ? call_method(col.get(), reduction, {}) : Ref();
}

// The key `(slice(None), column)` of `pts[:, column]`.
Ref column_key(long column) {
    Ref all = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
    Ref index = all ? Ref::steal(PyLong_FromLong(column)) : Ref();
    return index ? Ref::steal(PyTuple_Pack(2, all.get(), index.get())) : Ref();
}

// `_from_polygon` through the array library, step by step.
Ref polygon_general(PyObject* module, PyObject* v, PyObject* w, PyObject* h) {
    State* st = state_of(module);
    Ref minus_one = Ref::steal(PyLong_FromLong(-1));
    Ref two = minus_one ? Ref::steal(PyLong_FromLong(2)) : Ref();
    Ref rows = two ? call_method(v, st->s_reshape, {minus_one.get(), two.get()}) : Ref();
    Ref scale = rows ? scale_vector(module, {w, h}) : Ref();
    Ref pts = scale ? Ref::steal(PyNumber_Multiply(rows.get(), scale.get())) : Ref();
    Ref asarray = pts ? np_attr(module, st->s_asarray) : Ref();
    Ref xs = asarray ? column_key(0) : Ref();
    Ref ys = xs ? column_key(1) : Ref();
    if (!ys) return {};
    Ref x1 = column_reduce(pts.get(), xs.get(), st->s_min);
    Ref y1 = x1 ? column_reduce(pts.get(), ys.get(), st->s_min) : Ref();
    Ref x2 = y1 ? column_reduce(pts.get(), xs.get(), st->s_max) : Ref();
    Ref y2 = x2 ? column_reduce(pts.get(), ys.get(), st->s_max) : Ref();
    if (!y2) return {};
    return float32_array(module, asarray, list_of({x1.get(), y1.get(), x2.get(), y2.get()}));
}

// `box[first::2] = np.clip(box[first::2], 0.0, float(size))`.
bool clip_axis_general(PyObject* module, PyObject* box, long first, PyObject* size) {
    Ref clip = np_attr(module, state_of(module)->s_clip);
    Ref start = clip ? Ref::steal(PyLong_FromLong(first)) : Ref();
    Ref step = start ? Ref::steal(PyLong_FromLong(2)) : Ref();
    Ref key = step ? Ref::steal(PySlice_New(start.get(), nullptr, step.get())) : Ref();
    Ref part = key ? Ref::steal(PyObject_GetItem(box, key.get())) : Ref();
    Ref lo = part ? Ref::steal(PyFloat_FromDouble(0.0)) : Ref();
    Ref hi = lo ? Ref::steal(PyNumber_Float(size)) : Ref();
    Ref clipped = hi ? call(clip.get(), {part.get(), lo.get(), hi.get()}) : Ref();
    return clipped && PyObject_SetItem(box, key.get(), clipped.get()) == 0;
}

// The box `_clip` may clamp natively: writable, and no two elements overlap.
PyArrayObject* clampable_box(PyObject* box) {
    PyArrayObject* a = native_vector(box);
    if (!a || !PyArray_ISWRITEABLE(a)) return nullptr;
    npy_intp stride = PyArray_STRIDE(a, 0);
    bool apart =
        PyArray_DIM(a, 0) <= 1 || stride >= npy_intp{sizeof(float)} || stride <= -npy_intp{sizeof(float)};
    return apart ? a : nullptr;
}

}  // namespace

PyObject* convert_body(PyObject* module, Converter converter, PyObject* const* args, float* raw,
                       bool* have_raw) {
    PyObject *v = args[0], *w = args[1], *h = args[2];
    PyArrayObject* a = native_vector(v);
    float sx, sy, box[4];
    Ref unclamped;
    if (a && native_sizes(module, w, h, &sx, &sy) && native_box(a, converter, sx, sy, box))
        unclamped = new_box(box);
    else
        unclamped = converter == Converter::CentreBox ? cxcywh_general(module, v, w, h)
                                                      : polygon_general(module, v, w, h);
    // Read before _clip, which clamps the very array in place.
    if (raw) {
        PyArrayObject* u = unclamped ? native_vector(unclamped.get()) : nullptr;
        *have_raw = u && PyArray_DIM(u, 0) == 4;
        for (int k = 0; *have_raw && k < 4; ++k) raw[k] = element(u, k);
    }
    return finish(module, std::move(unclamped), w, h);
}

PyObject* from_cxcywh_body(PyObject* module, PyObject* const* args) {
    return convert_body(module, Converter::CentreBox, args, nullptr, nullptr);
}

PyObject* from_polygon_body(PyObject* module, PyObject* const* args) {
    return convert_body(module, Converter::Polygon, args, nullptr, nullptr);
}

PyObject* clip_body(PyObject* module, PyObject* const* args) {
    PyObject *box = args[0], *w = args[1], *h = args[2];
    PyArrayObject* a = clampable_box(box);
    float hx, hy;
    if (a && native_sizes(module, w, h, &hx, &hy)) {
        // What the slice assignment checks first: a broadcast view warns here.
        if (PyArray_FailUnlessWriteable(a, "assignment destination") < 0) return nullptr;
        clamp_axis(a, 0, hx);
        clamp_axis(a, 1, hy);
        return Py_NewRef(box);
    }
    if (!clip_axis_general(module, box, 0, w) || !clip_axis_general(module, box, 1, h)) return nullptr;
    return Py_NewRef(box);
}
