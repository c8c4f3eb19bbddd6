"""Time engine.near_pairs on 100,000 and 1,000,000 generated hashes, random and
clustered, at distances 6, 8, 10 and 12, in one run.

random: each hash and each mirror drawn uniformly from the 64-bit values.
clustered: the random ones, but half of the hashes fall in clusters of two to
five members, each a copy of the cluster's first with one to four bits flipped,
and a tenth of the mirrors are a copy of another image's hash with up to two
bits flipped (an image whose flip is near another).

Each round times every size, kind and distance in rotating order of the sizes;
it prints per kind and distance the pairs found, the median times, the median
of the per-round ratios time(1M) / time(100k), and the bytes per hash the call
held at its peak (measured once in a fresh process: the peak resident memory
during the call, less the resident memory before it, over the number of hashes;
the result's arrays included). Before timing, every kind and distance is checked
against comparing every pair with NumPy on a sample.

    python bench/near_pairs.py [--sizes 100000,1000000] [--distances 6,8,10,12] [--rounds 3] [--sample 3000]
"""

import argparse
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from velmor_rt.data.parsers._yolo_txt_core import engine

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from hash_pairs import every_pair  # noqa: E402

KINDS = ("random", "clustered")


def hashes(kind, n, seed=0):
    rng = np.random.default_rng([seed, n, KINDS.index(kind)])
    h = rng.integers(0, 2**64, n, dtype=np.uint64)
    m = rng.integers(0, 2**64, n, dtype=np.uint64)
    if kind == "clustered":
        members = np.flatnonzero(rng.random(n) < 0.5)
        sizes = rng.integers(2, 6, len(members))
        heads = members[np.repeat(np.cumsum(sizes) - sizes, sizes)[: len(members)]]
        h[members] = h[heads]
        flips = rng.integers(1, 5, len(members))
        for b in range(4):
            h[members] ^= (np.uint64(1) << rng.integers(0, 64, len(members), dtype=np.uint64)) * (flips > b)
        near = np.flatnonzero(rng.random(n) < 0.1)
        m[near] = h[rng.integers(0, n, len(near))]
        for _ in range(2):
            m[near] ^= (np.uint64(1) << rng.integers(0, 64, len(near), dtype=np.uint64)) * (rng.random(len(near)) < 0.5)
    return h, m


def check_exact(sample, distances):
    for kind in KINDS:
        h, m = hashes(kind, sample, seed=1)
        for d in distances:
            got, want = engine.near_pairs(h, m, d), every_pair(h, m, d)
            if not all(np.array_equal(a, b) for a, b in zip(got, want, strict=True)):
                sys.exit(f"near_pairs differs from comparing every pair: {kind}, {sample} hashes, distance {d}")
        print(f"exact against every pair compared: {kind}, {sample} hashes, distances {distances}", flush=True)


def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith(field + ":"))


def peak_bytes_child(kind, n, d):
    """Run in a fresh process: the call's peak resident memory over what was resident before it."""
    h, m = hashes(kind, n)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from what is resident now
    before = status("VmRSS")
    engine.near_pairs(h, m, d)
    print(status("VmHWM") - before)


def peak_bytes(kind, n, d):
    code = f"import near_pairs; near_pairs.peak_bytes_child({kind!r}, {n}, {d})"
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", code], cwd=here, capture_output=True, text=True, check=True)
    return int(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--distances", default="6,8,10,12")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sample", type=int, default=3000, help="hashes in the exactness check")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    distances = [int(d) for d in args.distances.split(",")]
    print(f"{platform.processor() or platform.machine()}, {len(os.sched_getaffinity(0))} cores usable, one thread")
    check_exact(args.sample, distances)
    data = {(kind, n): hashes(kind, n) for kind in KINDS for n in sizes}
    times = {(kind, n, d): [] for kind in KINDS for n in sizes for d in distances}
    pairs = {}
    for r in range(args.rounds):
        order = sizes[r % len(sizes) :] + sizes[: r % len(sizes)]
        for kind in KINDS:
            for d in distances:
                for n in order:
                    t = time.perf_counter()
                    found = engine.near_pairs(*data[kind, n], d)
                    times[kind, n, d].append(time.perf_counter() - t)
                    pairs[kind, n, d] = len(found[0])
        print(f"round {r + 1} of {args.rounds} done", flush=True)
    small, large = sizes[0], sizes[-1]
    print(
        f"\n{'kind':<10} {'d':>3} {'pairs ' + str(small):>14} {'pairs ' + str(large):>15} "
        f"{'t ' + str(small):>10} {'t ' + str(large):>10} {'ratio':>6} {'bytes/hash':>11}"
    )
    for kind in KINDS:
        for d in distances:
            ratio = statistics.median(a / b for a, b in zip(times[kind, large, d], times[kind, small, d], strict=True))
            held = peak_bytes(kind, large, d) / large
            t_small, t_large = (statistics.median(times[kind, n, d]) for n in (small, large))
            print(
                f"{kind:<10} {d:>3} {pairs[kind, small, d]:>14} {pairs[kind, large, d]:>15} "
                f"{t_small:>9.3f}s {t_large:>9.3f}s {ratio:>6.1f} {held:>11.1f}"
            )


if __name__ == "__main__":
    main()
