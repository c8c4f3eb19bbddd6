"""The plot: instances per class name, and the box widths and heights in pixels,
one colour per split, as a PNG."""

import io

import numpy as np

from .files import write_file


def box_sizes(records):
    """Pixel (width, height) of every kept box, one row each."""
    boxes = np.array([inst.box for rec in records or () for inst in rec.instances], dtype=np.float32)
    boxes = boxes.reshape(-1, 4)
    return boxes[:, 2:] - boxes[:, :2]


def write_plot(path, checked):
    from matplotlib.figure import Figure
    from matplotlib.ticker import MaxNLocator

    report = checked.report
    sizes = {split: box_sizes(d.records) for split, d in checked.data.items()}
    splits = report.splits
    classes = sorted({name for s in splits.values() for name in s.classes})
    fig = Figure(figsize=(13, 4), layout="constrained")
    by_class, widths, heights = fig.subplots(1, 3)
    bar = 0.8 / max(len(splits), 1)
    colour = {split: f"C{k}" for k, split in enumerate(splits)}
    for k, (split, summary) in enumerate(splits.items()):
        counts = [summary.classes.get(name, 0) for name in classes]
        by_class.bar(np.arange(len(classes)) + k * bar, counts, bar, label=split, color=colour[split])
    by_class.set_xticks(np.arange(len(classes)) + bar * (len(splits) - 1) / 2, classes, rotation=45, ha="right")
    by_class.set(title="instances per class", ylabel="instances")
    by_class.margins(y=0.15)  # headroom for the legend
    by_class.set_ylim(0, max(1, by_class.get_ylim()[1]))
    for ax, column, what in ((widths, 0, "width"), (heights, 1, "height")):
        # One set of bins for every split, so that their outlines compare.
        edges = np.histogram_bin_edges(np.concatenate([wh[:, column] for wh in sizes.values()]), bins=30)
        for split, wh in sizes.items():
            if len(wh):
                ax.hist(wh[:, column], bins=edges, histtype="step", label=split, color=colour[split])
        ax.set(title=f"box {what}", xlabel="pixels", ylabel="boxes")
    for ax in (by_class, widths, heights):
        ax.yaxis.set_major_locator(MaxNLocator(integer=True))
        if ax.get_legend_handles_labels()[0]:
            ax.legend()
    fig.suptitle(report.data_yaml)
    png = io.BytesIO()
    fig.savefig(png, format="png", dpi=100)
    write_file(path, png.getvalue())
