// Near twins among 64-bit hashes, by a multi-index over the hash's blocks.
//
// m blocks side by side, with radii r_k whose (r_k + 1) sum to d + 1: by
// pigeonhole, two hashes within d bits are within r_k bits on some block k.
// So for each block, each image's hash is compared only with the hashes and
// mirrors whose block k lies within r_k of its own: for each flip e of at most
// r_k bits, the hashes of every value some hash holds against the hashes and
// mirrors of the value e leads to, eight at a time with AVX-512's popcount
// where the processor has it. The blocks are indexed one at a time, each by a
// counting sort on the block's value, so only one block's index is held at
// once. The blocks of the larger radius and the others each take a width of
// their own, chosen with m by a cost model for n random hashes (the values
// looked at, each hash's pass over a bucket and its compares, the sorts, the
// pairs found); where n is small or d so large that no index pays, every pair
// is compared. Held per hash: the copies of the hashes and mirrors (16 bytes),
// one block's entries (24: each hash's and mirror's value and image) and its
// offsets (under 2 at the widths chosen); per pair found, 8 bytes for each way
// it is near, until the result's arrays are made.
#include "near_pairs.h"

#include "numpy_api.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr int kBits = 64;
// The widest block indexed: its table holds 2^(w+1) + 1 offsets.
constexpr int kMaxWidth = 24;

// A pair's distances: direct, and the nearer of the two through a mirror.
struct Distances {
    int direct, mirror;
};

Distances distances_of(const uint64_t* h, const uint64_t* m, uint32_t i, uint32_t j) {
    return {std::popcount(h[i] ^ h[j]), std::min(std::popcount(h[i] ^ m[j]), std::popcount(m[i] ^ h[j]))};
}

// The pair i < j as one sortable number.
uint64_t key_of(uint32_t i, uint32_t j) { return uint64_t(i) << 32 | j; }

