"""Recall and precision of the perceptual hash on the planted set
(tests/planted.py), at each distance.

By default the hashes are the engine's own, as the checker's walk computes
them (walk_split with the "image:phash" need, so through the decode pool);
`--candidates` computes instead, in NumPy from the decoded images, each hash of
the family the engine's was chosen from (average, difference and DCT hashes).
Pairs are found by brute force over all pairs: the distance of two images is
the least of direct and mirrored (one image's hash against the other's
mirror). A found pair is right when both images belong to one planted group;
precision is over every pair the hash finds, recall per transform over the
(original, copy) pairs. Images whose hash is not informative take part in no
pair; their count is printed.

    python bench/similar.py [--scale 1] [--seed 1] [--candidates] [--max-distance 16]
"""

import argparse
import sys
import tempfile
import types
from pathlib import Path

import cv2
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import planted  # noqa: E402
from hash_pairs import pair_distances  # noqa: E402

# Bounds at which each transform's recall is good enough, and precision.
RECALL = {t: 0.9 if t in ("flip", "next-frame") else 0.95 for t in planted.TRANSFORMS}
PRECISION = 0.98


def pack(bits):
    """64 booleans (last axis) into a uint64, bit k from element k."""
    weights = np.uint64(1) << np.arange(64, dtype=np.uint64)
    return (bits.reshape(-1, 64).astype(np.uint64) * weights).sum(axis=1, dtype=np.uint64)


def luma_grid(img, n):
    """The n x n area averages of the image's luma."""
    grey = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY).astype(np.float32)
    return cv2.resize(grey, (n, n), interpolation=cv2.INTER_AREA)


def average_hash(img):
    g = luma_grid(img, 8)
    return g > g.mean(), g[:, ::-1] > g.mean(), g.std()


def difference_hash(img):
    g = cv2.resize(luma_grid(img, 36), (9, 8), interpolation=cv2.INTER_AREA)
    m = g[:, ::-1]
    return g[:, 1:] > g[:, :-1], m[:, 1:] > m[:, :-1], np.abs(np.diff(g, axis=1)).mean()


def diagonals(top=10):
    """The 64 lowest frequencies after the constant one, by horizontal plus vertical
    frequency, then vertical: the ones the engine's hash reads (phash.cpp)."""
    order = [(v, s - v) for s in range(1, top + 1) for v in range(s + 1)][:64]
    return np.array([v for v, _ in order]), np.array([u for _, u in order])


def dct_hash(n, block, signs=False):
    """Bits of the DCT of an n x n grid above their median (or above zero, with
    `signs`): the first 8x8 block (`block`), or the 64 lowest frequencies after
    the constant one. Information: the root mean square, in grey levels, of the
    grid's detail those coefficients hold."""
    rows, columns = (np.repeat(np.arange(8), 8), np.tile(np.arange(8), 8)) if block else diagonals()

    def hashed(img):
        c = cv2.dct(luma_grid(img, n))[rows, columns]
        # Flipped left-right, each coefficient of odd horizontal frequency changes sign.
        m = np.where(columns % 2, -c, c)
        # The block's first coefficient is the constant one, left out of the median.
        ac, mac = (c[1:], m[1:]) if block else (c, m)
        low, mirror_low = (0, 0) if signs else (np.median(ac), np.median(mac))
        return c > low, m > mirror_low, np.sqrt((ac**2).sum()) / n

    return hashed


CANDIDATES = {
    "average": average_hash,
    "difference": difference_hash,
    "dct16-block": dct_hash(16, True),
    "dct32-block": dct_hash(32, True),
    "dct32-diagonals": dct_hash(32, False),
    "dct32-signs": dct_hash(32, False, signs=True),
}


def low_information():
    """Pictures too uniform for a hash to tell apart: (name, image)."""
    rng = np.random.default_rng(0)
    ramp = np.linspace(0, 1, 320, dtype=np.float32)[None, :, None]
    flat = np.full((240, 320, 3), 128, np.uint8)
    return [
        ("black", np.zeros((240, 320, 3), np.uint8)),
        ("white", np.full((240, 320, 3), 255, np.uint8)),
        ("grey", flat),
        ("grey, noise of 4 levels", np.clip(flat + rng.normal(0, 4, flat.shape), 0, 255).astype(np.uint8)),
        ("gradient of 8 levels", (120 + 8 * ramp + 0 * flat).astype(np.uint8)),
        ("gradient of 16 levels", (120 + 16 * ramp + 0 * flat).astype(np.uint8)),
    ]


def candidate_hashes(items, fn):
    """(hashes, mirrors, information) of every image by `fn`, from its IMREAD_COLOR decode."""
    h, m, info = [], [], []
    for path, _, _ in items:
        bits, mirror, information = fn(cv2.imread(path, cv2.IMREAD_COLOR))
        h.append(bits.ravel())
        m.append(mirror.ravel())
        info.append(information)
    return pack(np.array(h)), pack(np.array(m)), np.array(info)


