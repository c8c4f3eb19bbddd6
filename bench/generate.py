"""Deterministic YOLO datasets for the benchmark.

Every profile writes `<root>/data.yaml`, `<root>/train/images` and
`<root>/train/labels`, and returns the ground truth it wrote: per image its file
name, size and label lines (class id, coordinate texts, and whether the line was
made to be a polygon or to have no area). The runner derives its expectations
from that truth, so a wrong parse cannot go unnoticed.

Each image is drawn from its own generator seeded by (profile seed, index), so a
smaller dataset is a prefix of a larger one and two runs write the same files.

    python bench/generate.py photo /tmp/ds-photo [--images N]
"""

import argparse
import os
import sys
from dataclasses import dataclass, field
from pathlib import Path

import cv2
import numpy as np
import yaml


@dataclass
class Line:
    cls: int
    fields: tuple[str, ...]  # the coordinate texts exactly as written
    polygon: bool
    degenerate: bool  # made to clamp to a box without area


@dataclass
class Image:
    file: str
    width: int
    height: int
    lines: list[Line] | None  # None: no label file at all


@dataclass
class Dataset:
    profile: str
    root: Path
    yaml_path: Path
    names: list | dict
    categories: dict[str, int]  # the label space's mapping; other names map to None
    images: list[Image] = field(default_factory=list)  # in file-name order

    @property
    def line_count(self):
        return sum(len(im.lines) for im in self.images if im.lines is not None)


def _num(x):
    return f"{x:.6f}"


def _box_fields(cx, cy, bw, bh):
    return tuple(_num(v) for v in (cx, cy, bw, bh))


def _polygon_fields(rng, n, spread):
    cx, cy = rng.uniform(0.1, 0.9, 2)
    ang = np.sort(rng.uniform(0, 2 * np.pi, n))
    rad = rng.uniform(0.3, 1.0, n) * spread
    xs = np.clip(cx + rad * np.cos(ang), 0.0, 1.0)
    ys = np.clip(cy + rad * np.sin(ang), 0.0, 1.0)
    return tuple(_num(v) for xy in zip(xs, ys, strict=True) for v in xy)


def _degenerate_line(rng, cls):
    """One of the ways a line clamps to a box without area."""
    kind = int(rng.integers(0, 4))
    if kind == 0:  # zero width
        fields = _box_fields(0.5, 0.5, 0.0, 0.2)
    elif kind == 1:  # wholly right of the image
        fields = _box_fields(1.5, 0.5, 0.2, 0.2)
    elif kind == 2:  # negative height
        fields = _box_fields(0.4, 0.6, 0.2, -0.1)
    else:  # a polygon standing on one x
        x = _num(rng.uniform(0.1, 0.9))
        fields = tuple(v for y in (0.2, 0.5, 0.8) for v in (x, _num(y)))
        return Line(cls, fields, polygon=True, degenerate=True)
    return Line(cls, fields, polygon=False, degenerate=True)


def _write_labels(path, lines):
    text = "".join(f"{ln.cls} {' '.join(ln.fields)}\n" for ln in lines)
    path.write_bytes(text.encode("ascii"))


# ---------------------------------------------------------------- photo

_PHOTO_NAMES = ["person", "bicycle", "car", "bus", "truck", "dog", "cat", "bird"]


def _photo_lines(rng):
    lines = []
    for _ in range(int(rng.integers(6, 11))):
        cls = int(rng.integers(0, len(_PHOTO_NAMES)))
        r = rng.random()
        if r < 0.25:
            n = int(rng.integers(4, 9))
            lines.append(Line(cls, _polygon_fields(rng, n, 0.15), True, False))
        elif r < 0.40:  # reaches past an edge and is clamped, keeping its area
            bw, bh = rng.uniform(0.1, 0.4, 2)
            cx = rng.choice([rng.uniform(0.0, 0.05), rng.uniform(0.95, 1.0)])
            cy = rng.uniform(0.1, 0.9)
            lines.append(Line(cls, _box_fields(cx, cy, bw, bh), False, False))
        else:
            bw, bh = rng.uniform(0.04, 0.4, 2)
            cx, cy = rng.uniform(bw / 2, 1 - bw / 2), rng.uniform(bh / 2, 1 - bh / 2)
            lines.append(Line(cls, _box_fields(cx, cy, bw, bh), False, False))
    return lines


