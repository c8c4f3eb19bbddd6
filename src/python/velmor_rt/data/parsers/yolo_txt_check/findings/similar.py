"""Near twins that are not identical files: within one split (similar-image) and
across the splits checked (cross-split-similar), from one grouping of every
split's images by their perceptual hashes (near.py)."""

from operator import itemgetter

from ..model import Finding, Place
from .base import Kind
from .identical import members_in

# Related places of a group listed; the message gives the total.
LISTED = 50
# The default bits within which two hashes are near twins.
SIMILAR_DISTANCE = 8


def detect_in_split(ctx, walked):
    found = []
    for first, *others in ctx.near_twins.within[walked.split]:
        message = f"{_twins(others)} of this image in this split: keep one"
        key = (first.position, 0)
        found.append((key, Finding(SIMILAR_IMAGE.name, first.path, None, message, _related(others))))
    found.sort(key=itemgetter(0))
    yield from found


def detect_across(ctx):
    for first, *others in ctx.near_twins.across:
        other_splits = ", ".join(dict.fromkeys(m.split for m in others if m.split != first.split))
        effect = (
            "it inflates every score measured on it"
            if len(others) == 1
            else "they inflate every score measured on them"
        )
        message = (
            f"this image of {first.split} has {_twins(others)} in {other_splits}: {effect}; keep them in one split"
        )
        yield Finding(CROSS_SPLIT_SIMILAR.name, first.path, None, message, _related(others), split=first.split)


def _twins(others):
    """`a near twin` or `N near twins`, with how many only a mirror brought near,
    and how many are listed when not all."""
    n, mirrored = len(others), sum(m.mirrored for m in others)
    notes = []
    if mirrored:
        notes.append("mirrored" if n == 1 else f"{mirrored} of them mirrored")
    if n > LISTED:
        notes.append(f"the first {LISTED} listed")
    text = "a near twin" if n == 1 else f"{n} near twins"
    return text + (f" ({'; '.join(notes)})" if notes else "")


def _related(others):
    return tuple(Place(m.split, m.path, None, m.distance, m.mirrored, m.via) for m in others[:LISTED])


NEEDS = frozenset({"image:phash"})
SIMILAR_IMAGE = Kind(
    "similar-image",
    "images of one split whose perceptual hashes are near, not identical files",
    needs=NEEDS,
    placed="split",
    detect=detect_in_split,
    copies=True,
)
CROSS_SPLIT_SIMILAR = Kind(
    "cross-split-similar",
    "near twins, not identical files, in two or more splits",
    needs=NEEDS,
    placed="top",
    detect=detect_across,
    counts_in=members_in,
    copies=True,
)
