// The perceptual hash: a 32x32 grid of luma area averages, the DCT's 64
// lowest frequencies after the constant one, each a bit: its sign. Chosen
// over average and difference hashes, over a DCT of 16x16 or of its first 8x8
// block, and over the bits above the coefficients' median, by bench/similar.py
// on the planted set: a background gradient rules an average hash's bits,
// shifted copies and the next frame of a moving object keep their lowest
// frequencies best, and a sign depends on its own coefficient alone, where a
// median moves with all 64 (the signs met every bound on a second planted
// set too, the median not).
#include "phash.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

constexpr size_t kGrid = 32;
// Rows summed per grid row, evenly spaced within it. The sums set the cost, in
// the cache or out of it: two rows cost 1.1% of a 640x640 JPEG's decode
// (bench/phash.py; with slower sums, four cost 2.8% against two's 1.6%), with
// the planted set's recall and precision within their bounds for both.
constexpr size_t kRowsPerCell = 2;
constexpr size_t kTop = 10;  // the highest frequency (horizontal plus vertical) that a bit reads
// Below this root mean square of the grid's detail that the bits see (in grey
// levels), an image is too uniform for its hash to mean anything: blank and
// uniform images give 0, uniform grey with noise of 4 levels 0.07, a gradient
// of 8 levels across 2.3; the faintest planted picture 3.6 (bench/similar.py).
constexpr double kInformationBound = 3.0;

struct Frequency {
    uint8_t vertical, horizontal;
};

struct Tables {
    double cosine[kTop + 1][kGrid];          // the orthonormal DCT-II's basis, scale included
    std::array<Frequency, kPhashBits> bits;  // bit k's coefficient, lowest frequencies first
};

const Tables& tables() {
    static const Tables t = [] {
        Tables made{};
        const double pi = std::acos(-1.0);
        for (size_t k = 0; k <= kTop; ++k)
            for (size_t x = 0; x < kGrid; ++x)
                made.cosine[k][x] =
                    std::sqrt((k ? 2.0 : 1.0) / kGrid) * std::cos(pi * double((2 * x + 1) * k) / (2 * kGrid));
        size_t n = 0;
        for (size_t sum = 1; sum <= kTop && n < kPhashBits; ++sum)
            for (size_t v = 0; v <= sum && n < kPhashBits; ++v)
                made.bits[n++] = {uint8_t(v), uint8_t(sum - v)};
        return made;
    }();
    return t;
}

// The grid's cells along a side of `n` pixels: cell k spans [first[k], end[k]),
// one pixel at least, so that a side shorter than the grid repeats pixels.
struct Cells {
    std::array<size_t, kGrid> first, end;
    explicit Cells(size_t n) {
        for (size_t k = 0; k < kGrid; ++k) {
            first[k] = k * n / kGrid;
            end[k] = std::max(first[k] + 1, (k + 1) * n / kGrid);
        }
    }
};

using Grid = std::array<std::array<double, kGrid>, kGrid>;

// Luma weights of one run of whole pixels, in 256ths (BT.601, as OpenCV's
// BGR to grey), repeated so that a cell's bytes are summed a run at a time. A
// byte times its weight fits 16 bits and a run's sum 32, so the compiler
// multiplies and adds two bytes at a step, where a 32-bit product per byte
// (which baseline x86-64 has no instruction for) cost half as much again.
constexpr size_t kRun = 48;  // whole pixels of 1, 3 or 4 bytes
using Weights = std::array<int16_t, kRun>;

Weights luma_weights(size_t channels) {
    Weights w;
    const int16_t bgr[4] = {29, 150, 77, 0};
    for (size_t i = 0; i < kRun; ++i) w[i] = channels == 1 ? 256 : bgr[i % channels];
    return w;
}

// The weighted sum of the `n` bytes of whole pixels of one run at most.
int32_t run_sum(const uint8_t* p, size_t n, const Weights& w) {
    int32_t run = 0;
    for (size_t j = 0; j < n; ++j) run += int16_t(p[j]) * w[j];
    return run;
}

// The weighted sum of `n` bytes of whole pixels.
uint64_t weighted_sum(const uint8_t* p, size_t n, const Weights& w) {
    uint64_t total = 0;
    size_t i = 0;
    for (; i + kRun <= n; i += kRun) total += uint32_t(run_sum(p + i, kRun, w));
    return total + uint32_t(run_sum(p + i, n - i, w));
}

