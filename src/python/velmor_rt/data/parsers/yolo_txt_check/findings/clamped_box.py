"""clamped-box: a box that ran past the image, before clamping, by more than the
slack's share of a side; the walk says which side, by how many pixels and share."""

from ..model import Finding
from .base import Kind, said_before

# Past the image by more than this share of its side before clamping: a clamped-box.
SLACK = 0.01


def detect(ctx, walked):
    positions = ctx.positions(walked.split)

    @said_before
    def said(past, share, side, width, height, kept):
        kept = "clamped to it" if kept else "clamped to nothing and dropped"
        return (
            f"box runs {past:.3g} pixels ({share:.0%} of the {side}) past the "
            f"{width}x{height} image, {kept}: check the line's coordinates"
        )

    for fact in walked.lines.of("past"):
        rec = fact.record
        message = said(fact.past, fact.share, fact.past_side, rec.width, rec.height, fact.kept)
        yield (positions[id(rec)], fact.line), Finding(KIND.name, fact.label, fact.line, message, box=fact.box)


KIND = Kind(
    "clamped-box",
    "a box past the image by more than 1% of its side, clamped",
    needs=frozenset({"line:past"}),
    placed="split",
    detect=detect,
    per_image=True,
)
