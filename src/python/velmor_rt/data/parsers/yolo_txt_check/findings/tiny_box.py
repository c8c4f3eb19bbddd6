"""tiny-box: a kept box narrower or lower than --min-box pixels after clamping,
as the walk measured it."""

from ..model import Finding
from .base import Kind


def detect(ctx, walked):
    positions = ctx.positions(walked.split)
    min_box = ctx.options.min_box
    for fact in walked.lines:
        if fact.tiny:
            message = (
                f"box of {fact.width:.3g}x{fact.height:.3g} pixels, under {min_box:g}: "
                "too small to learn from; fix or remove the line"
            )
            finding = Finding(KIND.name, fact.label, fact.line, message, box=fact.box)
            yield (positions[id(fact.record)], fact.line), finding


KIND = Kind(
    "tiny-box",
    "a kept box narrower or lower than --min-box pixels",
    needs=frozenset({"line"}),
    placed="split",
    detect=detect,
)
