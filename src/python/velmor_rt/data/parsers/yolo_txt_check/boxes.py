"""What the plot draws of a split's kept boxes: their widths and heights in
pixels counted per whole pixel, with the smallest and largest of each. Made from
the records wherever a split or a range of it is walked; the counts of a
split's ranges add up to the split's own, so that its plot is the same."""

from typing import NamedTuple

import numpy as np


class BoxSizes(NamedTuple):
    counts: tuple  # per side (width, height): boxes per whole pixel, [k] those of k up to k + 1 pixels
    low: tuple  # per side, the smallest in pixels, as float32 gives it
    high: tuple  # per side, the largest
    count: int  # the boxes


NONE = BoxSizes((np.zeros(0, np.int64),) * 2, (np.inf, np.inf), (-np.inf, -np.inf), 0)


def box_sizes(records):
    """The BoxSizes of every kept box of `records`."""
    boxes = np.array([inst.box for rec in records or () for inst in rec.instances], dtype=np.float32)
    boxes = boxes.reshape(-1, 4)
    sides = boxes[:, 2:] - boxes[:, :2]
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