// The interpreter lock released for the search's lifetime, and taken back
// now and then to ask whether the thread has a signal to handle (Ctrl-C), so
// that a long search gives up with the exception set.
class Unlocked {
public:
    Unlocked() : saved_(PyEval_SaveThread()) {}
    ~Unlocked() { PyEval_RestoreThread(saved_); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

    // Called between steps of the search: it looks at the clock every 64th
    // call, and asks at most every kAsk.
    bool interrupted() {
        if (interrupted_ || ++calls_ % 64 != 0) return interrupted_;
        auto now = std::chrono::steady_clock::now();
        if (now < next_) return false;
        next_ = now + kAsk;
        PyEval_RestoreThread(saved_);
        interrupted_ = PyErr_CheckSignals() < 0;
        saved_ = PyEval_SaveThread();
        return interrupted_;
    }

private:
    static constexpr std::chrono::milliseconds kAsk{100};
    PyThreadState* saved_;
    std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now() + kAsk;
    unsigned calls_ = 0;
    bool interrupted_ = false;
};

// The two ways of comparing hashes: Wide counts eight at once with AVX-512's
// popcount, Narrow one at a time. near: which of up to eight hashes from p (the
// first `count`) lie within d bits of a, as a mask, bit s for p[s].
#if defined(__x86_64__)
struct Wide {
    [[gnu::target("avx512f,avx512vpopcntdq")]] static inline unsigned near(uint64_t a, const uint64_t* p,
                                                                           uint32_t count, int d) {
        __mmask8 tail = __mmask8((1u << count) - 1);
        __m512i x = _mm512_xor_si512(_mm512_set1_epi64(int64_t(a)), _mm512_maskz_loadu_epi64(tail, p));
        return _mm512_mask_cmple_epu64_mask(tail, _mm512_popcnt_epi64(x), _mm512_set1_epi64(d));
    }
    // Calls hit(q, s, mask) where value[q], q in [q0, q1), lies within d bits
    // of some of the eight from value[s], s in [first, end), marked by mask.
    // Up to thirty-two of the second range are held in registers while every
    // q is compared with them.
    template <class Hit>
    [[gnu::target("avx512f,avx512vpopcntdq")]] static inline void pairs(const uint64_t* value, uint32_t q0,
                                                                        uint32_t q1, uint32_t first,
                                                                        uint32_t end, int d, Hit&& hit) {
        for (uint32_t s = first; s < end; s += 32) switch ((std::min(end - s, 32u) + 7) / 8) {
                case 1:
                    held<1>(value, q0, q1, s, end, d, hit);
                    break;
                case 2:
                    held<2>(value, q0, q1, s, end, d, hit);
                    break;
                case 3:
                    held<3>(value, q0, q1, s, end, d, hit);
                    break;
                default:
                    held<4>(value, q0, q1, s, end, d, hit);
                    break;
            }
    }

private:
    // All but the last of the kHeld eights are whole. Each q's least distance
    // to them is tested first: it is rarely within d.
    template <int kHeld, class Hit>
    [[gnu::target("avx512f,avx512vpopcntdq")]] static inline void held(const uint64_t* value, uint32_t q0,
                                                                       uint32_t q1, uint32_t s, uint32_t end,
                                                                       int d, Hit& hit) {
        __m512i most = _mm512_set1_epi64(d), beyond = _mm512_set1_epi64(kBits + 1);
        __m512i x[kHeld];
        for (int c = 0; c < kHeld - 1; ++c) x[c] = _mm512_loadu_epi64(value + s + 8 * c);
        __mmask8 tail = __mmask8((1u << std::min(8u, end - s - 8 * (kHeld - 1))) - 1);
        x[kHeld - 1] = _mm512_maskz_loadu_epi64(tail, value + s + 8 * (kHeld - 1));
        for (uint32_t q = q0; q < q1; ++q) {
            __m512i a = _mm512_set1_epi64(int64_t(value[q]));
            __m512i least = _mm512_mask_popcnt_epi64(beyond, tail, _mm512_xor_si512(a, x[kHeld - 1]));
            for (int c = 0; c < kHeld - 1; ++c)
                least = _mm512_min_epu64(least, _mm512_popcnt_epi64(_mm512_xor_si512(a, x[c])));
            if (_mm512_cmple_epu64_mask(least, most)) [[unlikely]]
                for (int c = 0; c < kHeld; ++c) {
                    __mmask8 near =
                        _mm512_mask_cmple_epu64_mask(c == kHeld - 1 ? tail : __mmask8(0xff),
                                                     _mm512_popcnt_epi64(_mm512_xor_si512(a, x[c])), most);
                    if (near) hit(q, s + 8 * c, unsigned(near));
                }
        }
    }
};
#endif
struct Narrow {
    [[gnu::always_inline]] static inline unsigned near(uint64_t a, const uint64_t* p, uint32_t count, int d) {
        unsigned mask = 0;
        for (uint32_t s = 0; s < count; ++s) mask |= unsigned(std::popcount(a ^ p[s]) <= d) << s;
        return mask;
    }
    template <class Hit>
    [[gnu::always_inline]] static inline void pairs(const uint64_t* value, uint32_t q0, uint32_t q1,
                                                    uint32_t first, uint32_t end, int d, Hit&& hit) {
        for (uint32_t q = q0; q < q1; ++q)
            for (uint32_t s = first; s < end; ++s)
                if (std::popcount(value[q] ^ value[s]) <= d) hit(q, s, 1u);
    }
};

// Calls Step::run<Near> compiled for the widest popcount the processor has.
// Step is inlined into each caller, so it is one body of code whatever the
// processor.
#if defined(__x86_64__)
template <class Step, class... Args>
[[gnu::target("avx512f,avx512vpopcntdq")]] void with_avx512(Args&&... args) {
    Step::template run<Wide>(std::forward<Args>(args)...);
}
template <class Step, class... Args>
[[gnu::target("popcnt")]] void with_popcnt(Args&&... args) {
    Step::template run<Narrow>(std::forward<Args>(args)...);
}
#endif
template <class Step, class... Args>
void with_popcount(Args&&... args) {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512vpopcntdq")) return with_avx512<Step>(std::forward<Args>(args)...);
    if (__builtin_cpu_supports("popcnt")) return with_popcnt<Step>(std::forward<Args>(args)...);
#endif
    Step::template run<Narrow>(std::forward<Args>(args)...);
}

// Every pair compared, each hash with the later ones eight at a time: where n
// is small or d large.
struct Scan {
    template <class Near>
    [[gnu::always_inline]] static void run(const uint64_t* h, const uint64_t* m, uint32_t n, int d,
                                           std::vector<uint64_t>& keys, Unlocked& unlocked) {
        for (uint32_t i = 0; i < n && !unlocked.interrupted(); ++i)
            for (uint32_t j = i + 1; j < n; j += 8) {
                uint32_t count = std::min(8u, n - j);
                unsigned mask = Near::near(h[i], h + j, count, d) | Near::near(h[i], m + j, count, d) |
                                Near::near(m[i], h + j, count, d);
                for (; mask; mask &= mask - 1)
                    keys.push_back(key_of(i, j + uint32_t(std::countr_zero(mask))));
            }
    }
};

// The blocks of a search at distance d: the first d % blocks + 1 take the
// radius d / blocks and `wide` bits each, the others one less and `narrow`
// bits, so that the radii plus one sum to d + 1. Blocks lie side by side from
// the hash's lowest bit.
struct Plan {
    int blocks = 0;  // 0: compare every pair
    int wide = 0, narrow = 0, d = 0;

