"""Label geometry: centre boxes and polygons become clamped float32 pixel boxes.

The converters and `_clip` take a native path for the inputs the image walk
sends, and go through the module's `np` for everything else. `general_path`
forces the latter by rebinding `np` to a module that forwards to numpy, so the
same inputs run both ways and are compared bit for bit with the label
arithmetic written out in numpy below.
"""

import contextlib
import tracemalloc
import types
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

F32 = np.float32
NAN = float("nan")

FORWARD = types.ModuleType("numpy_forward")
FORWARD.__getattr__ = lambda name: getattr(np, name)


def f32(*values):
    return np.array(values, dtype=F32)


def from_bits(*patterns):
    return np.array(patterns, dtype=np.uint32).view(F32)


@contextlib.contextmanager
def general_path(m):
    saved = m.np
    m.np = FORWARD
    try:
        yield
    finally:
        m.np = saved


@pytest.fixture(params=["native", "general"])
def path(request, m, monkeypatch):
    """Run the test once as the image walk calls, once through the array library."""
    if request.param == "general":
        monkeypatch.setattr(m, "np", FORWARD)
    return request.param


# The label arithmetic as numpy spells it: the oracle for both paths.
def ref_clip(box, w, h):
    box[0::2] = np.clip(box[0::2], 0.0, float(w))
    box[1::2] = np.clip(box[1::2], 0.0, float(h))
    return box


def ref_from_cxcywh(v, w, h):
    cx, cy, bw, bh = v * np.asarray([w, h, w, h], dtype=np.float32)
    box = np.asarray([cx - bw / 2, cy - bh / 2, cx + bw / 2, cy + bh / 2], dtype=np.float32)
    return ref_clip(box, w, h)


def ref_from_polygon(v, w, h):
    pts = v.reshape(-1, 2) * np.asarray([w, h], dtype=np.float32)
    box = np.asarray([pts[:, 0].min(), pts[:, 1].min(), pts[:, 0].max(), pts[:, 1].max()], dtype=np.float32)
    return ref_clip(box, w, h)


REFERENCE = {"_from_cxcywh": ref_from_cxcywh, "_from_polygon": ref_from_polygon, "_clip": ref_clip}


def as_shown(x):
    return (x.dtype, x.shape, x.tobytes()) if isinstance(x, np.ndarray) else (repr(x),)


def outcome(fn, make):
    """All a call shows: result (type, dtype, shape, bytes, identity with the
    first argument) or error, the arguments' bytes afterwards, and the warnings
    under numpy's warn-on-everything error state."""
    args = make()
    with warnings.catch_warnings(record=True) as caught, np.errstate(all="warn"):
        warnings.simplefilter("always")
        try:
            r = fn(*args)
        except Exception as e:
            shown = ("raised", type(e), str(e))
        else:
            shown = (type(r), r is args[0], *as_shown(r))
    after = [as_shown(a) for a in args]
    return shown, after, [(w.category, str(w.message)) for w in caught]


def assert_paths_agree(m, name, make):
    expected = outcome(REFERENCE[name], make)
    assert outcome(getattr(m, name), make) == expected
    with general_path(m):
        assert outcome(getattr(m, name), make) == expected


CXCYWH = [
    ((0.5, 0.5, 1, 1), 640, 480, (0, 0, 640, 480)),
    # Scaling before halving; scaling the normalised corner gives 15.999999.
    ((0.1, 0.2, 0.15, 0.3), 640, 480, (16, 24, 112, 168)),
    ((0.05, 0.5, 0.2, 0.2), 100, 100, (0, 40, 15, 60)),
    ((0.5, 0.05, 0.2, 0.2), 100, 100, (40, 0, 60, 15)),
    ((0.95, 0.5, 0.2, 0.2), 100, 100, (85, 40, 100, 60)),
    ((0.5, 0.95, 0.2, 0.2), 100, 100, (40, 85, 60, 100)),
    ((0.5, 0.5, 3, 3), 640, 480, (0, 0, 640, 480)),
    ((1.5, 0.5, 0.2, 0.2), 100, 100, (100, 40, 100, 60)),
    ((0.5, -0.5, 0.2, 0.2), 100, 100, (40, 0, 60, 0)),
    ((0.5, 0.5, -0.2, 0.2), 100, 100, (60, 40, 40, 60)),
    ((0.5, 0.5, 0.2, -0.2), 100, 100, (40, 60, 60, 40)),
    ((0.5, 0.5, 0, 0), 100, 100, (50, 50, 50, 50)),
    ((1, 1, 0, 0), 640, 480, (640, 480, 640, 480)),
]

