// The perceptual hash: a 32x32 grid of luma area averages, the DCT's 64
// lowest frequencies after the constant one, each a bit: its sign. Chosen
// over average and difference hashes, over a DCT of 16x16 or of its first 8x8
// block, and over the bits above the coefficients' median, by bench/similar.py
// on the planted set: a background gradient rules an average hash's bits,
// shifted copies and the next frame of a moving object keep their lowest
// frequencies best, and a sign, unlike a median, is no coefficient's but its own.
#include "phash.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

constexpr size_t kGrid = 32;
// Rows summed per grid row: evenly spaced within it. The cells are smooth
// enough that more rows change few bits, and reading every row of a large
// image would cost a tenth of its decode.
constexpr size_t kRowsPerCell = 4;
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

Grid luma_grid(const uint8_t* pixels, size_t rows, size_t columns, size_t channels, ptrdiff_t row_step,
               ptrdiff_t pixel_step) {
    Grid grid;
    Cells down(rows), across(columns);
    for (size_t r = 0; r < kGrid; ++r) {
        size_t span = down.end[r] - down.first[r], taken = std::min(span, kRowsPerCell);
        std::array<std::array<uint64_t, 3>, kGrid> sums{};
        for (size_t k = 0; k < taken; ++k) {
            size_t y = down.first[r] + (2 * k + 1) * span / (2 * taken);
            const uint8_t* row = pixels + ptrdiff_t(y) * row_step;
            for (size_t c = 0; c < kGrid; ++c) {
                uint64_t b = 0, g = 0, red = 0;
                for (size_t x = across.first[c]; x < across.end[c]; ++x) {
                    const uint8_t* p = row + ptrdiff_t(x) * pixel_step;
                    b += p[0];
                    if (channels >= 3) g += p[1], red += p[2];
                }
                sums[c][0] += b, sums[c][1] += g, sums[c][2] += red;
            }
        }
        for (size_t c = 0; c < kGrid; ++c) {
            double n = double(taken * (across.end[c] - across.first[c]));
            const auto& s = sums[c];
            grid[r][c] = channels >= 3
                             ? (0.114 * double(s[0]) + 0.587 * double(s[1]) + 0.299 * double(s[2])) / n
                             : double(s[0]) / n;
        }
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

PixelHash pixel_hash(const uint8_t* pixels, size_t rows, size_t columns, size_t channels, ptrdiff_t row_step,
                     ptrdiff_t pixel_step) noexcept {
    if (!rows || !columns || !(channels == 1 || channels == 3 || channels == 4)) return {};
    const Tables& t = tables();
    Grid grid = luma_grid(pixels, rows, columns, channels, row_step, pixel_step);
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
    bool bytes = view.itemsize == 1 && (!view.format || view.format[0] == 'B' && !view.format[1]);
    bool packed = view.ndim == 2 || (view.ndim == 3 && view.strides[2] == 1);
    if (bytes && packed) {
        auto pixels = static_cast<const uint8_t*>(view.buf);
        size_t rows = size_t(view.shape[0]), columns = size_t(view.shape[1]);
        size_t channels = view.ndim == 3 ? size_t(view.shape[2]) : 1;
        PyThreadState* thread = PyEval_SaveThread();
        out = pixel_hash(pixels, rows, columns, channels, view.strides[0], view.strides[1]);
        PyEval_RestoreThread(thread);
    }
    PyBuffer_Release(&view);
    return out;
}
