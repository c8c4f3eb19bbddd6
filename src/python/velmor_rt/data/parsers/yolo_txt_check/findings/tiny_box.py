"""tiny-box: a kept box narrower or lower than --min-box pixels after clamping,
as the walk measured it."""

from ..model import Finding
from .base import Kind, exactly, figure, line_runs, said_before


def detect(ctx, walked):
    positions = ctx.positions(walked.split)
    min_box = ctx.options.min_box

    def side(value):
        # A side under the minimum reads as under it; one that is not, as not.
        return figure(value, lambda shown: (shown < min_box) == (value < min_box))

    @said_before
    def said(width, height):
        return (
            f"box of {side(width)}x{side(height)} pixels, under {exactly(min_box)}: "
            "too small to learn from; fix or remove the line"
        )

    for fact, lines in line_runs(walked.lines.of("tiny")):
        finding = Finding(KIND.name, fact.label, fact.line, said(fact.width, fact.height), box=fact.box)
        yield (positions[id(fact.record)], fact.line), finding, lines


KIND = Kind(
    "tiny-box",
    "a kept box narrower or lower than --min-box pixels",
    needs=frozenset({"line:tiny"}),
    placed="split",
    detect=detect,
    per_image=True,
)