POLYGON = [
    ((-0.1, 0.2, 0.5, 0.2, 0.5, 0.8), 100, 100, (0, 20, 50, 80)),
    ((0.1, 0.5, 0.4, 0.5, 0.9, 0.5), 640, 480, (64, 240, 576, 240)),
    ((0.25, 0.75), 640, 480, (160, 360, 160, 360)),
    ((0.5, 0.1, 0.9, 0.5, 0.5, 0.9, 0.1, 0.5), 640, 480, (64, 48, 576, 432)),
    ((-0.5, -0.5, 1.5, 1.5), 100, 50, (0, 0, 100, 50)),
]


@pytest.mark.parametrize(
    "name, v, w, h, expected",
    [("_from_cxcywh", *case) for case in CXCYWH] + [("_from_polygon", *case) for case in POLYGON],
)
def test_converters_give_the_clamped_pixel_box(m, path, name, v, w, h, expected):
    vector = f32(*v)
    box = getattr(m, name)(vector, w, h)
    assert type(box) is np.ndarray and box.dtype == F32 and box.shape == (4,)
    assert box.tobytes() == f32(*expected).tobytes()
    assert box.flags.owndata and box is not getattr(m, name)(vector, w, h)
    assert vector.tobytes() == f32(*v).tobytes()


def test_nan_passes_through_conversion_and_clamp(m, path):
    box = m._from_cxcywh(f32(NAN, 0.5, 0.2, 0.2), 100, 100)
    assert np.isnan(box[[0, 2]]).all() and box[[1, 3]].tolist() == [40, 60]
    box = m._from_polygon(f32(0.1, NAN, 0.2, 0.3), 100, 100)
    assert box[[0, 2]].tolist() == [10, 20] and np.isnan(box[[1, 3]]).all()


@pytest.mark.parametrize(
    "before, after",
    [
        ((-1, -1, 700, 500), (0, 0, 640, 480)),
        ((600, 400, 100, 50), (600, 400, 100, 50)),  # corners are not reordered
        ((640, 480, 640.5, 480.5), (640, 480, 640, 480)),  # the bound is the full size
        ((NAN, 2, -3, NAN), (NAN, 2, 0, NAN)),
    ],
)
def test_clip_clamps_in_place_and_returns_its_box(m, path, before, after):
    box = f32(*before)
    assert m._clip(box, 640, 480) is box
    assert box.tobytes() == f32(*after).tobytes()


def test_clip_writes_through_a_view(m, path):
    boxes = np.full((3, 4), -1, dtype=F32)
    assert m._clip(boxes[1], 10, 20) is not None
    assert boxes.tolist() == [[-1] * 4, [0] * 4, [-1] * 4]
    column = np.full((6, 3), 50, dtype=F32)[:, 2]
    m._clip(column, 10, 20)
    assert column.tolist() == [10, 20, 10, 20, 10, 20]


@pytest.mark.parametrize(
    "name, v, unclamped",
    [
        ("_from_cxcywh", (0.05, 0.5, 0.2, 0.2), (-5, 32, 15, 48)),
        ("_from_polygon", (-0.1, 0.2, 0.5, 0.2, 0.5, 0.8), (-10, 16, 50, 64)),
    ],
)
def test_converters_clip_with_the_clip_bound_now(m, monkeypatch, path, name, v, unclamped):
    seen = []

    def clip(box, w, h):
        seen.append((type(box), box.dtype, box.tobytes(), w, h))
        return "clipped"

    monkeypatch.setattr(m, "_clip", clip)
    assert getattr(m, name)(f32(*v), 100, 80) == "clipped"
    assert seen == [(np.ndarray, F32, f32(*unclamped).tobytes(), 100, 80)]


class Recorder(types.ModuleType):
    """Forwards to numpy, and records which attributes were taken."""

    def __init__(self):
        super().__init__("numpy_recorder")
        self.taken = []

    def __getattr__(self, name):
        self.taken.append(name)
        return getattr(np, name)


