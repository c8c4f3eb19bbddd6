"""The plot, as a PNG: for each split that loaded, one colour, its share of its
instances per class name, and its share of its boxes per width and per height
in pixels."""

import io
from contextlib import contextmanager

import numpy as np

from ..boxes import binned, box_sizes
from ..model import escaped, plural
from .files import write_file

DPI = 100
WIDTH = 13  # inches
BOXES_HEIGHT = 3.2  # inches: the row of the box width and height charts
CLASS_FRAME = 1.0  # inches of the class chart that are not its rows: title, ticks, axis label
BINS = 30  # about as many, each of a round width


def split_box_sizes(data):
    """The split's BoxSizes: handed back by a cluster's workers, or made from its records."""
    return data.boxes if data.boxes is not None else box_sizes(data.records)


def write_plot(path, checked):
    png = io.BytesIO()
    with _plain_text():
        figure(checked).savefig(png, format="png", dpi=DPI)
    write_file(path, png.getvalue())


@contextmanager
def _plain_text():
    """Class names and paths drawn as they are: a `$` in one starts no formula.
    Tick labels are made as the figure draws, so this holds over every draw."""
    from matplotlib import rc_context

    with rc_context({"text.parse_math": False}):
        yield


def figure(checked):
    """The plot as a Figure, laid out and drawn at the PNG's size: the extents of
    its texts and bars are where the PNG shows them. Its height grows with the
    class names, one row each, so that no two labels meet."""
    from matplotlib.figure import Figure
    from matplotlib.patches import Patch

    report = checked.report
    splits = {split: report.splits[split] for split in checked.loaded}
    colour = {split: f"C{k}" for k, split in enumerate(splits)}
    classes = by_count(splits.values())
    class_height = CLASS_FRAME + max(len(classes), 1) * class_row(len(splits))
    with _plain_text():
        fig = Figure(figsize=(WIDTH, BOXES_HEIGHT + class_height), dpi=DPI, layout="constrained")
        boxes, by_class = fig.subfigures(2, 1, height_ratios=(BOXES_HEIGHT, class_height))
        class_chart(by_class.subplots(), classes, splits, colour)
        sizes = {split: split_box_sizes(checked.data[split]) for split in splits}
        for ax, column, what in zip(boxes.subplots(1, 2), (0, 1), ("width", "height"), strict=True):
            box_chart(ax, sizes, column, what, colour)
        if splits:
            # One key for every chart, above them all: it covers none of their bars.
            keys = [Patch(color=colour[s], label=f"{s} ({plural(n.instances, 'instance')})") for s, n in splits.items()]
            boxes.legend(handles=keys, loc="outside upper center", ncols=len(keys), frameon=False)
        fig.suptitle(escaped(str(report.data_yaml)))
        fig.draw_without_rendering()
    return fig


def by_count(summaries):
    """The class names of the splits, most instances in all of them first (a tie by name)."""
    totals = {}
    for summary in summaries:
        for name, n in summary.classes.items():
            totals[name] = totals.get(name, 0) + n
    return sorted(totals, key=lambda name: (-totals[name], name))


def class_row(splits):
    """Inches of one class name's row: its label's line, or its splits' bars."""
    return max(0.2, 0.06 * splits + 0.05)


def class_chart(ax, classes, splits, colour):
    """Horizontal bars, a class name a row, the most instances at the top; each
    split's bar its share of that split's instances, so that a small split's
    bars are as long as a large one's where their classes are alike."""
    rows = np.arange(len(classes))
    bar = 0.8 / max(len(splits), 1)
    for k, (split, summary) in enumerate(splits.items()):
        shares = [summary.classes.get(name, 0) / max(summary.instances, 1) for name in classes]
        ax.barh(rows + (k - (len(splits) - 1) / 2) * bar, shares, bar, color=colour[split], label=split)
    ax.set_yticks(rows, [escaped(name) for name in classes])
    ax.set_ylim(max(len(classes), 1) - 0.5, -0.5)
    ax.tick_params(axis="y", length=0)
    ax.xaxis.set_major_formatter(percent)
    ax.set(title="instances per class", xlabel="share of the split's instances")


def box_chart(ax, sizes, column, what, colour):
    """Each split's boxes per bin of one width or height, as its share of them,
    over bins shared by the splits so that their outlines compare."""
    drawn = [boxes for boxes in sizes.values() if boxes.count]
    low = min((boxes.low[column] for boxes in drawn), default=None)
    edges = bin_edges(low, max((boxes.high[column] for boxes in drawn), default=None))
    for split, boxes in sizes.items():
        if boxes.count:
            share = binned(boxes.counts[column], edges) / boxes.count
            ax.hist(edges[:-1], bins=edges, weights=share, histtype="step", color=colour[split])
    ax.yaxis.set_major_formatter(percent)
    ax.ticklabel_format(axis="x", useOffset=False)
    ax.set(title=f"box {what}", xlabel="pixels", ylabel="share of the split's boxes")


def percent(share, _):
    """A tick's share as a percentage with no trailing zeros: the ticks are round."""
    return f"{100 * share:g}%"


def bin_edges(low, high):
    """About BINS bins of one round width (1, 2 or 5 times a power of ten) that
    cover low to high (None: no values): every edge falls on a round number, as
    the ticks do, and on a whole pixel, as the boxes are counted."""
    from matplotlib.ticker import MaxNLocator

    if low is None:
        return np.array([0.0, 1.0])
    # No bin narrower than a pixel: boxes of one size make a bar amid round
    # ticks, not a blur of decimals.
    pad = max(0.0, BINS - (high - low)) / 2
    return MaxNLocator(nbins=BINS, steps=[1, 2, 5, 10]).tick_values(max(low - pad, 0.0), high + pad)