def native_hashes(items, workers):
    """(hashes, mirrors, informative) as the checker's walk of a split of these
    images computes them."""
    from velmor_rt.data.parsers.yolo_txt_check.walk import load_data_yaml, walk_split

    images = Path(items[0][0]).parent
    (images.parent / "labels").mkdir()
    yaml_path = images.parent / "data.yaml"
    yaml_path.write_text(f"train: {images.name}\nnames: [thing]\n")
    options = types.SimpleNamespace(workers=workers, progress=False, min_box=2, clamp_slack=0.0)
    walked = walk_split(yaml_path, load_data_yaml(yaml_path), "train", {"image:phash"}, options)
    facts = [walked.facts.get(path) for path, _, _ in items]
    missing = sum(f is None or f.phash is None for f in facts)
    if missing:
        raise SystemExit(f"{missing} images have no hash")
    return (
        np.array([f.phash for f in facts], dtype=np.uint64),
        np.array([f.mirror for f in facts], dtype=np.uint64),
        np.array([f.informative for f in facts]),
    )


def low_information_flags(folder):
    """{name: the engine's informative} of each low-information picture, as PNG."""
    from velmor_rt.data.parsers._yolo_txt_core import engine
    from velmor_rt.data.parsers.yolo_txt_parallel import size_source

    folder.mkdir()
    pictures = low_information()
    paths = [str(folder / f"{k}.png") for k in range(len(pictures))]
    for path, (_, img) in zip(paths, pictures, strict=True):
        cv2.imwrite(path, img)
    with size_source(1, facts=engine.image_facts, phash=True) as source:
        source.start(paths)
        for k in range(len(paths)):
            source.take(k)
    return {name: source.facts_of(k).informative for k, (name, _) in enumerate(pictures)}


def table(items, h, m, usable, max_distance):
    """Per distance: recall per transform and precision, and the distances that meet the bounds."""
    groups = np.array([g for _, g, _ in items])
    keep = np.flatnonzero(usable)
    i, j, d, _ = pair_distances(h[keep], m[keep])
    i, j = keep[i], keep[j]
    right = groups[i] == groups[j]
    original = {g: k for k, (_, g, t) in enumerate(items) if t == "original"}
    dist = {}
    for a, b, x in zip(i[right], j[right], d[right], strict=True):
        dist[(a, b)] = x
    copies = {t: [(original[g], k) for k, (_, g, tt) in enumerate(items) if tt == t] for t in planted.TRANSFORMS}
    rows, good = [], []
    for distance in range(max_distance + 1):
        found = d <= distance
        precision = right[found].sum() / max(1, found.sum())
        recall = {
            t: np.mean([dist.get((min(a, b), max(a, b)), 99) <= distance for a, b in pairs])
            for t, pairs in copies.items()
        }
        rows.append((distance, int(found.sum()), precision, recall))
        if precision >= PRECISION and all(recall[t] >= RECALL[t] for t in recall):
            good.append(distance)
    return rows, good


def print_table(name, rows, good):
    print(f"\n{name}: distance, pairs found, precision, recall per transform")
    print("  d  pairs  prec  " + " ".join(f"{t:>10}" for t in planted.TRANSFORMS))
    for distance, found, precision, recall in rows:
        mark = " *" if distance in good else ""
        cells = " ".join(f"{recall[t]:10.3f}" for t in planted.TRANSFORMS)
        print(f"{distance:3d} {found:6d} {precision:5.3f}  {cells}{mark}")
    print(f"  distances meeting every bound (*): {good or 'none'}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--candidates", action="store_true")
    ap.add_argument("--max-distance", type=int, default=16)
    ap.add_argument("--workers", type=int, default=None, help="the walk's decoding threads (default: the checker's)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        items = planted.generate(Path(tmp) / "images", seed=args.seed, scale=args.scale)
        print(f"planted set: {len(items)} images, seed {args.seed}, scale {args.scale}")
        if args.candidates:
            for name, fn in CANDIDATES.items():
                h, m, info = candidate_hashes(items, fn)
                print(
                    f"\n{name}: information of the planted images, min {info.min():.2f}, "
                    f"1st percentile {np.percentile(info, 1):.2f}, median {np.median(info):.2f}"
                )
                print_table(name, *table(items, h, m, np.ones(len(h), bool), args.max_distance))
            print("\ninformation of low-information pictures, by dct32-signs:")
            for name, img in low_information():
                print(f"  {name}: {CANDIDATES['dct32-signs'](img)[2]:.2f}")
        else:
            h, m, informative = native_hashes(items, args.workers)
            print(f"not informative: {int((~informative).sum())} of {len(items)}")
            print("low-information pictures informative:", low_information_flags(Path(tmp) / "low"))
            print_table("engine", *table(items, h, m, informative, args.max_distance))


if __name__ == "__main__":
    main()
