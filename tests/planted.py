"""A planted set of near twins, for measuring a perceptual hash: structured
pictures (smooth backgrounds, shapes and text drawn with OpenCV), each planted
scene with one copy per transform, and unrelated pictures among which are
scenes redrawn with other objects (near, but different pictures).

generate(folder, seed, scale) writes them as JPEG files and returns a list of
(path, group, transform): one group per planted scene, its original under
"original", each copy under its transform's name; every unrelated picture a
group of its own, "unrelated" or "other-objects". Deterministic from the seed.
"""

from pathlib import Path

import cv2
import numpy as np

TRANSFORMS = ("jpeg50", "half", "shift", "light", "flip", "resize", "next-frame")
PAIRS = 200  # planted scenes, so copies per transform, at scale 1
UNRELATED = 2000  # at scale 1, a quarter of them other-objects redraws of a planted scene
FONTS = (cv2.FONT_HERSHEY_SIMPLEX, cv2.FONT_HERSHEY_DUPLEX, cv2.FONT_HERSHEY_COMPLEX, cv2.FONT_HERSHEY_TRIPLEX)


def _colour(rng):
    return tuple(int(c) for c in rng.integers(0, 256, 3))


def _background(rng, w, h):
    """A linear gradient between two colours at a random angle, with a soft blob."""
    a, b = rng.integers(0, 256, (2, 3)).astype(np.float32)
    angle = rng.uniform(0, 2 * np.pi)
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float32)
    t = (xs / w - 0.5) * np.cos(angle) + (ys / h - 0.5) * np.sin(angle) + 0.5
    img = a + np.clip(t, 0, 1)[..., None] * (b - a)
    cx, cy, r = rng.uniform(0, w), rng.uniform(0, h), rng.uniform(0.2, 0.6) * max(w, h)
    blob = np.exp(-((xs - cx) ** 2 + (ys - cy) ** 2) / (2 * r * r))[..., None]
    img = img * (1 - 0.5 * blob) + 0.5 * blob * rng.integers(0, 256, 3).astype(np.float32)
    return img.astype(np.uint8)


def _shape(rng, w, h):
    """One object to draw: (kind, parameters), its place and size relative to the image."""
    kind = rng.choice(("rect", "circle", "ellipse", "poly", "line", "text"))
    return {
        "kind": str(kind),
        "x": rng.uniform(0.05, 0.95),
        "y": rng.uniform(0.05, 0.95),
        "size": rng.uniform(0.08, 0.35),
        "aspect": rng.uniform(0.4, 2.5),
        "angle": rng.uniform(0, 180),
        "colour": _colour(rng),
        "points": rng.uniform(-1, 1, (int(rng.integers(3, 7)), 2)),
        "text": "".join(rng.choice(list("ABCDEFGHKLMNPRSTUVXYZ0123456789"), int(rng.integers(3, 8)))),
        "font": FONTS[int(rng.integers(len(FONTS)))],
        "filled": bool(rng.random() < 0.75),
    }


