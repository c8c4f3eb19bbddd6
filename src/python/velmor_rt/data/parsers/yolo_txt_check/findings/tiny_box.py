"""tiny-box: a kept box narrower or lower than --min-box pixels after clamping,
as the walk measured it."""

from ..model import Finding
from .base import Kind, said_before


def detect(ctx, walked):
    positions = ctx.positions(walked.split)
    min_box = ctx.options.min_box

    @said_before
    def said(width, height):
        return (
            f"box of {width:.3g}x{height:.3g} pixels, under {min_box:g}: "
            "too small to learn from; fix or remove the line"
        )

    for fact in walked.lines.of("tiny"):
        finding = Finding(KIND.name, fact.label, fact.line, said(fact.width, fact.height), box=fact.box)
        yield (positions[id(fact.record)], fact.line), finding


KIND = Kind(
    "tiny-box",
    "a kept box narrower or lower than --min-box pixels",
    needs=frozenset({"line:tiny"}),
    placed="split",
    detect=detect,
    per_image=True,
)
