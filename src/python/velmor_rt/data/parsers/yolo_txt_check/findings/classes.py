"""The classes data.yaml names against the boxes of the splits checked that
loaded: a class no kept box uses (unused-class), and one with boxes elsewhere but
none in train (class-missing-from-train)."""

from ..model import Finding
from .base import Kind, class_label


def class_ids(names):
    """The class ids names defines: list positions, or a map's integer keys."""
    if isinstance(names, list):
        return list(range(len(names)))
    if isinstance(names, dict):
        return sorted(k for k in names if isinstance(k, int) and not isinstance(k, bool))
    return []


def loaded_boxes(ctx):
    """ctx.first_boxes of the splits that loaded: one ended by its own problem was
    never read, so it tells nothing of which classes it has."""
    return {split: boxes for split, boxes in ctx.first_boxes.items() if ctx.walks[split].loaded}


def detect_unused(ctx):
    first = loaded_boxes(ctx)
    if not first:
        return
    used = {cid for boxes in first.values() for cid in boxes}
    checked = ", ".join(first)
    for cid in class_ids(ctx.names):
        if cid not in used:
            message = f"class {class_label(ctx.names, cid)} has no box in {checked}: label some, or drop the name"
            yield Finding(UNUSED.name, str(ctx.yaml_path), None, message)


def detect_missing_from_train(ctx):
    first = loaded_boxes(ctx)
    if "train" not in first:
        return
    elsewhere = {}
    for split, boxes in first.items():
        if split != "train":
            for cid, at in boxes.items():
                elsewhere.setdefault(cid, []).append(at)
    for cid in sorted(set(elsewhere) - set(first["train"])):
        splits = ", ".join(dict.fromkeys(p.split for p in elsewhere[cid]))
        message = f"class {class_label(ctx.names, cid)} has boxes in {splits} but none in train: "
        message += "the model never learns it"
        yield Finding(MISSING_FROM_TRAIN.name, str(ctx.yaml_path), None, message, tuple(elsewhere[cid]))


def has_boxes_in(finding, split):
    return int(any(p.split == split for p in finding.related))


UNUSED = Kind(
    "unused-class",
    "a class data.yaml names that no kept box uses",
    needs=frozenset({"line:first", "data.yaml"}),
    placed="top",
    detect=detect_unused,
)
MISSING_FROM_TRAIN = Kind(
    "class-missing-from-train",
    "a class with boxes in another split but none in train",
    needs=frozenset({"line:first"}),
    placed="top",
    detect=detect_missing_from_train,
    counts_in=has_boxes_in,
)