def _photo_pixels(rng, lines, pw, ph):
    """A smooth gradient with soft texture, the labelled objects drawn in, and sensor noise."""
    a, b = rng.uniform(-1, 1, 2).astype(np.float32)
    t = a * np.linspace(0, 1, pw, dtype=np.float32)[None, :] + b * np.linspace(0, 1, ph, dtype=np.float32)[:, None]
    t -= t.min()
    t /= max(float(t.max()), 1e-6)
    c0, c1 = (rng.uniform(0, 255, 3).astype(np.float32) for _ in range(2))
    texture = cv2.resize(rng.normal(0, 25, (12, 16, 3)).astype(np.float32), (pw, ph), interpolation=cv2.INTER_CUBIC)
    im = np.clip(c0 + (c1 - c0) * t[..., None] + texture, 0, 255).astype(np.uint8)
    for ln in lines:
        colour = tuple(int(c) for c in rng.integers(0, 256, 3))
        v = np.array(ln.fields, dtype=np.float64)
        if ln.polygon:
            pts = (v.reshape(-1, 2) * (pw, ph)).astype(np.int32)
            cv2.fillPoly(im, [pts], colour)
        else:
            cx, cy, bw, bh = v * (pw, ph, pw, ph)
            cv2.ellipse(im, (int(cx), int(cy)), (max(int(bw / 2), 1), max(int(bh / 2), 1)), 0.0, 0, 360, colour, -1)
    im = cv2.GaussianBlur(im, (0, 0), 1.2)
    noise = rng.standard_normal(im.shape, dtype=np.float32)
    noise *= rng.uniform(4.0, 10.0)
    return cv2.add(im, noise, dtype=cv2.CV_8U)


def _photo(rng, i, pw=640, ph=480):
    stem = f"IMG_{i:05d}_jpg.rf.{rng.integers(0, 2**32):08x}"
    lines = _photo_lines(rng)
    data = cv2.imencode(".jpg", _photo_pixels(rng, lines, pw, ph), [cv2.IMWRITE_JPEG_QUALITY, 92])[1]
    # a few background images come without a label file
    return stem + ".jpg", data, pw, ph, (None if rng.random() < 0.03 else lines)


def _export(rng, i):
    """The photo profile at the 640x640 of a typical training export."""
    return _photo(rng, i, 640, 640)


# ---------------------------------------------------------------- dense

_DENSE_CLASSES = 24
_DENSE_UNMAPPED = {22, 23}  # the label space knows no category for these


def _dense_lines(rng):
    lines = []
    for _ in range(int(rng.integers(230, 271))):
        cls = int(rng.integers(0, _DENSE_CLASSES))
        r = rng.random()
        if r < 0.01:
            lines.append(_degenerate_line(rng, cls))
        elif r < 0.21:
            n = int(rng.integers(3, 17))
            lines.append(Line(cls, _polygon_fields(rng, n, 0.2), True, False))
        else:
            cx, cy = rng.uniform(0, 1, 2)
            bw, bh = rng.uniform(0.02, 0.5, 2)
            lines.append(Line(cls, _box_fields(cx, cy, bw, bh), False, False))
    return lines


def _tile(rng, i, size, lines):
    pixels = rng.integers(0, 256, (size, size, 3), dtype=np.uint8)
    data = cv2.imencode(".png", pixels)[1]
    return f"tile_{i:05d}.png", data, size, size, lines


def _dense(rng, i):
    return _tile(rng, i, 32, _dense_lines(rng))


# ---------------------------------------------------------------- many