def _draw(img, s, dx=0.0):
    h, w = img.shape[:2]
    scale = min(w, h)
    cx, cy = int((s["x"] + dx) * w), int(s["y"] * h)
    r = max(2, int(s["size"] * scale / 2))
    thick = -1 if s["filled"] else max(1, r // 8)
    c = s["colour"]
    if s["kind"] == "rect":
        box = ((cx, cy), (2 * r * s["aspect"] ** 0.5, 2 * r / s["aspect"] ** 0.5), s["angle"])
        cv2.drawContours(img, [cv2.boxPoints(box).astype(np.int32)], 0, c, thick, cv2.LINE_AA)
    elif s["kind"] == "circle":
        cv2.circle(img, (cx, cy), r, c, thick, cv2.LINE_AA)
    elif s["kind"] == "ellipse":
        axes = (max(1, int(r * s["aspect"] ** 0.5)), max(1, int(r / s["aspect"] ** 0.5)))
        cv2.ellipse(img, (cx, cy), axes, s["angle"], 0, 360, c, thick, cv2.LINE_AA)
    elif s["kind"] == "poly":
        pts = (np.array([cx, cy]) + s["points"] * r).astype(np.int32)
        if s["filled"]:
            cv2.fillPoly(img, [pts], c, cv2.LINE_AA)
        else:
            cv2.polylines(img, [pts], True, c, thick, cv2.LINE_AA)
    elif s["kind"] == "line":
        d = s["points"][0] * r * 2
        cv2.line(img, (int(cx - d[0]), int(cy - d[1])), (int(cx + d[0]), int(cy + d[1])), c, max(2, r // 5))
    else:
        size = r / 12
        cv2.putText(img, s["text"], (cx - r, cy), s["font"], size, c, max(1, int(size * 2)), cv2.LINE_AA)


def _scene(rng):
    w, h = int(rng.integers(160, 641)), int(rng.integers(160, 641))
    return {
        "w": w,
        "h": h,
        "background": _background(rng, w, h),
        "objects": [_shape(rng, w, h) for _ in range(int(rng.integers(3, 9)))],
        "mover": _shape(rng, w, h) | {"size": rng.uniform(0.1, 0.25), "filled": True},
        "step": rng.uniform(0.02, 0.04) * rng.choice((-1, 1)),
    }


def _render(scene, frame=0):
    img = scene["background"].copy()
    for s in scene["objects"]:
        _draw(img, s)
    _draw(img, scene["mover"], frame * scene["step"])
    return img


def _light(img, rng):
    """Brightness and contrast each changed by 15%, up or down."""
    contrast, brightness = 1 + 0.15 * rng.choice((-1, 1)), 1 + 0.15 * rng.choice((-1, 1))
    mean = img.mean()
    return np.clip((img.astype(np.float32) - mean) * contrast + mean * brightness, 0, 255).astype(np.uint8)


def _shift(img):
    h, w = img.shape[:2]
    m = np.float32([[1, 0, round(0.02 * w)], [0, 1, 0]])
    return cv2.warpAffine(img, m, (w, h), borderMode=cv2.BORDER_REPLICATE)


def _resize(img, rng):
    h, w = img.shape[:2]
    s = rng.uniform(0.5, 1.6)
    aspect = rng.uniform(0.9, 1.1)
    return cv2.resize(img, (max(16, int(w * s * aspect)), max(16, int(h * s))), interpolation=cv2.INTER_AREA)


def _half(img):
    h, w = img.shape[:2]
    small = cv2.resize(img, (w // 2, h // 2), interpolation=cv2.INTER_AREA)
    return cv2.resize(small, (w, h), interpolation=cv2.INTER_LINEAR)


def _copies(scene, rng):
    """The scene's original and its copy by each transform, with each one's JPEG quality."""
    img = _render(scene)
    return [
        ("original", img, 95),
        ("jpeg50", img, 50),
        ("half", _half(img), 95),
        ("shift", _shift(img), 95),
        ("light", _light(img, rng), 95),
        ("flip", cv2.flip(img, 1), 95),
        ("resize", _resize(img, rng), 95),
        ("next-frame", _render(scene, 1), 95),
    ]


def _other_objects(scene, rng):
    """The scene's background with half its objects kept and the others redrawn elsewhere."""
    kept = scene["objects"][: len(scene["objects"]) // 2]
    fresh = [_shape(rng, scene["w"], scene["h"]) for _ in range(len(scene["objects"]) - len(kept) + 1)]
    return scene | {"objects": kept + fresh, "mover": _shape(rng, scene["w"], scene["h"])}


def generate(folder, seed=0, scale=1.0):
    """Writes the planted set into `folder` (created); returns [(path, group, transform)]."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)
    pairs, unrelated = max(1, round(PAIRS * scale)), max(1, round(UNRELATED * scale))
    out = []

    def write(img, group, transform, quality):
        path = folder / f"{len(out):05d}_{transform}.jpg"
        cv2.imwrite(str(path), img, [cv2.IMWRITE_JPEG_QUALITY, quality])
        out.append((str(path), group, transform))

    scenes = [_scene(rng) for _ in range(pairs)]
    for group, scene in enumerate(scenes):
        for transform, img, quality in _copies(scene, rng):
            write(img, group, transform, quality)
    redraws = unrelated // 4
    for k in range(unrelated):
        scene = _other_objects(scenes[k % pairs], rng) if k < redraws else _scene(rng)
        write(_render(scene), pairs + k, "other-objects" if k < redraws else "unrelated", 95)
    return out
