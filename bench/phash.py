"""The perceptual hash's cost per 640x640 image against that image's decode.

The images are the photo export's (bench/generate.py, 640x640 JPEGs). Each
round decodes every image (cv2.imread(path, IMREAD_COLOR)) and hashes it right
after (engine.image_hash, what a pool runs on the decoded array), decode and
hash alternating image by image, each timed in the thread's CPU time, which
other work on the machine inflates less than wall time. It prints the medians
per image over the rounds and the median of the per-round ratios hash / decode.
Before timing, each image's hash is checked against the one a pool's facts hold.

    python bench/phash.py [--images 200] [--rounds 15]
"""

import argparse
import statistics
import tempfile
import time
from pathlib import Path

import cv2
import generate

from velmor_rt.data.parsers._yolo_txt_core import engine


def pool_hashes(paths):
    with engine.DecodePool(1, facts=engine.image_facts, phash=True) as pool:
        pool.start(paths)
        for i in range(len(paths)):
            pool.take(i)
    return [pool.facts_of(i)[3:] for i in range(len(paths))]


def one_round(paths):
    """Seconds of decode and of hash, summed over the images."""
    decode = hash_ = 0
    clock = time.thread_time_ns
    for path in paths:
        t0 = clock()
        img = cv2.imread(path, cv2.IMREAD_COLOR)
        t1 = clock()
        engine.image_hash(img)
        t2 = clock()
        decode += t1 - t0
        hash_ += t2 - t1
    return decode * 1e-9, hash_ * 1e-9


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--images", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=15)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        ds = generate.generate("export", Path(tmp) / "export", args.images)
        paths = [str(ds.root / "train" / "images" / im.file) for im in ds.images]
        if pool_hashes(paths) != [engine.image_hash(cv2.imread(p, cv2.IMREAD_COLOR)) for p in paths]:
            raise SystemExit("image_hash differs from the pool's hash")
        one_round(paths)  # warm the page cache and the decoder
        rounds = [one_round(paths) for _ in range(args.rounds)]
    n = len(paths)
    decode = statistics.median(d for d, _ in rounds) / n
    hashed = statistics.median(h for _, h in rounds) / n
    print(f"{n} images of 640x640, {args.rounds} rounds; per image, median:")
    print(f"  decode {decode * 1e6:8.1f} us")
    print(f"  hash   {hashed * 1e6:8.1f} us")
    print(f"hash / decode, median of rounds: {statistics.median(h / d for d, h in rounds):.2%}")


if __name__ == "__main__":
    main()
