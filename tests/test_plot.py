"""The plot (`--plot`) stays readable at 1, 7 and 80 classes of long names: read
through the extents matplotlib reports for what it drew, on a real check's
result, and in the PNG the console script writes."""

import re
from typing import NamedTuple

import cv2
import matplotlib
import numpy as np
import pytest
from test_cli import png_size, run

from velmor_rt.data.parsers.yolo_txt_check.boxes import added, binned, box_sizes
from velmor_rt.data.parsers.yolo_txt_check.check import Options, run_check
from velmor_rt.data.parsers.yolo_txt_check.output import plot

matplotlib.use("Agg")

PHRASE = "traffic light on a pole beside the pedestrian crossing at the end of the road"
SQUARE = {"train": (640, 480), "val": (320, 320), "test": (800, 600)}

# Class names, the splits that load (each with the multiple of the class counts
# it holds: val and test are far smaller than train) and the splits that do not.
CASES = {
    "1 class": (1, {"train": 20}, ["val"]),
    "7 classes": (7, {"train": 20, "val": 1}, ["test"]),
    "80 classes": (80, {"train": 20, "val": 1, "test": 2}, []),
}


def class_names(n):
    """Distinct names of 16 to 60 characters; among 7, one a formula would break."""
    names = [(f"{i:02d} " + PHRASE)[: 60 - (i * 17) % 45].rstrip() for i in range(n)]
    if n == 7:
        names[3] = "price $_$ tag"
    return names


def per_class(i):
    return 1 + (i * 7) % 11


@pytest.fixture(params=CASES.values(), ids=CASES.keys())
def export(request, dataset):
    """(data.yaml, class names, the splits that load, with their instances)."""
    n, loaded, missing = request.param
    names = class_names(n)
    files, spec = {}, {"names": names}
    for split, scale in loaded.items():
        files[f"{split}/images/a.png"] = SQUARE[split]
        files[f"{split}/labels/a.txt"] = "".join(
            f"{i} 0.5 0.5 0.{1 + i % 8} 0.{1 + (i * 3) % 8}\n" * (scale * per_class(i)) for i in range(n)
        )
        spec[split] = f"{split}/images"
    spec.update(dict.fromkeys(missing, "nowhere"))
    instances = {split: scale * sum(per_class(i) for i in range(n)) for split, scale in loaded.items()}
    return dataset(files, spec), names, instances


def axes_titled(fig, title):
    (ax,) = [ax for ax in fig.findobj(matplotlib.axes.Axes) if ax.get_title() == title]
    return ax


def drawn_tick_labels(axis):
    """The tick labels the axis drew: those of its ticks inside its view."""
    low, high = sorted(axis.get_view_interval())
    slack = (high - low) * 1e-9
    return [
        tick.label1
        for tick in axis.get_major_ticks()
        if low - slack <= tick.get_loc() <= high + slack and tick.label1.get_visible() and tick.label1.get_text()
    ]


def drawn_texts(fig):
    texts = [t for t in fig.findobj(matplotlib.text.Text) if t.get_text() and t.get_visible()]
    ticks = {t for ax in fig.findobj(matplotlib.axes.Axes) for t in ax.get_xticklabels() + ax.get_yticklabels()}
    drawn = {t for ax in fig.findobj(matplotlib.axes.Axes) for a in (ax.xaxis, ax.yaxis) for t in drawn_tick_labels(a)}
    return [t for t in texts if t not in ticks or t in drawn]


