"""What the plot and the page's heat maps draw of a split's kept boxes: their
widths and heights in pixels counted per whole pixel, with the smallest and
largest of each; for the page, each (width, height) pair counted, and the
boxes' centres per cell of a fixed grid over the image. Made from the records
wherever a split or a range of it is walked; the counts of a split's ranges add
up to the split's own, so that its plot and maps are the same."""

from typing import NamedTuple

import numpy as np


class BoxSizes(NamedTuple):
    counts: tuple  # per side (width, height): boxes per whole pixel, [k] those of k up to k + 1 pixels
    low: tuple  # per side, the smallest in pixels, as float32 gives it
    high: tuple  # per side, the largest
    count: int  # the boxes


NONE = BoxSizes((np.zeros(0, np.int64),) * 2, (np.inf, np.inf), (-np.inf, -np.inf), 0)


def _boxes(records):
    """Every kept box of `records`, as float32 (x1, y1, x2, y2) rows."""
    boxes = np.array([inst.box for rec in records or () for inst in rec.instances], dtype=np.float32)
    return boxes.reshape(-1, 4)


def _sides(boxes):
    return boxes[:, 2:] - boxes[:, :2]


def box_sizes(records):
    """The BoxSizes of every kept box of `records`."""
    sides = _sides(_boxes(records))
    if not len(sides):
        return NONE
    counts = tuple(np.bincount(np.floor(sides[:, k]).astype(np.int64)) for k in (0, 1))
    low, high = sides.min(axis=0), sides.max(axis=0)
    return BoxSizes(counts, (float(low[0]), float(low[1])), (float(high[0]), float(high[1])), len(sides))


def added(a, b):
    """The BoxSizes of the boxes of both."""
    counts = []
    for x, y in zip(a.counts, b.counts, strict=True):
        sum_ = np.zeros(max(len(x), len(y)), np.int64)
        sum_[: len(x)] += x
        sum_[: len(y)] += y
        counts.append(sum_)
    low = tuple(map(min, a.low, b.low))
    high = tuple(map(max, a.high, b.high))
    return BoxSizes(tuple(counts), low, high, a.count + b.count)


def binned(counts, edges):
    """The boxes per bin between whole-pixel `edges`, the last bin closed as a
    histogram's is: its right edge's pixel holds only boxes of exactly that size."""
    cumulative = np.concatenate([[0], np.cumsum(counts)])
    at = np.minimum(np.rint(edges).astype(np.int64), len(counts))
    upto = cumulative[at]
    upto[-1] = cumulative[min(at[-1] + 1, len(counts))]
    return np.diff(upto)


CELLS = 24  # cells along each axis of the page's maps of the boxes' centres


class BoxMap(NamedTuple):
    """What the page's heat maps draw of a split's kept boxes."""

    pairs: np.ndarray  # each (width, height) in whole pixels seen, as width << 32 | height, ascending
    counts: np.ndarray  # the boxes of each pair
    high: float  # the longest side of any box, in pixels, as float32 gives it
    # CELLS x CELLS: the boxes whose centre falls in each cell, [row][column], the first row at the image's bottom
    centres: np.ndarray


NO_MAP = BoxMap(np.zeros(0, np.int64), np.zeros(0, np.int64), -np.inf, np.zeros((CELLS, CELLS), np.int64))


def box_map(records):
    """The BoxMap of every kept box of `records`."""
    boxes = _boxes(records)
    if not len(boxes):
        return NO_MAP
    sides = _sides(boxes)
    pixels = np.floor(sides).astype(np.int64)
    pairs, counts = np.unique(pixels[:, 0] << 32 | pixels[:, 1], return_counts=True)
    size = np.array([(rec.width, rec.height) for rec in records for _ in rec.instances], dtype=np.float64)
    wide = boxes.astype(np.float64)
    cx = (wide[:, 0] + wide[:, 2]) / 2 / size[:, 0]
    cy = (wide[:, 1] + wide[:, 3]) / 2 / size[:, 1]
    # Flipped so that the map, drawn with its first row at the bottom, has the image's top at its top.
    centres, _, _ = np.histogram2d(1 - cy, cx, bins=CELLS, range=[[0, 1], [0, 1]])
    return BoxMap(pairs, counts.astype(np.int64), float(sides.max()), centres.astype(np.int64))


def added_maps(a, b):
    """The BoxMap of the boxes of both."""
    pairs, at = np.unique(np.concatenate([a.pairs, b.pairs]), return_inverse=True)
    counts = np.bincount(at, weights=np.concatenate([a.counts, b.counts]), minlength=len(pairs)).astype(np.int64)
    return BoxMap(pairs, counts, max(a.high, b.high), a.centres + b.centres)


def binned_pairs(box_map, edges):
    """The boxes per cell of (height, width) between `edges` in pixels, whole
    pixels but for the last, which is closed: a box of whole pixels k goes in the
    cell whose edges hold k."""
    width, height = box_map.pairs >> 32, box_map.pairs & 0xFFFFFFFF
    last = len(edges) - 2
    column = np.clip(np.searchsorted(edges, width, side="right") - 1, 0, last)
    row = np.clip(np.searchsorted(edges, height, side="right") - 1, 0, last)
    out = np.zeros((last + 1, last + 1), np.int64)
    np.add.at(out, (row, column), box_map.counts)
    return out