    bool wide_block(int k) const { return k <= d % blocks; }
    int radius(int k) const { return d / blocks - (wide_block(k) ? 0 : 1); }
    int width(int k) const { return wide_block(k) ? wide : narrow; }
    int shift(int k) const {
        return std::min(k, d % blocks + 1) * wide + std::max(0, k - d % blocks - 1) * narrow;
    }
    uint64_t bits(uint64_t x, int k) const { return x >> shift(k) & ((uint64_t(1) << width(k)) - 1); }
};

// How many values lie within r bits of one value of w bits.
double ball(int w, int r) {
    double sum = 0, term = 1;
    for (int t = 0; t <= r; ++t) {
        sum += term;
        term = term * (w - t) / (t + 1);
    }
    return sum;
}

// What the search's steps cost, in nanoseconds as measured with each way of
// counting bits, to choose between the plans.
struct Costs {
    double scan_pair;  // a pair compared three ways
    double key;        // a near pair kept by the scan
    double entry;      // an entry sorted into a block's index, or a value's offset made
    double visit;      // a held value's bucket and the one a flip leads to looked at
    double hash;       // one hash of the first set against the second
    double compare;    // `lanes` entries of the second compared with it at once
    int lanes;
    double found;  // a near pair found by the index: recorded, then sorted
};

Costs costs() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512vpopcntdq")) return {0.17, 16, 3.2, 10.2, 0.65, 0.22, 8, 57};
    if (__builtin_cpu_supports("popcnt")) return {1.2, 16, 5.3, 10.6, 0.8, 0.33, 1, 57};
#endif
    return {4.4, 16, 5.3, 10.6, 0.8, 2.0, 1, 57};
}

// The expected number of compares of `lanes` entries at once for a bucket
// whose length is a Poisson variable of mean `mean`: the sum of ceil(k / lanes)
// over its distribution, or, for long buckets, about half a compare wasted.
double compares(double mean, int lanes) {
    if (lanes == 1) return mean;
    if (mean > 64) return mean / lanes + (lanes - 1) / (2.0 * lanes);
    double sum = 0, p = std::exp(-mean);
    for (int k = 1; k < mean + 10 * std::sqrt(mean) + 20; ++k) {
        p *= mean / k;
        sum += p * ((k + lanes - 1) / lanes);
    }
    return sum;
}

// The estimated costs of one block of `width` bits for n random hashes: its
// index (2n entries, each hash and mirror) and each flip, in which each hash is
// compared with the hashes and mirrors of the value the flip leads to where
// that is the higher value, with its mirrors alone where it is the lower.
struct BlockCost {
    double index, flip;

    BlockCost(const Costs& c, double n, int width) {
        double values = std::ldexp(1.0, width), mean = n / values;
        double held = values * -std::expm1(-mean);  // block values some hash holds
        index = (2 * n + 2 * values) * c.entry;
        flip = held * c.visit +
               n * (c.hash + c.compare * (compares(2 * mean, c.lanes) + compares(mean, c.lanes)) / 2);
    }
    double of(int width, int r) const { return index + ball(width, r) * flip; }
};

