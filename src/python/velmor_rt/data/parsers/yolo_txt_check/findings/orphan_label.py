"""orphan-label: a label file with no image of its stem in the split. The walk
listed every image (a record or a problem at its path) and says its stem."""

import os

from ..model import CheckFailed, Finding
from .base import Kind

AFTER_IMAGES = float("inf")  # its findings' place in the split's order: after every image's, by name


def _is_label_name(name):
    """A .txt that may hold boxes: not the class names several export tools write
    beside the labels (classes.txt), nor a copy's AppleDouble metadata (._name.txt)."""
    return name.endswith(".txt") and name != "classes.txt" and not name.startswith("._")


def _stem(entry):
    return entry.name[:-4]


def detect(ctx, walked):
    if not walked.loaded:
        return
    layout = walked.layout
    stems = walked.listed_stems()
    try:
        with os.scandir(layout.labels_dir) as entries:
            labels = (e for e in entries if _is_label_name(e.name))
            orphans = [e.name for e in stems.missing(labels, _stem) if e.is_file()]
    except (FileNotFoundError, NotADirectoryError, ValueError):
        return  # no labels directory: no label file at all
    except OSError as exc:
        raise CheckFailed(f"list {layout.labels_dir} for label files of no image", exc) from exc
    for n, name in enumerate(sorted(orphans)):
        message = (
            f"no image named {name[:-4]}.* in the split: its boxes are never read; restore the image or remove the file"
        )
        yield (AFTER_IMAGES, n), Finding(KIND.name, os.path.join(layout.labels_dir, name), None, message)


KIND = Kind(
    "orphan-label",
    "a label file with no image of its stem in the split",
    needs=frozenset({"split"}),
    placed="split",
    detect=detect,
)