_MANY_NAMES = ["a", "b", "c", "d"]


def _two_boxes(rng, i, centres, sides):
    """A small image with two boxes, their centres and sides drawn from the ranges given."""
    lines = []
    for _ in range(2):
        cx, cy = rng.uniform(*centres, 2)
        bw, bh = rng.uniform(*sides, 2)
        lines.append(Line(int(rng.integers(0, 4)), _box_fields(cx, cy, bw, bh), False, False))
    return _tile(rng, i, 16, lines)


def _many(rng, i):
    return _two_boxes(rng, i, (0, 1), (0.05, 0.6))


def _clean(rng, i):
    """Two boxes well inside the image and wide enough: no finding."""
    return _two_boxes(rng, i, (0.35, 0.65), (0.2, 0.5))


# ---------------------------------------------------------------- driver

PROFILES = {
    # name: (seed, default image count, per-image maker)
    "photo": (101, 300, _photo),
    "dense": (202, 300, _dense),
    "many": (303, 4000, _many),
    "export": (404, 2000, _export),
    "clean": (505, 4000, _clean),
}


def _names_and_categories(profile):
    if profile in ("photo", "export"):
        return list(_PHOTO_NAMES), {n: k for k, n in enumerate(_PHOTO_NAMES)}
    if profile == "dense":
        names = {k: f"class_{k:02d}" for k in range(_DENSE_CLASSES)}
        cats = {n: 100 + k for k, n in names.items() if k not in _DENSE_UNMAPPED}
        return names, cats
    return list(_MANY_NAMES), {n: k + 1 for k, n in enumerate(_MANY_NAMES)}


def generate(profile, root, images=None):
    """Write the profile's dataset under `root` (which must be empty or absent)."""
    seed, default, make = PROFILES[profile]
    root = Path(root)
    img_dir, lbl_dir = root / "train" / "images", root / "train" / "labels"
    img_dir.mkdir(parents=True)
    lbl_dir.mkdir(parents=True)
    names, categories = _names_and_categories(profile)
    yaml_path = root / "data.yaml"
    yaml_path.write_text(yaml.safe_dump({"train": "train/images", "names": names}), encoding="utf-8")
    ds = Dataset(profile, root, yaml_path, names, categories)
    for i in range(default if images is None else images):
        file, data, w, h, lines = make(np.random.default_rng([seed, i]), i)
        (img_dir / file).write_bytes(data.tobytes())
        if lines is not None:
            _write_labels(lbl_dir / (Path(file).stem + ".txt"), lines)
        ds.images.append(Image(file, w, h, lines))
    ds.images.sort(key=lambda im: im.file)
    return ds


def describe(ds):
    """One line of sizes, for checking a profile by eye."""
    img_dir = ds.root / "train" / "images"
    sizes = [os.path.getsize(img_dir / im.file) for im in ds.images]
    labelled = [im for im in ds.images if im.lines is not None]
    lines = [ln for im in labelled for ln in im.lines]
    return (
        f"{ds.profile}: {len(ds.images)} images {ds.images[0].width}x{ds.images[0].height}, "
        f"{min(sizes) / 1024:.0f}-{max(sizes) / 1024:.0f} KB (mean {np.mean(sizes) / 1024:.1f}), "
        f"{len(labelled)} label files, {len(lines)} lines "
        f"({sum(ln.polygon for ln in lines)} polygons, "
        f"{sum(ln.degenerate for ln in lines)} degenerate, "
        f"{sum(ds.names[ln.cls] not in ds.categories for ln in lines)} unmapped)"
    )


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("profile", choices=sorted(PROFILES))
    ap.add_argument("root", help="directory to create (must not exist yet, or be empty)")
    ap.add_argument("--images", type=int, help="number of images (default: the profile's)")
    args = ap.parse_args(argv)
    print(describe(generate(args.profile, args.root, args.images)))


if __name__ == "__main__":
    sys.exit(main())
