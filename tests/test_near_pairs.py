"""engine.near_pairs: every pair of images whose hashes are within a distance,
directly or through a mirror, checked against comparing every pair."""

import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from hash_pairs import every_pair, popcount

from velmor_rt.data.parsers._yolo_txt_core import engine


def random_hashes(rng, n):
    return rng.integers(0, 2**64, n, dtype=np.uint64), rng.integers(0, 2**64, n, dtype=np.uint64)


def clustered_hashes(rng, n):
    """Groups of four a few bits apart, a tenth of the mirrors copies of some hash."""
    h = np.repeat(rng.integers(0, 2**64, n // 4 + 1, dtype=np.uint64), 4)[:n]
    for _ in range(rng.integers(1, 6)):
        h ^= (np.uint64(1) << rng.integers(0, 64, n, dtype=np.uint64)) * (rng.random(n) < 0.7)
    m = rng.integers(0, 2**64, n, dtype=np.uint64)
    copied = np.flatnonzero(rng.random(n) < 0.1)
    flip = np.uint64(1) << rng.integers(0, 64, len(copied), dtype=np.uint64)
    m[copied] = h[rng.integers(0, n, len(copied))] ^ flip
    return h, m


def assert_same(got, want):
    assert [a.dtype for a in got] == [np.int64, np.int64, np.uint8, np.bool_]
    for a, b in zip(got, want, strict=True):
        np.testing.assert_array_equal(a, b)


# 0 and 1, the distances where the blocks' radii step up, larger ones where the
# index still pays, and those where every pair is compared.
@pytest.mark.parametrize("distance", [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 20, 28, 40, 64])
@pytest.mark.parametrize("make", [random_hashes, clustered_hashes])
def test_finds_exactly_the_pairs_that_comparing_every_pair_finds(make, distance):
    rng = np.random.default_rng(distance)
    for n in (2, 60, 2500):
        h, m = make(rng, n)
        assert_same(engine.near_pairs(h, m, distance), every_pair(h, m, distance))


# Sizes where the plan takes blocks of two radii and two widths, radius 2
# among them, which comparing every pair cannot reach: the pairs of each image
# sampled (half of them from the pairs found) against that image's distances to
# every other.
@pytest.mark.parametrize("make", [random_hashes, clustered_hashes])
def test_at_a_large_size_each_sampled_images_pairs_are_those_its_distances_give(make):
    rng = np.random.default_rng(11)
    h, m = make(rng, 200_000)
    i, j, distance, mirrored = engine.near_pairs(h, m, 12)
    sampled = np.concatenate([rng.choice(len(h), 40, replace=False), rng.choice(np.concatenate([i, j]), 40)])
    for a in sampled:
        direct = popcount(h[a] ^ h)
        nearest = np.minimum(direct, np.minimum(popcount(h[a] ^ m), popcount(m[a] ^ h)))
        nearest[a] = 64 + 1  # no image pairs with itself
        b = np.flatnonzero(nearest <= 12)
        want = rows(np.minimum(a, b), np.maximum(a, b), nearest[b], direct[b] > 12)
        mine = (i == a) | (j == a)
        assert rows(i[mine], j[mine], distance[mine], mirrored[mine]) == want


def rows(*columns):
    return sorted(zip(*(c.tolist() for c in columns), strict=True))


def test_a_pair_near_only_through_a_mirror_says_so_and_no_image_pairs_with_its_own_mirror():
    rng = np.random.default_rng(7)
    h, m = random_hashes(rng, 3000)
    h[10] = m[10] = rng.integers(0, 2**64, dtype=np.uint64)  # an image that is its own mirror
    m[20] = h[2900] ^ np.uint64(0b111)  # 2900 is near 20's mirror only
    h[30], h[40] = h[2950], h[2950] ^ np.uint64(0b11)  # direct, though nearer still through a mirror
    m[40] = h[30]
    i, j, distance, mirrored = engine.near_pairs(h, m, 4)
    assert list(zip(i.tolist(), j.tolist(), distance.tolist(), mirrored.tolist(), strict=True)) == [
        (20, 2900, 3, True),
        (30, 40, 0, False),
        (30, 2950, 0, False),
        (40, 2950, 0, False),
    ]


@pytest.mark.parametrize("n", [0, 1])
def test_fewer_than_two_hashes_have_no_pair(n):
    h = np.full(n, 5, dtype=np.uint64)
    assert_same(engine.near_pairs(h, h, 64), every_pair(h, h, 64))


U64 = np.zeros(4, dtype=np.uint64)


@pytest.mark.parametrize(
    ("args", "error", "message"),
    [
        (([0, 1], U64[:2], 3), TypeError, "hashes must be a NumPy array of uint64, not list"),
        ((U64, U64.astype(np.int64), 3), TypeError, "mirrors must hold uint64 in native byte order"),
        ((U64.astype(">u8"), U64, 3), TypeError, "hashes must hold uint64 in native byte order"),
        ((U64.reshape(2, 2), U64.reshape(2, 2), 3), ValueError, "hashes must be one-dimensional and C-contiguous"),
        ((np.zeros(8, np.uint64)[::2], U64, 3), ValueError, "hashes must be one-dimensional and C-contiguous"),
        ((U64, U64[:3], 3), ValueError, "hashes and mirrors must be of one length, not 4 and 3"),
        ((U64, U64, -1), ValueError, "distance must be 0 to 64 bits, not -1"),
        ((U64, U64, 65), ValueError, "distance must be 0 to 64 bits, not 65"),
        ((U64, U64, 2**70), ValueError, "distance must be 0 to 64 bits"),
        ((U64, U64, 3.0), TypeError, "distance must be an int, not float"),
    ],
)
def test_arguments_of_another_type_shape_or_length_are_refused(args, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(")):
        engine.near_pairs(*args)


def test_the_search_lets_other_threads_run():
    h, m = random_hashes(np.random.default_rng(3), 200_000)
    searching = threading.Thread(target=engine.near_pairs, args=(h, m, 12))
    ticks = 0
    searching.start()
    while searching.is_alive():
        time.sleep(0.001)
        ticks += 1
    searching.join()
    assert ticks > 20


# The search timed whole, then again with SIGINT sent a tenth of the way in.
INTERRUPTED = """
import os, signal, sys, threading, time
import numpy as np
from velmor_rt.data.parsers._yolo_txt_core import engine
signal.signal(signal.SIGINT, signal.default_int_handler)
rng = np.random.default_rng(4)
h, m = rng.integers(0, 2**64, (2, 300_000), dtype=np.uint64)
started = time.perf_counter()
engine.near_pairs(h, m, 15)
whole = time.perf_counter() - started
threading.Timer(whole / 10, os.kill, (os.getpid(), signal.SIGINT)).start()
started = time.perf_counter()
try:
    engine.near_pairs(h, m, 15)
except KeyboardInterrupt:
    print((time.perf_counter() - started) / whole)
"""


def test_a_signal_cuts_a_long_search_short():
    done = subprocess.run([sys.executable, "-c", INTERRUPTED], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and float(done.stdout) < 0.5, (done.stdout, done.stderr)