Plan plan_for(uint32_t n, int d) {
    Costs c = costs();
    // The ways random pairs are near (directly, or either mirror), each found
    // once by the scan and on one block or more by the index.
    double near = 1.5 * double(n) * (double(n) - 1) * std::ldexp(ball(kBits, d), -kBits);
    double best_cost = double(n) * (double(n) - 1) / 2 * c.scan_pair + near * c.key;
    std::vector<BlockCost> block;
    for (int width = 1; width <= kMaxWidth; ++width) block.emplace_back(c, n, width);
    auto cost_of = [&](int width, int r) { return block[size_t(width - 1)].of(width, r); };
    Plan best;
    for (int blocks = 1; blocks <= d + 1 && blocks <= kBits; ++blocks) {
        int wides = d % blocks + 1, r = d / blocks;
        for (int wide = 1; wide <= kMaxWidth && wide * wides <= kBits; ++wide)
            for (int narrow = 1; narrow <= kMaxWidth && narrow * (blocks - wides) + wide * wides <= kBits;
                 ++narrow) {
                double cost =
                    wides * cost_of(wide, r) + (blocks - wides) * cost_of(narrow, r - 1) + near * c.found;
                if (cost < best_cost) best_cost = cost, best = {blocks, wide, narrow, d};
                if (wides == blocks) break;  // no narrow blocks
            }
    }
    return best;
}

// One block's index: the 2n entries (each hash, then each mirror) sorted by the
// block's value, a value's hashes before its mirrors. Value v's hashes are
// entries [start[2v], start[2v + 1]), its mirrors [start[2v + 1], start[2v + 2]).
struct BlockIndex {
    std::vector<uint32_t> start;
    std::vector<uint64_t> value;  // each entry's whole hash or mirror
    std::vector<uint32_t> image;  // and its image
    std::vector<uint32_t> held;   // the block values some hash holds, ascending

    BlockIndex(const uint64_t* h, const uint64_t* m, uint32_t n, int shift, int width)
        : start((size_t(2) << width) + 1), value(size_t(2) * n), image(size_t(2) * n) {
        uint64_t mask = (uint64_t(1) << width) - 1;
        auto slot = [&](uint64_t x, bool mirror) { return ((x >> shift & mask) << 1) | mirror; };
        for (uint32_t i = 0; i < n; ++i) ++start[slot(h[i], false) + 1], ++start[slot(m[i], true) + 1];
        for (size_t s = 1; s < start.size(); ++s) start[s] += start[s - 1];
        // Each slot's offset advances past its entries as they are placed,
        // ending at the next slot's start; one shift puts it back.
        for (const uint64_t* x : {h, m})
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t at = start[slot(x[i], x == m)]++;
                value[at] = x[i], image[at] = i;
            }
        std::memmove(start.data() + 1, start.data(), (start.size() - 1) * sizeof(uint32_t));
        start[0] = 0;
        for (uint32_t v = 0; v <= mask; ++v)
            if (start[2 * v] < start[2 * v + 1]) held.push_back(v);
    }
};

// The search on one block: for each flip e within the block's radius, the
// hashes of each held value v against the hashes and mirrors of v ^ e. A pair
// is recorded as the key i << 32 | j, i < j, once for each way it is near
// (direct, or either mirror) on the first block where that way is found; two
// hashes from the lower of their values, or on one value from the lower image.
// Records the pairs a bucket's compare found, out of the search's loop: for
// random hashes nearly every compare finds none.
class Recorder {
public:
    Recorder(const BlockIndex& index, const Plan& plan, int k, std::vector<uint64_t>& keys)
        : index_(index), plan_(plan), k_(k), keys_(keys) {}

    // Entry q, a hash of value v, is within d bits of the entries from s
    // marked by `near`, of value u; those from `mirrors` on are mirrors.
    [[gnu::noinline]] void record(uint32_t v, uint32_t u, uint32_t mirrors, uint32_t q, uint32_t s,
                                  unsigned near) {
        for (; near; near &= near - 1) {
            uint32_t at = s + uint32_t(std::countr_zero(near));
            uint32_t i = index_.image[q], j = index_.image[at];
            if (at < mirrors ? v == u && i >= j : i == j) continue;
            if (found_before(index_.value[q] ^ index_.value[at])) continue;
            keys_.push_back(key_of(std::min(i, j), std::max(i, j)));
        }
    }

private:
    // Whether a way of being near, x the two hashes' difference, was found on
    // an earlier block.
    bool found_before(uint64_t x) const {
        for (int b = 0; b < k_; ++b)
            if (std::popcount(plan_.bits(x, b)) <= plan_.radius(b)) return true;
        return false;
    }