Grid luma_grid(const uint8_t* pixels, size_t rows, size_t columns, size_t channels, ptrdiff_t row_step) {
    Grid grid;
    Cells down(rows), across(columns);
    const Weights weights = luma_weights(channels);
    // Last rows first: the decoder wrote them last, so they are likelier still
    // in this core's cache.
    for (size_t r = kGrid; r-- > 0;) {
        size_t span = down.end[r] - down.first[r], taken = std::min(span, kRowsPerCell);
        std::array<uint64_t, kGrid> sums{};
        for (size_t k = 0; k < taken; ++k) {
            size_t y = down.first[r] + (2 * k + 1) * span / (2 * taken);
            const uint8_t* row = pixels + ptrdiff_t(y) * row_step;
            for (size_t c = 0; c < kGrid; ++c)
                sums[c] += weighted_sum(row + across.first[c] * channels,
                                        (across.end[c] - across.first[c]) * channels, weights);
        }
        for (size_t c = 0; c < kGrid; ++c)
            grid[r][c] = double(sums[c]) / (256.0 * double(taken * (across.end[c] - across.first[c])));
    }
    return grid;
}

// Bit k set where coefficient k is positive.
uint64_t signs(const std::array<double, kPhashBits>& c) {
    uint64_t out = 0;
    for (size_t k = 0; k < kPhashBits; ++k)
        if (c[k] > 0) out |= uint64_t(1) << k;
    return out;
}

}  // namespace

PixelHash pixel_hash(const uint8_t* pixels, size_t rows, size_t columns, size_t channels,
                     ptrdiff_t row_step) noexcept {
    if (!rows || !columns || !(channels == 1 || channels == 3 || channels == 4)) return {};
    const Tables& t = tables();
    Grid grid = luma_grid(pixels, rows, columns, channels, row_step);
    // Each grid row's horizontal frequencies, then the vertical ones of those.
    double across[kGrid][kTop + 1];
    for (size_t y = 0; y < kGrid; ++y)
        for (size_t u = 0; u <= kTop; ++u) {
            double s = 0;
            for (size_t x = 0; x < kGrid; ++x) s += grid[y][x] * t.cosine[u][x];
            across[y][u] = s;
        }
    std::array<double, kPhashBits> direct, mirror;
    double energy = 0;
    for (size_t k = 0; k < kPhashBits; ++k) {
        auto [v, u] = t.bits[k];
        double s = 0;
        for (size_t y = 0; y < kGrid; ++y) s += t.cosine[v][y] * across[y][u];
        direct[k] = s;
        // Flipped left-right, a coefficient of odd horizontal frequency changes sign.
        mirror[k] = u % 2 ? -s : s;
        energy += s * s;
    }
    PixelHash out;
    out.present = true;
    out.hash = signs(direct);
    out.mirror = signs(mirror);
    out.informative = std::sqrt(energy / (kGrid * kGrid)) >= kInformationBound;
    return out;
}

PixelHash image_hash(PyObject* img) {
    Py_buffer view;
    if (PyObject_GetBuffer(img, &view, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();
        return {};
    }
    PixelHash out;
    bool bytes = view.itemsize == 1 && (!view.format || (view.format[0] == 'B' && !view.format[1]));
    size_t channels = view.ndim == 3 ? size_t(view.shape[2]) : 1;
    // Each row's pixels side by side, as a decoder writes them.
    bool packed = (view.ndim == 2 || (view.ndim == 3 && view.strides[2] == 1)) &&
                  view.strides[1] == ptrdiff_t(channels);
    if (bytes && packed) {
        auto pixels = static_cast<const uint8_t*>(view.buf);
        size_t rows = size_t(view.shape[0]), columns = size_t(view.shape[1]);
        PyThreadState* thread = PyEval_SaveThread();
        out = pixel_hash(pixels, rows, columns, channels, view.strides[0]);
        PyEval_RestoreThread(thread);
    }
    PyBuffer_Release(&view);
    return out;
}

namespace {

PyObject* image_hash_function(PyObject*, PyObject* img) {
    PixelHash h = image_hash(img);
    if (!h.present) Py_RETURN_NONE;
    return Py_BuildValue("(KKO)", static_cast<unsigned long long>(h.hash),
                         static_cast<unsigned long long>(h.mirror), h.informative ? Py_True : Py_False);
}

PyMethodDef image_hash_def = {
    "image_hash", image_hash_function, METH_O,
    "image_hash($module, image, /)\n--\n\n"
    "(phash, mirror, informative) of a decoded image (an array of bytes, BGR as\n"
    "cv2.IMREAD_COLOR gives it, BGRA or grey), as a pool's facts hold them; None for\n"
    "another object. Its pixels are read with the interpreter lock released."};

}  // namespace

int add_phash(PyObject* engine) {
    Ref name = Ref::steal(PyUnicode_FromString("velmor_rt.data.parsers._yolo_txt_engine"));
    Ref function = name ? Ref::steal(PyCFunction_NewEx(&image_hash_def, nullptr, name.get())) : Ref();
    if (!function || PyModule_AddObjectRef(engine, "image_hash", function.get()) < 0) return -1;
    return PyModule_AddIntConstant(engine, "PHASH_BITS", kPhashBits);
}
