"""Write the demo's sample dataset: a tiny YOLO export with each kind of label line,
and one case of every kind of finding `yolo-txt check` reports.

    python examples/make_sample.py [DIR]        (default: examples/sample)

Each image is painted from its own label file, so every object shows where its
label puts it. The pixels are the same on every run and every machine.
"""

import sys
from pathlib import Path

import cv2
import numpy as np

DATA_YAML = """\
# A tiny YOLO export, written by examples/make_sample.py. Its faults are on
# purpose: nc says 4 of the 5 names, nothing is labelled a horse, path
# names the folder of the machine it was exported on, not this one, and test
# is val's directory again.
path: /datasets/sample
train: train/images
val: valid/images
test: valid/images
nc: 4
names: [cat, dog, bird, horse, fox]
"""

# split directory -> image file name -> (width, height), label file text or None;
# a name in SHADED is painted over a shaded backdrop, the others over a plain one.
SAMPLE = {
    "train": {
        "park_01.png": (
            (64, 48),
            # a centre box; a box running off the right edge, clipped there;
            # the first box again, as a polygon
            "0 0.5 0.5 0.25 0.5\n1 0.9375 0.25 0.25 0.25\n0 0.375 0.25 0.625 0.25 0.625 0.75 0.375 0.75\n",
        ),
        "park_02.png": (
            (80, 60),
            # a rotated box given as a polygon; a box wholly outside the image
            "2 0.25 0.25 0.5 0.125 0.625 0.5 0.375 0.625\n0 1.25 0.5 0.125 0.25\n",
        ),
        # a photo whose re-encoded, shifted copy is in val (NEAR_COPIES)
        "park_04.jpg": ((128, 96), "1 0.3 0.4 0.25 0.3\n2 0.7 0.65 0.2 0.3\n"),
        # two frames of one scene, the dog moved a little between them
        "park_05.jpg": ((128, 96), "0 0.25 0.3 0.2 0.25\n1 0.6 0.6 0.3 0.3\n"),
        "park_06.jpg": ((128, 96), "0 0.25 0.3 0.2 0.25\n1 0.61 0.6 0.3 0.3\n"),
    },
    "valid": {
        "street_01.png": (
            (48, 48),
            # a centre box, a blank line, then a triangle
            "1 0.5 0.5 0.5 0.5\n\n0 0.125 0.875 0.375 0.5 0.625 0.875\n",
        ),
        # an image nobody labelled: it has no label file
        "street_02.png": ((40, 30), None),
        # a fox of a pixel, the only one: train has none
        "street_03.jpg": ((96, 64), "4 0.5 0.5 0.01 0.05\n"),
    },
}

SHADED = {"park_04.jpg": 0.0, "park_05.jpg": 2.0, "park_06.jpg": 2.0}  # name -> the backdrop's phase
# Copies saved under other names, never labelled: (split, name) <- (split, name).
COPIES = {("train", "park_03.png"): ("train", "park_02.png"), ("valid", "street_04.png"): ("train", "park_01.png")}
# Near copies, never labelled: (split, name) <- (split, name), moved right by a
# pixel and saved again as a JPEG of quality 60.
NEAR_COPIES = {("valid", "street_06.jpg"): ("train", "park_04.jpg")}
# JPEGs cut short after they are written, half-way through their image data.
CUT = {("valid", "street_03.jpg")}
# Label files whose image was renamed away: split -> name -> text.
ORPHANS = {"valid": {"street_05.txt": "0 0.5 0.5 0.5 0.5\n"}}

BACKGROUND = 200
COLOURS = {0: (0, 140, 255), 1: (255, 120, 0), 2: (60, 180, 60), 4: (40, 40, 220)}  # BGR per class id


def inside_polygon(px, py, xs, ys):
    """Even-odd test of the points (px, py) against the polygon's vertices."""
    inside = np.zeros(px.shape, dtype=bool)
    for i in range(len(xs)):
        x1, y1, x2, y2 = xs[i], ys[i], xs[i - 1], ys[i - 1]
        if y1 == y2:
            continue  # a horizontal edge crosses no horizontal ray
        crosses = (y1 > py) != (y2 > py)
        inside ^= crosses & (px < x1 + (py - y1) * (x2 - x1) / (y2 - y1))
    return inside


def paint(width, height, label_text, phase=None):
    """An image of the given size with each labelled object filled in its class
    colour, over a plain backdrop, or one shaded in waves of the given phase."""
    rows, cols = np.mgrid[0:height, 0:width]
    px, py = (cols + 0.5) / width, (rows + 0.5) / height  # pixel centres, normalised
    if phase is None:
        pixels = np.full((height, width, 3), BACKGROUND, dtype=np.uint8)
    else:
        wave = np.sin(2 * np.pi * px + phase) * np.cos(3 * np.pi * py) * 60 + 255 * py * 0.3
        pixels = np.repeat((BACKGROUND - 40 + wave)[..., None], 3, axis=2).clip(0, 255).astype(np.uint8)
    for line in (label_text or "").splitlines():
        if not line.split():
            continue
        cls, *vals = line.split()
        vals = [float(v) for v in vals]
        if len(vals) == 4:
            cx, cy, bw, bh = vals
            inside = (abs(px - cx) <= bw / 2) & (abs(py - cy) <= bh / 2)
        else:
            inside = inside_polygon(px, py, vals[0::2], vals[1::2])
        pixels[inside] = COLOURS[int(cls)]
    return pixels


def write_sample(root):
    """Lay the sample out under `root`; returns the path of its data.yaml."""
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    (root / "data.yaml").write_bytes(DATA_YAML.encode("utf-8"))
    for split, images in SAMPLE.items():
        (root / split / "images").mkdir(parents=True, exist_ok=True)
        (root / split / "labels").mkdir(parents=True, exist_ok=True)
        for name, ((width, height), label_text) in images.items():
            image_path = root / split / "images" / name
            if not cv2.imwrite(str(image_path), paint(width, height, label_text, SHADED.get(name))):
                raise OSError(f"{image_path}: could not be written")
            if (split, name) in CUT:
                data = image_path.read_bytes()
                scan = data.rindex(b"\xff\xda")  # the start of the scan: the tables before it stay whole
                image_path.write_bytes(data[: scan + (len(data) - scan) // 2])
            if label_text is not None:
                label_path = root / split / "labels" / (Path(name).stem + ".txt")
                label_path.write_bytes(label_text.encode("utf-8"))
    for (split, name), (from_split, from_name) in COPIES.items():
        (root / split / "images" / name).write_bytes((root / from_split / "images" / from_name).read_bytes())
    for (split, name), (from_split, from_name) in NEAR_COPIES.items():
        pixels = cv2.imread(str(root / from_split / "images" / from_name), cv2.IMREAD_COLOR)
        moved = np.concatenate([pixels[:, :1], pixels[:, :-1]], axis=1)
        if not cv2.imwrite(str(root / split / "images" / name), moved, [cv2.IMWRITE_JPEG_QUALITY, 60]):
            raise OSError(f"{root / split / 'images' / name}: could not be written")
    for split, labels in ORPHANS.items():
        for name, text in labels.items():
            (root / split / "labels" / name).write_bytes(text.encode("utf-8"))
    return root / "data.yaml"


if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent / "sample"
    print(write_sample(target))