    const BlockIndex& index_;
    const Plan& plan_;
    int k_;
    std::vector<uint64_t>& keys_;
};

struct SearchBlock {
    template <class Near>
    [[gnu::always_inline]] static void run(const BlockIndex& index, const Plan& plan, int k,
                                           std::vector<uint64_t>& keys, Unlocked& unlocked) {
        Recorder found(index, plan, k, keys);
        int d = plan.d, width = plan.width(k);
        uint64_t mask = (uint64_t(1) << width) - 1;
        const uint32_t* start = index.start.data();
        const uint64_t* value = index.value.data();
        for (int t = 0; t <= std::min(plan.radius(k), width); ++t)
            // Gosper's walk through the w-bit flips of t bits.
            for (uint64_t e = (uint64_t(1) << t) - 1; e <= mask;) {
                for (uint32_t v : index.held) {
                    if (unlocked.interrupted()) return;
                    uint32_t u = uint32_t(v ^ e);
                    // Two hashes are compared once, from the lower of their values.
                    uint32_t mirrors = start[2 * u + 1], end = start[2 * u + 2];
                    uint32_t first = v <= u ? start[2 * u] : mirrors;
                    if (first == end) continue;
                    Near::pairs(value, start[2 * v], start[2 * v + 1], first, end, d,
                                [&](uint32_t q, uint32_t s, unsigned near) {
                                    found.record(v, u, mirrors, q, s, near);
                                });
                }
                if (e == 0) break;
                uint64_t low = e & -e, up = e + low;
                e = up | (((e ^ up) >> 2) / low);
            }
    }
};

