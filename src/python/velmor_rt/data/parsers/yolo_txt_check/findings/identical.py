"""Identical image files: copies within one split (duplicate-image) and across
the splits checked (cross-split-duplicate), from one grouping of every split's
images by size and fingerprint, confirmed byte by byte."""

from operator import itemgetter

from ..model import Finding, Place
from .base import Kind


def detect_in_split(ctx, walked):
    split = walked.split
    in_split = [[(path, k) for s, path, k in group if s == split] for group in ctx.identical_groups]
    found = []
    for (first, position), *others in (members for members in in_split if len(members) > 1):
        copies = f"{len(others)} other image{'s' if len(others) > 1 else ''}"
        message = f"{copies} of this split with identical bytes: keep one"
        related = tuple(Place(split, p) for p, _ in others)
        found.append(((position, 0), Finding(DUPLICATE_IMAGE.name, first, None, message, related)))
    # The groups are in order of their first member in any split: this split's may come in another.
    found.sort(key=itemgetter(0))
    yield from found


def detect_across(ctx):
    for group in ctx.identical_groups:
        if len({split for split, _, _ in group}) < 2:
            continue
        (split, first, _), others = group[0], group[1:]
        other_splits = ", ".join(dict.fromkeys(s for s, _, _ in others if s != split))
        message = (
            f"this image of {split} is also in {other_splits}: it inflates every score measured on it; "
            "keep it in one split"
        )
        # The first member's own split: its place says no more than its path.
        yield Finding(CROSS_SPLIT.name, first, None, message, tuple(Place(s, p) for s, p, _ in others), split=split)


def members_in(finding, split):
    """The split's images in the group."""
    return [finding.split, *(p.split for p in finding.related)].count(split)


DUPLICATE_IMAGE = Kind(
    "duplicate-image",
    "image files of one split with identical bytes",
    needs=frozenset({"image"}),
    placed="split",
    detect=detect_in_split,
    copies=True,
)
CROSS_SPLIT = Kind(
    "cross-split-duplicate",
    "identical image files in two or more splits",
    needs=frozenset({"image"}),
    placed="top",
    detect=detect_across,
    counts_in=members_in,
    copies=True,
)
