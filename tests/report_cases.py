"""A small export with one case of every problem and finding the page shows, and its check."""

import os
from pathlib import Path

import cv2
import numpy as np
from conftest import make_dataset, write_image

# The kept boxes of each image, in pixels, as the labels below give them.
BOXES = {
    "a.png": [(25, 20, 75, 60), (25, 20, 75, 60)],
    "b.png": [(99.6, 25, 100.4, 75)],
    "c.png": [(70, 30, 100, 70)],
    "e.png": [(0, 0, 30, 30)],
    "v.png": [(20, 20, 60, 60)],
}
# What each finding says beyond its kind: as long as the checker's own messages.
SAID = "what the checker says of it, and what to do about it"
# The gallery's entries, in walk order: (kind, the images it shows).
GALLERY = [
    ("duplicate-line", ["a.png"]),
    ("tiny-box", ["b.png"]),
    ("clamped-box", ["c.png"]),
    ("problem", ["d.png"]),
    ("problem", ["e.png"]),
    ("duplicate-image", ["f.png", "g.png"]),
    ("cross-split-duplicate", ["f.png", "g.png", "w.png"]),
    ("truncated-image", ["h.jpg"]),
    ("problem", ["v.png"]),
]


def make_export(root):
    """The export on disk; returns its data.yaml."""
    root = Path(root)
    files = {
        "train/images/a.png": (100, 80),
        "train/labels/a.txt": "0 0.5 0.5 0.5 0.5\n0 0.5 0.5 0.5 0.5\n",
        "train/images/b.png": (200, 100),
        "train/labels/b.txt": "1 0.5 0.5 0.004 0.5\n",
        "train/images/c.png": (100, 100),
        "train/labels/c.txt": "0 0.9 0.5 0.4 0.4\n",
        "train/images/d.png": b"not an image",
        "train/labels/d.txt": "0 0.5 0.5 0.2 0.2\n",
        "train/images/e.png": (60, 60),
        "train/labels/e.txt": "0 0.5 0.5\n1 0.25 0.25 0.5 0.5\n",
        "train/images/f.png": (50, 40),
        "train/labels/orphan.txt": "0 0.5 0.5 0.5 0.5\n",
        "val/images/v.png": (80, 80),
        "val/labels/v.txt": "1 0.5 0.5 0.5 0.5\n9 0.5 0.5 0.5 0.5\n",
    }
    data_yaml = {"train": "train/images", "val": "val/images", "names": ["cat", "dog", "bus"]}
    yaml_path = make_dataset(root, files, data_yaml)
    for copy in ("train/images/g.png", "val/images/w.png"):
        (root / copy).write_bytes((root / "train/images/f.png").read_bytes())
    # A JPEG without its end-of-image marker, which still decodes.
    write_image(root / "h.jpg", 64, 48)
    (root / "train/images/h.jpg").write_bytes((root / "h.jpg").read_bytes()[:-2])
    (root / "h.jpg").unlink()
    return yaml_path


def checked(yaml_path):
    """The check of the export, with the findings its faults give in place of its own."""
    from velmor_rt.data.parsers.yolo_txt_check.model import Finding, Findings, Place

    result = check(yaml_path, ["train", "val"])
    root = os.path.dirname(yaml_path)
    images, labels = os.path.join(root, "train", "images"), os.path.join(root, "train", "labels")
    records = result.data["train"].records
    box_of = {os.path.basename(r.image_path): [tuple(i.box.tolist()) for i in r.instances] for r in records}

    def finding(kind, path, line=None, related=(), box=None):
        return Finding(kind, path, line, f"{kind} here: {SAID}", tuple(related), box)

    report = result.report
    report.splits["train"].findings = Findings(
        [
            finding(
                "duplicate-line",
                os.path.join(labels, "a.txt"),
                2,
                [Place("train", os.path.join(labels, "a.txt"), 1)],
                box_of["a.png"][1],
            ),
            finding("tiny-box", os.path.join(labels, "b.txt"), 1, box=box_of["b.png"][0]),
            finding("clamped-box", os.path.join(labels, "c.txt"), 1, box=box_of["c.png"][0]),
            finding(
                "duplicate-image",
                os.path.join(images, "f.png"),
                related=[Place("train", os.path.join(images, "g.png"))],
            ),
            finding("truncated-image", os.path.join(images, "h.jpg")),
            finding("orphan-label", os.path.join(labels, "orphan.txt")),
        ]
    )
    report.splits["val"].findings = Findings()
    copies = [Place("train", os.path.join(images, "g.png")), Place("val", os.path.join(root, "val", "images", "w.png"))]
    first = os.path.join(images, "f.png")
    across = Finding("cross-split-duplicate", first, None, f"also in val: {SAID}", tuple(copies), split="train")
    report.findings = Findings([finding("unused-class", yaml_path), across])
    return result


def check(yaml_path, splits):
    """The checker's whole result, every kind selected, decoded on one thread."""
    from velmor_rt.data.parsers.yolo_txt_check.check import Options, run_check
    from velmor_rt.data.parsers.yolo_txt_check.findings import REGISTRY

    return run_check(yaml_path, splits, Options(workers=1, select=frozenset(REGISTRY)))


def render(yaml_path, **kwargs):
    return page(checked(yaml_path), **kwargs)


def page(result, **kwargs):
    """The page of a checked result, every kind selected."""
    from velmor_rt.data.parsers.yolo_txt_check.findings import REGISTRY
    from velmor_rt.data.parsers.yolo_txt_check.output.page import render

    return render(result, frozenset(REGISTRY), **kwargs)


def decoded_thumbnails(page):
    """Every JPEG the page embeds, decoded."""
    import base64
    import re

    return [
        cv2.imdecode(np.frombuffer(base64.b64decode(data), np.uint8), cv2.IMREAD_COLOR)
        for data in re.findall(r'href="data:image/jpeg;base64,([A-Za-z0-9+/=]+)"', page)
    ]