// The pairs within `d` of n hashes and their mirrors, as keys in ascending
// order; cut short once `unlocked` is interrupted.
std::vector<uint64_t> near_pairs(const uint64_t* h, const uint64_t* m, uint32_t n, int d,
                                 Unlocked& unlocked) {
    std::vector<uint64_t> keys;
    Plan plan = plan_for(n, d);
    if (plan.blocks == 0) {
        with_popcount<Scan>(h, m, n, d, keys, unlocked);
        return keys;
    }
    for (int k = 0; k < plan.blocks && !unlocked.interrupted(); ++k) {
        BlockIndex index(h, m, n, plan.shift(k), plan.width(k));
        with_popcount<SearchBlock>(index, plan, k, keys, unlocked);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// `array`'s hashes, copied so that the search reads them without the
// interpreter lock. False with an error set.
bool hashes_of(PyObject* array, const char* name, std::vector<uint64_t>& out) {
    if (!PyArray_Check(array)) {
        PyErr_Format(PyExc_TypeError, "%s must be a NumPy array of uint64, not %T", name, array);
        return false;
    }
    auto a = reinterpret_cast<PyArrayObject*>(array);
    if (!PyArray_EquivTypenums(PyArray_TYPE(a), NPY_UINT64) || !PyArray_ISNOTSWAPPED(a)) {
        PyErr_Format(PyExc_TypeError, "%s must hold uint64 in native byte order, not %R", name,
                     reinterpret_cast<PyObject*>(PyArray_DESCR(a)));
        return false;
    }
    if (PyArray_NDIM(a) != 1 || !PyArray_IS_C_CONTIGUOUS(a)) {
        PyErr_Format(PyExc_ValueError, "%s must be one-dimensional and C-contiguous", name);
        return false;
    }
    out.resize(size_t(PyArray_DIM(a, 0)));
    if (!out.empty()) std::memcpy(out.data(), PyArray_DATA(a), out.size() * sizeof(uint64_t));
    return true;
}

template <class T>
T* data_of(PyObject* array) {
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
}

// The result's four arrays (i, j, distance, mirrored) for the pairs `keys`.
PyObject* result_of(const std::vector<uint64_t>& keys, const uint64_t* h, const uint64_t* m, int d) {
    npy_intp n = npy_intp(keys.size());
    Ref i = Ref::steal(PyArray_SimpleNew(1, &n, NPY_INT64));
    Ref j = i ? Ref::steal(PyArray_SimpleNew(1, &n, NPY_INT64)) : Ref();
    Ref distance = j ? Ref::steal(PyArray_SimpleNew(1, &n, NPY_UINT8)) : Ref();
    Ref mirrored = distance ? Ref::steal(PyArray_SimpleNew(1, &n, NPY_BOOL)) : Ref();
    if (!mirrored) return nullptr;
    for (size_t p = 0; p < keys.size(); ++p) {
        uint32_t a = uint32_t(keys[p] >> 32), b = uint32_t(keys[p]);
        auto [direct, mirror] = distances_of(h, m, a, b);
        data_of<int64_t>(i.get())[p] = a;
        data_of<int64_t>(j.get())[p] = b;
        data_of<uint8_t>(distance.get())[p] = uint8_t(std::min(direct, mirror));
        data_of<npy_bool>(mirrored.get())[p] = direct > d;
    }
    return PyTuple_Pack(4, i.get(), j.get(), distance.get(), mirrored.get());
}

const char kNearPairsDoc[] =
    "near_pairs(hashes, mirrors, distance)\n"
    "--\n\n"
    "Every pair of images whose 64-bit hashes are within `distance` bits, directly\n"
    "or through either image's mirrored hash: (i, j, distance, mirrored), four 1-D\n"
    "arrays (int64, int64, uint8, bool) with one entry per pair i < j, sorted by\n"
    "(i, j). A pair's distance is the least of popcount(h[i] ^ h[j]),\n"
    "popcount(h[i] ^ mirrors[j]) and popcount(mirrors[i] ^ h[j]); mirrored says\n"
    "that only a mirror brings it within `distance`. hashes and mirrors: 1-D\n"
    "C-contiguous uint64 arrays of one length; distance: 0 to 64. Exact, without\n"
    "comparing every pair, and without the interpreter lock; a signal's handler\n"
    "that raises (Ctrl-C) ends it with that exception.";

PyObject* engine_near_pairs(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"hashes", "mirrors", "distance", nullptr};
    PyObject *hashes, *mirrors, *distance;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:near_pairs", const_cast<char**>(keywords), &hashes,
                                     &mirrors, &distance))
        return nullptr;
    if (!PyLong_Check(distance)) {
        PyErr_Format(PyExc_TypeError, "distance must be an int, not %T", distance);
        return nullptr;
    }
    int overflow = 0;
    long d = PyLong_AsLongAndOverflow(distance, &overflow);
    if (d == -1 && PyErr_Occurred()) return nullptr;
    if (overflow || d < 0 || d > kBits) {
        PyErr_Format(PyExc_ValueError, "distance must be 0 to %d bits, not %R", kBits, distance);
        return nullptr;
    }
    std::vector<uint64_t> h, m;
    if (!hashes_of(hashes, "hashes", h) || !hashes_of(mirrors, "mirrors", m)) return nullptr;
    if (h.size() != m.size()) {
        PyErr_Format(PyExc_ValueError, "hashes and mirrors must be of one length, not %zu and %zu", h.size(),
                     m.size());
        return nullptr;
    }
    // The index numbers its 2n entries in 32 bits.
    if (h.size() >= (size_t(1) << 31)) {
        PyErr_Format(PyExc_ValueError, "near_pairs takes fewer than 2**31 hashes, not %zu", h.size());
        return nullptr;
    }
    std::vector<uint64_t> keys;
    try {
        Unlocked unlocked;
        keys = near_pairs(h.data(), m.data(), uint32_t(h.size()), int(d), unlocked);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    if (PyErr_Occurred()) return nullptr;  // a signal's handler raised
    return result_of(keys, h.data(), m.data(), int(d));
}

PyMethodDef near_pairs_methods[] = {
    {"near_pairs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_near_pairs)),
     METH_VARARGS | METH_KEYWORDS, kNearPairsDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_near_pairs(PyObject* engine) { return PyModule_AddFunctions(engine, near_pairs_methods); }
