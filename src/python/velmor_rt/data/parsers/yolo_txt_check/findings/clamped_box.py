"""clamped-box: a box that ran past the image, before clamping, by more than the
slack's share of a side; the walk says which side, by how many pixels and share."""

from ..model import Finding
from .base import Kind

# Past the image by more than this share of its side before clamping: a clamped-box.
SLACK = 0.01


def detect(ctx, walked):
    positions = ctx.positions(walked.split)
    for fact in walked.lines:
        if fact.past_side is None:
            continue
        rec = fact.record
        kept = "clamped to it" if fact.kept else "clamped to nothing and dropped"
        message = (
            f"box runs {fact.past:.3g} pixels ({fact.share:.0%} of the {fact.past_side}) past the "
            f"{rec.width}x{rec.height} image, {kept}: check the line's coordinates"
        )
        yield (positions[id(rec)], fact.line), Finding(KIND.name, fact.label, fact.line, message, box=fact.box)


KIND = Kind(
    "clamped-box",
    "a box past the image by more than 1% of its side, clamped",
    needs=frozenset({"line"}),
    placed="split",
    detect=detect,
)