@pytest.mark.parametrize(
    "name, v, taken",
    [
        ("_from_cxcywh", (0.1, 0.2, 0.15, 0.3), ["asarray", "float32", "asarray", "float32", "clip", "clip"]),
        ("_from_polygon", (0.1, 0.2, 0.15, 0.3), ["asarray", "float32", "asarray", "float32", "clip", "clip"]),
        ("_clip", (-1, 20, 900, 30), ["clip", "clip"]),
    ],
)
def test_np_is_looked_up_at_each_use(m, monkeypatch, name, v, taken):
    recorder = Recorder()
    monkeypatch.setattr(m, "np", recorder)
    getattr(m, name)(f32(*v), 640, 480)
    assert recorder.taken == taken


def test_numpys_own_asarray_rebound_is_used(m, monkeypatch):
    calls = []
    asarray = np.asarray
    monkeypatch.setattr(np, "asarray", lambda *a, **k: calls.append(k["dtype"]) or asarray(*a, **k))
    box = m._from_cxcywh(f32(0.1, 0.2, 0.15, 0.3), 640, 480)
    assert calls == [np.float32, np.float32] and box.tolist() == [16, 24, 112, 168]


def test_converters_need_a_clip_bound(m, monkeypatch, path):
    monkeypatch.delattr(m, "_clip")
    with pytest.raises(NameError, match="'_clip'"):
        m._from_cxcywh(f32(0.5, 0.5, 0.2, 0.2), 100, 100)


class Product:
    """A `v` whose product with the scale vector is `result`."""

    def __init__(self, result):
        self.result = result

    def __mul__(self, other):
        return self.result

    def __repr__(self):
        return f"Product({self.result!r})"


def readonly(*values):
    box = f32(*values)
    box.flags.writeable = False
    return box


