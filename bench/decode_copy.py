"""What one copy of a decoded image costs, by the alignment of the buffer decoded into.

A two-argument cv2.imread decodes into a buffer of OpenCV's own, aligned to 64
bytes, and copies it into the array it returns. This times that copy (np.copyto
into a warm buffer) right after a dst-form decode into a warm buffer at each
offset from a 64-byte boundary, over the photo profile's images.

    python bench/decode_copy.py [--images 100] [--rounds 3]
"""

import argparse
import statistics
import tempfile
import time
from pathlib import Path

import cv2
import generate
import numpy as np
from run import CV_ALIGN, aligned_empty

OFFSETS = (0, 16, 32, 48)


def buffer_at(shape, offset):
    """A warm buffer of `shape` whose data starts `offset` bytes past an alignment boundary."""
    buf = aligned_empty(shape, offset)
    buf.fill(1)
    return buf


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--images", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="yolo-bench-") as tmp:
        ds = generate.generate("photo", Path(tmp) / "photo", args.images)
        paths = [str(ds.root / "train" / "images" / im.file) for im in ds.images]
        shape = cv2.imread(paths[0], cv2.IMREAD_COLOR).shape
        out = buffer_at(shape, 0)
        print(f"{len(paths)} JPEGs {shape[1]}x{shape[0]}, {args.rounds} rounds; median µs per copy")
        for offset in OFFSETS:
            into, copies = buffer_at(shape, offset), []
            for _ in range(args.rounds):
                for path in paths:
                    cv2.imread(path, into, cv2.IMREAD_COLOR)
                    t0 = time.perf_counter()
                    np.copyto(out, into)
                    copies.append(time.perf_counter() - t0)
            print(f"decoded at offset {offset:2} from {CV_ALIGN} bytes: copy {statistics.median(copies) * 1e6:6.1f}")


if __name__ == "__main__":
    main()