def test_every_class_name_is_a_label_no_two_texts_meet_and_the_key_covers_no_chart(export):
    yaml_path, names, instances = export
    fig = plot.figure(run_check(yaml_path, None, Options(select=frozenset())))
    whole = fig.bbox

    by_class = axes_titled(fig, "instances per class")
    labels = [t.get_text() for t in drawn_tick_labels(by_class.yaxis)]
    assert sorted(labels) == sorted(names)
    # The most instances at the top.
    assert [per_class(names.index(name)) for name in labels] == sorted(map(per_class, range(len(names))), reverse=True)

    texts = drawn_texts(fig)
    boxes = [t.get_window_extent() for t in texts]
    for k, box in enumerate(boxes):
        assert whole.x0 <= box.x0 and box.x1 <= whole.x1 and whole.y0 <= box.y0 and box.y1 <= whole.y1, texts[k]
        for j in range(k):
            assert not box.overlaps(boxes[j]), (texts[k].get_text(), texts[j].get_text())

    # One key, of the splits that loaded only, outside every chart.
    (key,) = fig.findobj(matplotlib.legend.Legend)
    shown = [f"{split} ({n} instance{'s' * (n != 1)})" for split, n in instances.items()]
    assert [t.get_text() for t in key.get_texts()] == shown
    charts = fig.findobj(matplotlib.axes.Axes)
    assert len(charts) == 3
    for ax in charts:
        assert not key.get_window_extent().overlaps(ax.get_window_extent())

    # A bar per class name and split that loaded, each thick enough to see; the
    # small splits' bars as long as train's, being each its split's share.
    assert [c.get_label() for c in by_class.containers] == list(instances)
    width = by_class.get_window_extent().width
    for bars in by_class.containers:
        extents = [bar.get_window_extent() for bar in bars]
        assert len(extents) == len(names)
        assert min(e.height for e in extents) >= 3
        assert max(e.width for e in extents) >= 0.5 * width

    # The box charts: an outline per split that loaded, on round ticks.
    for title in ("box width", "box height"):
        ax = axes_titled(fig, title)
        assert len(ax.patches) == len(instances)
        assert all(re.fullmatch(r"\d+", t.get_text()) for t in drawn_tick_labels(ax.xaxis))
        assert all(re.fullmatch(r"\d+(\.\d)?%", t.get_text()) for t in drawn_tick_labels(ax.yaxis))


SPLIT_COLOURS = [(0x1F, 0x77, 0xB4), (0xFF, 0x7F, 0x0E), (0x2C, 0xA0, 0x2C)]  # C0, C1, C2


def test_console_script_draws_a_colour_per_split_that_loaded_and_a_row_per_class(export, tmp_path):
    yaml_path, names, instances = export
    out_png = tmp_path / "plot.png"
    code, _, err = run("check", yaml_path, "--plot", out_png)
    assert (code, err) == (0 if len(instances) == len(SQUARE) else 1, "")
    width, height = png_size(out_png.read_bytes())
    assert width == 1300 and height >= 300 + 20 * len(names)
    pixels = cv2.imread(str(out_png), cv2.IMREAD_COLOR)[:, :, ::-1].reshape(-1, 3)
    for k, colour in enumerate(SPLIT_COLOURS):
        painted = np.count_nonzero((pixels == colour).all(axis=1))
        assert (painted > 100 * len(names)) if k < len(instances) else painted == 0, (k, painted)


class Box(NamedTuple):
    box: np.ndarray


class Rec(NamedTuple):
    instances: list


@pytest.mark.parametrize("seed", range(6))
def test_box_sizes_per_whole_pixel_bin_as_a_histogram_of_the_boxes_does(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 300))
    x0 = rng.uniform(0, 500, n).astype(np.float32)
    # Whole and fractional sizes, a few of them alike, the largest whole: one
    # may fall on the last edge, which a histogram's last bin holds.
    w = np.where(rng.random(n) < 0.5, rng.integers(0, 400, n), rng.uniform(0, 400, n)).astype(np.float32)
    w[rng.integers(0, n)] = np.float32(float(rng.choice([40, 100, 400, 1000])))
    boxes = np.stack([x0, x0, x0 + w, x0 + w[::-1]], axis=1).astype(np.float32)
    records = [Rec([Box(b) for b in boxes[k : k + 7]]) for k in range(0, n, 7)]
    whole = box_sizes(records)
    # Counted in ranges and added up, the same as counted at once.
    parts = [box_sizes(records[k : k + 3]) for k in range(0, len(records), 3)]
    summed = parts[0]
    for part in parts[1:]:
        summed = added(summed, part)
    sides = boxes[:, 2:] - boxes[:, :2]
    for column in (0, 1):
        edges = plot.bin_edges(whole.low[column], whole.high[column])
        expected, _ = np.histogram(sides[:, column], bins=edges)
        assert binned(whole.counts[column], edges).tolist() == expected.tolist()
        assert binned(summed.counts[column], edges).tolist() == expected.tolist()
        assert (summed.low[column], summed.high[column]) == (whole.low[column], whole.high[column])
    assert summed.count == whole.count == n