def broadcast_row():
    """A writable view from np.broadcast_arrays, which warns when written to."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return np.broadcast_arrays(np.full((1, 4), 900, F32), np.zeros((3, 4), F32))[0][0]


def zeros_of_both_signs(n):
    """A polygon whose x values are 0.0, -0.0 and 0.5 in a fixed shuffle."""
    v = np.full(2 * n, 0.5, dtype=F32)
    v[0::2] = np.random.default_rng(n).choice(f32(0.0, -0.0, 0.5), n)
    return v


def uniform(seed, shape, dtype=F32):
    """Reproducible coordinates a little outside [0, 1]."""
    return np.random.default_rng(seed).uniform(-0.2, 1.2, shape).astype(dtype)


class Skewed(np.ndarray):
    """An ndarray whose product, reshape and slice assignment are its own."""

    def __mul__(self, other):
        return np.asarray(self) * other + 1

    def reshape(self, *shape):
        return np.asarray(self)[::-1].reshape(*shape)

    def __setitem__(self, key, value):
        super().__setitem__(key, value + 1)


def overlapping(stride):
    """A writable view whose float32 elements share bytes, `stride` apart."""
    base = np.random.default_rng(2).uniform(-1e3, 1e3, 8).astype(F32)
    return np.lib.stride_tricks.as_strided(base, shape=(12,), strides=(stride,))


# (function, arguments factory): the native and general paths and the numpy
# arithmetic must show the same result, error, in-place effect and warnings.
DIFFERENTIAL = {
    "cxcywh-plain": ("_from_cxcywh", lambda: (f32(0.3, 0.6, 0.25, 0.5), 1920, 1080)),
    "cxcywh-strided-view": ("_from_cxcywh", lambda: (f32(0.3, 9, 0.6, 9, 0.25, 9, 0.5, 9)[::2], 640, 480)),
    "cxcywh-unaligned": (
        "_from_cxcywh",
        lambda: (np.frombuffer(b"\0" + f32(0.3, 0.6, 0.25, 0.5).tobytes(), dtype=F32, offset=1), 640, 480),
    ),
    "cxcywh-float64": ("_from_cxcywh", lambda: (np.array([0.1, 0.2, 0.15, 0.3]), 640, 480)),
    "cxcywh-big-endian": ("_from_cxcywh", lambda: (np.array([0.1, 0.2, 0.15, 0.3], dtype=">f4"), 640, 480)),
    "cxcywh-subclass": ("_from_cxcywh", lambda: (f32(0.1, 0.2, 0.15, 0.3).view(Skewed), 640, 480)),
    "cxcywh-list": ("_from_cxcywh", lambda: ([0.1, 0.2, 0.15, 0.3], 640, 480)),
    "cxcywh-one-value": ("_from_cxcywh", lambda: (f32(0.5), 640, 480)),
    "cxcywh-numpy-int-size": ("_from_cxcywh", lambda: (f32(0.1, 0.2, 0.15, 0.3), np.int64(640), np.uint16(480))),
    "cxcywh-bool-size": ("_from_cxcywh", lambda: (f32(0.1, 0.2, 0.15, 0.3), True, 480)),
    "cxcywh-text-size": ("_from_cxcywh", lambda: (f32(0.1, 0.2, 0.15, 0.3), "640", 480)),
    "cxcywh-bad-text-size": ("_from_cxcywh", lambda: (f32(0.1, 0.2, 0.15, 0.3), "wide", 480)),
    "cxcywh-none-size": ("_from_cxcywh", lambda: (f32(0.1, 0.2, 0.15, 0.3), None, 480)),
    "cxcywh-size-2**24+1": ("_from_cxcywh", lambda: (f32(1, 1, 1, 1), 2**24 + 1, 2**24 + 3)),
    "cxcywh-size-2**53+1": ("_from_cxcywh", lambda: (f32(1, 1, 1, 1), 2**53 + 1, 3)),
    # float32 of the int, or of its float, differ: numpy takes the float.
    "cxcywh-size-rounded-twice": ("_from_cxcywh", lambda: (f32(1, 1, 1, 1), 2**60 + 2**36 + 1, 3)),
    "cxcywh-size-float32-overflow": ("_from_cxcywh", lambda: (f32(0.5, 0.5, 0.1, 0.1), 10**39, 480)),
    "cxcywh-size-float-overflow": ("_from_cxcywh", lambda: (f32(0.5, 0.5, 0.1, 0.1), 2**1100, 480)),
    "cxcywh-negative-size": ("_from_cxcywh", lambda: (f32(0.5, 0.5, 0.2, 0.2), -100, 100)),
    "cxcywh-zero-size": ("_from_cxcywh", lambda: (f32(-0.5, 0.5, -0.2, 0.2), 0, 0)),
    "cxcywh-product-overflow": ("_from_cxcywh", lambda: (f32(3e38, 0.5, 0.1, 0.1), 640, 480)),
    "cxcywh-corner-overflow": ("_from_cxcywh", lambda: (f32(3e35, 0.5, 3e35, 0.1), 1000, 480)),
    # Halving a size that is subnormal, or just above the normal range with an
    # odd last bit, rounds: numpy reports an underflow.
    "cxcywh-subnormal-size": ("_from_cxcywh", lambda: (from_bits(0x3F000000, 0x3F000000, 3, 0x3DCCCCCD), 1, 480)),
    "cxcywh-halving-underflow": (
        "_from_cxcywh",
        lambda: (from_bits(0x3F000000, 0x3F000000, 0x00A00001, 0x3DCCCCCD), 1, 480),
    ),
    "cxcywh-subnormal-centre": ("_from_cxcywh", lambda: (from_bits(5, 0x3F000000, 0x3DCCCCCD, 0x3DCCCCCD), 1, 480)),
    "cxcywh-inf-times-zero": ("_from_cxcywh", lambda: (f32(np.inf, 0.5, 0.1, 0.1), 0, 480)),
    "cxcywh-inf-minus-inf": ("_from_cxcywh", lambda: (f32(np.inf, 0.5, np.inf, 0.1), 640, 480)),
    "cxcywh-signalling-nan": (
        "_from_cxcywh",
        lambda: (from_bits(0x7F801234, 0x3F000000, 0x3E000000, 0x3E000000), 640, 480),
    ),
    "cxcywh-signed-zeros": ("_from_cxcywh", lambda: (f32(-0.0, 0.0, -0.0, 0.0), 640, 480)),
    "cxcywh-broadcast-error": ("_from_cxcywh", lambda: (f32(0.1, 0.2, 0.3), 640, 480)),
    "cxcywh-2d-four-rows": ("_from_cxcywh", lambda: (np.full((4, 4), 0.5, dtype=F32), 640, 480)),
    "cxcywh-2d-too-few": ("_from_cxcywh", lambda: (np.full((2, 4), 0.5, dtype=F32), 640, 480)),
    "cxcywh-2d-too-many": ("_from_cxcywh", lambda: (np.full((5, 4), 0.5, dtype=F32), 640, 480)),
    "cxcywh-0d-broadcasts": ("_from_cxcywh", lambda: (np.array(0.5, dtype=F32), 640, 480)),
    "cxcywh-non-iterable-product": ("_from_cxcywh", lambda: (Product(5), 640, 480)),
    "cxcywh-long-tuple-product": ("_from_cxcywh", lambda: (Product((1, 2, 3, 4, 5)), 640, 480)),
    "cxcywh-short-list-product": ("_from_cxcywh", lambda: (Product([1.5, 2.5]), 640, 480)),
    "cxcywh-none": ("_from_cxcywh", lambda: (None, 640, 480)),
    "polygon-plain": ("_from_polygon", lambda: (f32(0.1, 0.9, 0.7, 0.2, 0.4, 0.5), 1920, 1080)),
    "polygon-many-vertices": ("_from_polygon", lambda: (uniform(1, 20000), 4000, 3000)),
    "polygon-strided-view": ("_from_polygon", lambda: (uniform(2, 64)[::-2], 640, 480)),
    "polygon-float64": ("_from_polygon", lambda: (uniform(3, 12, np.float64), 640, 480)),
    "polygon-big-endian": ("_from_polygon", lambda: (uniform(4, 12, ">f4"), 640, 480)),
    "polygon-subclass": ("_from_polygon", lambda: (uniform(6, 8).view(Skewed), 640, 480)),
    "polygon-2d": ("_from_polygon", lambda: (uniform(5, (3, 4)), 640, 480)),
    # numpy keeps the later of equal zeros, and the clamp keeps -0.0.
    "polygon-zeros-of-both-signs": ("_from_polygon", lambda: (f32(0.0, 0.2, -0.0, 0.8), 100, 100)),
    "polygon-zeros-of-both-signs-long": ("_from_polygon", lambda: (zeros_of_both_signs(64), 640, 480)),
    "polygon-zeros-from-zero-size": ("_from_polygon", lambda: (f32(0.3, 0.2, -0.4, 0.8), 0, 100)),
    "polygon-nan": ("_from_polygon", lambda: (f32(0.1, 0.2, NAN, 0.8, -NAN, 0.5), 100, 100)),
    "polygon-overflow": ("_from_polygon", lambda: (f32(0.1, 0.2, 3e38, 0.8), 100, 100)),
    "polygon-underflow": ("_from_polygon", lambda: (f32(0.1, 0.2, 1e-44, 0.8), 100, 100)),
    "polygon-odd-length": ("_from_polygon", lambda: (f32(0.1, 0.2, 0.3, 0.4, 0.5), 100, 100)),
    "polygon-empty": ("_from_polygon", lambda: (f32(), 100, 100)),
    "polygon-bad-size": ("_from_polygon", lambda: (f32(0.1, 0.2, 0.3, 0.4), 100, "tall")),
    "polygon-list": ("_from_polygon", lambda: ([0.1, 0.2, 0.3, 0.4], 100, 100)),
    "clip-plain": ("_clip", lambda: (f32(-5, 40, 700, 60), 640, 480)),
    "clip-signed-zeros": ("_clip", lambda: (f32(-0.0, 0.0, -0.0, 0.0), 640, 480)),
    "clip-nan-payloads": ("_clip", lambda: (from_bits(0x7FC01234, 0xFFC00001, 0x7F800001, 0xFF812345), 640, 480)),
    "clip-infinities": ("_clip", lambda: (f32(np.inf, -np.inf, -np.inf, np.inf), 640, 480)),
    "clip-lower-above-upper": ("_clip", lambda: (f32(-1, 5, 700, NAN), -10, 0)),
    "clip-odd-length": ("_clip", lambda: (f32(-1, 500, 700, -2, 3), 640, 480)),
    "clip-empty": ("_clip", lambda: (f32(), 640, 480)),
    "clip-bound-rounds": ("_clip", lambda: (f32(2e7, 2e7, 16777217, 1), 2**24 + 1, 2**24 + 3)),
    "clip-reversed-view": ("_clip", lambda: (f32(-1, 500, 700, -2, 3, 9)[::-1], 640, 480)),
    "clip-float64": ("_clip", lambda: (np.array([-1.0, 500.0, 700.0, 1e-300]), 640, 480)),
    "clip-big-endian": ("_clip", lambda: (np.array([-1, 500, 700, 3], dtype=">f4"), 640, 480)),
    "clip-float-size": ("_clip", lambda: (f32(-1, 500, 700, 3), 640.5, 479.9)),
    "clip-text-size": ("_clip", lambda: (f32(-1, 500, 700, 3), "640", "480")),
    "clip-bad-text-size": ("_clip", lambda: (f32(-1, 500, 700, 3), "wide", 480)),
    "clip-none-size": ("_clip", lambda: (f32(-1, 500, 700, 3), 640, None)),
    "clip-huge-size": ("_clip", lambda: (f32(-1, 500, 700, 3), 2**1100, 480)),
    "clip-subclass": ("_clip", lambda: (f32(-1, 500, 700, 3).view(Skewed), 640, 480)),
    "clip-overlapping-elements": ("_clip", lambda: (overlapping(1), 640, 480)),
    "clip-overlapping-halves": ("_clip", lambda: (overlapping(2), 640, 480)),
    "clip-one-element-repeated": ("_clip", lambda: (overlapping(0), 640, 480)),
    "clip-read-only": ("_clip", lambda: (readonly(-1, 500, 700, 3), 640, 480)),
    "clip-broadcast-view": ("_clip", lambda: (broadcast_row(), 640, 480)),
    "clip-list": ("_clip", lambda: ([-1, 500, 700, 3], 640, 480)),
}


@pytest.mark.parametrize("name, make", DIFFERENTIAL.values(), ids=DIFFERENTIAL.keys())
def test_both_paths_match_the_numpy_arithmetic(m, name, make):
    assert_paths_agree(m, name, make)


EDGE_BITS = [
    0x00000000,
    0x80000000,  # +-0
    0x00000001,
    0x80000001,
    0x007FFFFF,
    0x00800000,
    0x00800001,
    0x01000000,  # subnormal, smallest normals
    0x3F000000,
    0x3F800000,
    0xBF800000,
    0x3DCCCCCD,  # 0.5, 1, -1, 0.1
    0x7F7FFFFF,
    0xFF7FFFFF,
    0x7F800000,
    0xFF800000,  # largest, infinities
    0x7FC00000,
    0xFFC00000,
    0x7FC01234,
    0x7F801234,  # quiet and signalling NaNs
]


def _bits(x):
    return int(np.array(x, dtype=F32).view(np.uint32))


coordinate_bits = st.one_of(
    st.floats(-0.25, 1.25, width=32).map(_bits),
    st.sampled_from(EDGE_BITS),
    st.integers(0, 2**32 - 1),
)
image_size = st.one_of(
    st.integers(0, 8192),
    st.sampled_from([0, 1, 2**24 + 1, 2**53, 2**53 + 1, -640, 10**39, 2**1100]),
    st.integers(-(2**64), 2**64),
)
fuzz = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


@fuzz
@given(v=st.lists(coordinate_bits, min_size=4, max_size=4), w=image_size, h=image_size)
def test_cxcywh_paths_agree_on_any_values(m, v, w, h):
    assert_paths_agree(m, "_from_cxcywh", lambda: (from_bits(*v), w, h))


@fuzz
@given(
    v=st.lists(st.tuples(coordinate_bits, coordinate_bits), min_size=1, max_size=40).map(lambda ps: sum(ps, ())),
    w=image_size,
    h=image_size,
)
def test_polygon_paths_agree_on_any_values(m, v, w, h):
    assert_paths_agree(m, "_from_polygon", lambda: (from_bits(*v), w, h))


@fuzz
@given(box=st.lists(coordinate_bits, min_size=0, max_size=9), w=image_size, h=image_size)
def test_clip_paths_agree_on_any_values(m, box, w, h):
    assert_paths_agree(m, "_clip", lambda: (from_bits(*box), w, h))


def allocation_peak(fn, args):
    fn(*args)  # warm numpy's caches
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        before, _ = tracemalloc.get_traced_memory()
        fn(*args)
        return tracemalloc.get_traced_memory()[1] - before
    finally:
        if started:
            tracemalloc.stop()


@pytest.mark.parametrize(
    "name, v",
    [
        ("_from_cxcywh", (0.1, 0.2, 0.15, 0.3)),
        ("_from_polygon", (0.1, 0.2, 0.15, 0.3, 0.7, 0.9)),
        ("_clip", (-1, 20, 900, 30)),
    ],
)
def test_the_image_walks_inputs_take_the_native_path(m, name, v):
    # The general path builds scale vectors, slices, numpy scalars and lists; the
    # native one little beyond its result. Guards the differential tests from
    # comparing the general path with itself.
    fn = getattr(m, name)
    native = allocation_peak(fn, (f32(*v), 640, 480))
    with general_path(m):
        general = allocation_peak(fn, (f32(*v), 640, 480))
    assert native * 3 < general
