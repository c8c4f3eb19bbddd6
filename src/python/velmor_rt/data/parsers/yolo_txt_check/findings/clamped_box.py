"""clamped-box: a box that ran past the image, before clamping, by more than the
slack's share of a side; the walk says which side, by how many pixels and share."""

from ..model import Finding
from .base import Kind, figure, line_runs, said_before

# Past the image by more than this share of its side before clamping: a clamped-box.
SLACK = 0.01


def detect(ctx, walked):
    positions = ctx.positions(walked.split)
    slack = ctx.options.clamp_slack

    @said_before
    def said(past, share, side, width, height, kept):
        # Both figures read as more than the slack of the side, as the walk found them.
        limit = slack * float(width if side == "width" else height)
        pixels = figure(past, lambda shown: shown > limit)
        percent = figure(share, lambda shown: shown > slack, percent=True)
        kept = "clamped to it" if kept else "clamped to nothing and dropped"
        return (
            f"box runs {pixels} pixels ({percent} of the {side}) past the "
            f"{width}x{height} image, {kept}: check the line's coordinates"
        )

    for fact, lines in line_runs(walked.lines.of("past")):
        rec = fact.record
        message = said(fact.past, fact.share, fact.past_side, rec.width, rec.height, fact.kept)
        finding = Finding(KIND.name, fact.label, fact.line, message, box=fact.box)
        yield (positions[id(rec)], fact.line), finding, lines


KIND = Kind(
    "clamped-box",
    "a box past the image by more than 1% of its side, clamped",
    needs=frozenset({"line:past"}),
    placed="split",
    detect=detect,
    per_image=True,
)
