"""duplicate-line: a kept box whose class id and clamped pixel box repeat an
earlier kept line of the same label file, as the walk finds it."""

from ..model import Finding, Place
from .base import Kind, class_label


def detect(ctx, walked):
    positions = ctx.positions(walked.split)
    for fact in walked.lines:
        if fact.earlier is None:
            continue
        message = f"class {class_label(ctx.names, fact.class_id)} with the same box as line {fact.earlier}: "
        message += "remove one of the two lines"
        related = (Place(walked.split, fact.label, fact.earlier),)
        finding = Finding(KIND.name, fact.label, fact.line, message, related, fact.box)
        yield (positions[id(fact.record)], fact.line), finding


KIND = Kind(
    "duplicate-line",
    "the same class and pixel box as an earlier line of the file",
    needs=frozenset({"line"}),
    placed="split",
    detect=detect,
)
