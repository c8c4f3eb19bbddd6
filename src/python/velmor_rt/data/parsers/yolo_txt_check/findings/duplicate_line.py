"""duplicate-line: a kept box whose class id and clamped pixel box repeat an
earlier kept line of the same label file, as the walk finds it."""

from ..model import Finding, Place
from .base import Kind, class_label, line_runs, said_before


def detect(ctx, walked):
    positions = ctx.positions(walked.split)

    @said_before
    def said(label, class_id, earlier):
        message = f"class {class_label(ctx.names, class_id)} with the same box as line {earlier}: "
        return message + "remove one of the two lines", (Place(walked.split, label, earlier),)

    for fact, lines in line_runs(walked.lines.of("repeat")):
        message, related = said(fact.label, fact.class_id, fact.earlier)
        finding = Finding(KIND.name, fact.label, fact.line, message, related, fact.box)
        yield (positions[id(fact.record)], fact.line), finding, lines


KIND = Kind(
    "duplicate-line",
    "the same class and pixel box as an earlier line of the file",
    needs=frozenset({"line:repeat"}),
    placed="split",
    detect=detect,
    per_image=True,
)
