"""parse_yolo end to end: the image walk, label lines, warnings and errors."""

import gc
import inspect
import os
import pathlib
import random
import signal
import subprocess
import sys
import time
import types
import warnings
import weakref
from collections import Counter
from pathlib import Path

import cv2
import numpy as np
import pytest
from conftest import RecordingLabelSpace, make_dataset
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

NAMES = ["cat", "dog", "bird", "fish"]
CATS = {"cat": 10, "dog": 11, "bird": 12, "fish": 13}
FIELDS_MESSAGE = "expected 'cls cx cy w h' or 'cls x1 y1 ... xn yn' (odd field count), got {} fields"
UNREADABLE = ": cannot read image. YOLO labels are normalised, so the image is required to recover pixel coordinates."


def f32(*values):
    return np.array(values, dtype=np.float32).tobytes()


def png(width, height):
    """Bytes of a decodable image, for file names whose suffix OpenCV would not write."""
    ok, data = cv2.imencode(".png", np.zeros((height, width, 3), np.uint8))
    assert ok
    return data.tobytes()


def build(root, files, names=NAMES):
    """A train split under `root` from {path under train/: content}; returns (yaml, images, labels)."""
    yaml_path = make_dataset(
        root, {f"train/{k}": v for k, v in files.items()}, {"train": "train/images", "names": names}
    )
    split = Path(root).resolve() / "train"
    for sub in ("images", "labels"):
        (split / sub).mkdir(parents=True, exist_ok=True)
    return yaml_path, split / "images", split / "labels"


def parse(m, yaml_path, ls=None):
    """parse_yolo with every warning recorded."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        records = m.parse_yolo(yaml_path, ls or RecordingLabelSpace(CATS), "ignored")
    return records, caught


def parse_failing(m, yaml_path, expected, ls=None):
    """parse_yolo that must raise `expected`; returns the exception and the warnings issued."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(expected) as excinfo:
            m.parse_yolo(yaml_path, ls or RecordingLabelSpace(CATS), "ignored")
    return excinfo.value, caught


def host_error(action):
    """The exception the host itself raises for `action`."""
    try:
        action()
    except Exception as exc:
        return exc
    raise AssertionError("no error")


class Recorder:
    """Stands in for a module attribute: records each call, then defers to `target`."""

    def __init__(self, target=None):
        self.target = target
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.target(*args, **kwargs) if self.target else None


class StrictLabelSpace(RecordingLabelSpace):
    """Records how category_id was called, positionally and by keyword."""

    def category_id(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.mapping.get(args[0])


# --- line shapes and record fields ------------------------------------------------


def test_line_shapes_give_clipped_float32_pixel_boxes(m, tmp_path):
    yaml_path, _, _ = build(
        tmp_path,
        {
            "images/a.png": (100, 80),
            "labels/a.txt": "0 0.5 0.5 0.5 0.5\n"
            "1 0.25 0.5 0.5 1\n"
            "2 0.1 0.25 0.5 0.25 0.3 0.75\n"
            "3 -0.1 0.5 0.5 -0.25 1.2 0.5 0.5 1.25\n",
            "images/b.png": (640, 480),
            # Scaled before halving: scaling the normalised corner would put x1 just below 16.
            "labels/b.txt": "0 0.1 0.2 0.15 0.3\n",
        },
    )
    records, _ = parse(m, yaml_path)
    boxes = [[(i.category_id, i.box.tobytes()) for i in r.instances] for r in records]
    assert boxes == [
        [
            (10, f32(25, 20, 75, 60)),
            (11, f32(0, 0, 50, 80)),
            (12, f32(10, 20, 50, 60)),
            (13, f32(0, 0, 100, 80)),
        ],
        [(10, f32(16, 24, 112, 168))],
    ]
    for inst in records[0].instances + records[1].instances:
        assert type(inst.box) is np.ndarray and inst.box.dtype == np.float32 and inst.box.shape == (4,)


def test_record_fields(m, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "real.png").write_bytes(png(30, 20))
    yaml_path, images, labels = build(
        tmp_path,
        {
            "images/a.b.jpg": (64, 48),
            "labels/a.b.txt": "2 0.5 0.5 0.5 0.5\n0 0.5 0.5 0.25 0.25\n1 0.5 0.5 1 1\n",
        },
    )
    (images / "link.png").symlink_to(elsewhere / "real.png")
    zero = 0
    sentinel = object()
    records, caught = parse(m, yaml_path, RecordingLabelSpace({"cat": zero, "dog": sentinel, "bird": 12}))
    assert [(r.image_path, r.width, r.height, r.image_id) for r in records] == [
        (os.path.abspath(str(images / "a.b.jpg")), 64, 48, "a.b"),
        (os.path.abspath(str(images / "link.png")), 30, 20, "link"),
    ]
    assert type(records[0].image_path) is str
    assert type(records[0].width) is int and type(records[0].height) is int
    # Line order, and the label space's answers kept as they are (0 is a category, not "none").
    ids = [i.category_id for i in records[0].instances]
    assert ids[0] == 12 and ids[1] is zero and ids[2] is sentinel
    assert records[1].instances == []
    assert caught == []


def test_walk_is_in_code_point_order_of_names(m, monkeypatch, tmp_path):
    yaml_path, images, _ = build(tmp_path, {})
    names = [
        "img2.jpg",
        "a.jpg",
        "\U0001f600.jpg",
        "B.jpg",
        "\uff5e.jpg",
        "img10.jpg",
        "_.jpg",
        "\u00e9.jpg",
    ]
    for name in names:
        (images / name).write_bytes(b"")
    try:  # a name that is not UTF-8 arrives as a lone surrogate, which sorts by its code point
        os.close(os.open(os.fsencode(images) + b"/\xff.jpg", os.O_CREAT | os.O_WRONLY))
    except OSError:
        pytest.skip("file system refuses non-UTF-8 names")
    sizes = Recorder(lambda path: (10, 10))
    monkeypatch.setattr(m, "_image_size", sizes)
    records, _ = parse(m, yaml_path)
    order = ["B", "_", "a", "img10", "img2", "\u00e9", "\udcff", "\uff5e", "\U0001f600"]
    assert [r.image_id for r in records] == order
    assert sizes.calls == [((str(images / f"{stem}.jpg"),), {}) for stem in order]
    assert all(type(args[0]) is str for args, _ in sizes.calls)


@pytest.mark.parametrize(
    "exts, kept",
    [
        (None, [".", "a.tar", "c", "d", "photo"]),
        ((".png",), [".", "a.tar", "c"]),
        ([".tiff", ".txt"], ["d", "notes"]),
    ],
    ids=["module-constant", "rebound-tuple", "rebound-list"],
)
def test_suffix_filter(m, monkeypatch, tmp_path, exts, kept):
    # Every file decodes, so anything wrongly kept shows up as an extra record.
    names = [
        "photo.JPG",
        "c.Png",
        "a.tar.png",
        "..png",
        "d.TIFF",
        ".png",
        "notes.txt",
        "png",
        "x.png.bak",
    ]
    yaml_path, _, _ = build(tmp_path, {f"images/{n}": png(4, 3) for n in names})
    if exts is not None:
        monkeypatch.setattr(m, "IMAGE_EXTS", exts)
    records, _ = parse(m, yaml_path)
    assert [r.image_id for r in records] == kept


def test_suffixes_are_lower_cased_as_str_lower_does_in_any_locale(m, tmp_path):
    # In a Turkish locale the C library lower-cases "I" to a dotless i, or not at all.
    locales = tmp_path / "locales"
    locales.mkdir()
    made = subprocess.run(
        ["localedef", "-i", "tr_TR", "-f", "UTF-8", str(locales / "tr_TR.UTF-8")], capture_output=True
    )
    if made.returncode != 0:
        pytest.skip(f"no Turkish locale could be made: {made.stderr.decode(errors='replace').strip()}")
    yaml_path, _, _ = build(tmp_path, {f"images/{n}": png(4, 3) for n in ["a.TIF", "b.TIFF", "c.JPG", "d.WEBP"]})
    code = f"""
import locale
locale.setlocale(locale.LC_ALL, "tr_TR.UTF-8")
import {m.__name__} as m
from velmor_rt.data.labelspace import LabelSpace
print([r.image_id for r in m.parse_yolo({yaml_path!r}, LabelSpace({{}}), "")])
"""
    env = os.environ | {"LOCPATH": str(locales)}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env).stdout
    assert out.strip() == str(["a", "b", "c", "d"])


def test_subdirectory_named_like_an_image_fails_to_decode(m, tmp_path):
    yaml_path, images, _ = build(tmp_path, {"images/a.png": (8, 8)})
    (images / "x.jpg").mkdir()
    err, caught = parse_failing(m, yaml_path, ValueError)
    assert str(err) == f"{images / 'x.jpg'}{UNREADABLE}"
    assert caught == []


def test_images_without_labels(m, tmp_path):
    yaml_path, _, labels = build(
        tmp_path,
        {
            "images/a.png": (20, 10),
            "labels/a.txt": "0 0.5 0.5 0.5 0.5\n",
            "images/b.png": (7, 5),
            "images/c.png": (9, 6),
        },
    )
    (labels / "c.txt").symlink_to(labels / "gone.txt")  # a dangling link is no label
    ls = RecordingLabelSpace(CATS)
    records, caught = parse(m, yaml_path, ls)
    assert [(r.image_id, r.width, r.height, len(r.instances)) for r in records] == [
        ("a", 20, 10, 1),
        ("b", 7, 5, 0),
        ("c", 9, 6, 0),
    ]
    assert len(ls.calls) == 1
    assert caught == []


def test_unreadable_image_fails_even_without_a_label(m, tmp_path):
    yaml_path, images, _ = build(tmp_path, {"images/a.png": (8, 8), "images/b.jpg": b"not an image"})
    err, _ = parse_failing(m, yaml_path, ValueError)
    assert str(err) == f"{images / 'b.jpg'}{UNREADABLE}"


def test_images_sharing_a_stem_share_its_label(m, tmp_path):
    yaml_path, _, labels = build(
        tmp_path,
        {
            "images/a.jpg": (100, 100),
            "images/a.png": (200, 50),
            "labels/a.txt": "1 0.5 0.5 0.5 0.5\n",
        },
    )
    ls = RecordingLabelSpace(CATS)
    records, _ = parse(m, yaml_path, ls)
    assert [(r.image_id, [(i.category_id, i.box.tobytes()) for i in r.instances]) for r in records] == [
        ("a", [(11, f32(25, 25, 75, 75))]),
        ("a", [(11, f32(50, 12.5, 150, 37.5))]),
    ]
    assert ls.calls == [("dog", str(labels / "a.txt"))] * 2


# --- the calls made per image and per line -----------------------------------------


def test_calls_made_for_each_image_and_line(m, monkeypatch, tmp_path):
    yaml_path, images, labels = build(
        tmp_path,
        {
            "images/pic.jpeg": (50, 40),
            "labels/pic.txt": "01 0.5 0.5 0.5 0.5\n\n2 0.1 0.2 0.3 0.4 0.5 0.6\n",
        },
    )
    lbl = str(labels / "pic.txt")
    spy = {
        name: Recorder(getattr(m, name))
        for name in (
            "_image_size",
            "_class_name",
            "require_finite",
            "_from_cxcywh",
            "_from_polygon",
            "ImageRecord",
            "Instance",
        )
    }
    spy["require_finite"].target = lambda *a, **k: "ignored"
    for name, recorder in spy.items():
        monkeypatch.setattr(m, name, recorder)
    ls = StrictLabelSpace(CATS)
    records, _ = parse(m, yaml_path, ls)

    assert spy["_image_size"].calls == [((str(images / "pic.jpeg"),), {})]
    assert spy["ImageRecord"].calls == [
        ((), {"image_path": str(images / "pic.jpeg"), "width": 50, "height": 40, "image_id": "pic"})
    ]
    (spec, raw1, where1), (spec2, raw2, where2) = [args for args, kw in spy["_class_name"].calls]
    assert spec == {"train": "train/images", "names": NAMES} and spec2 is spec
    assert (raw1, where1, raw2, where2) == ("01", f"{lbl}:1", "2", f"{lbl}:3")
    assert ls.calls == [(("dog",), {"context": lbl}), (("bird",), {"context": lbl})]
    assert all(type(kw["context"]) is str for _, kw in ls.calls)

    (vals1,), kw1 = spy["require_finite"].calls[0]
    (vals2,), kw2 = spy["require_finite"].calls[1]
    assert kw1 == {"path": f"{lbl}:1", "image": "pic.jpeg", "label": "dog", "what": "coordinates"}
    assert kw2 == {"path": f"{lbl}:3", "image": "pic.jpeg", "label": "bird", "what": "coordinates"}
    for vals, expected in (
        (vals1, f32(0.5, 0.5, 0.5, 0.5)),
        (vals2, f32(0.1, 0.2, 0.3, 0.4, 0.5, 0.6)),
    ):
        assert type(vals) is np.ndarray and vals.dtype == np.float32 and vals.ndim == 1
        assert vals.tobytes() == expected
    # The converters get the very vector that was validated, and their box is the one stored.
    assert [(a[0] is vals1, a[1:], k) for a, k in spy["_from_cxcywh"].calls] == [(True, (50, 40), {})]
    assert [(a[0] is vals2, a[1:], k) for a, k in spy["_from_polygon"].calls] == [(True, (50, 40), {})]
    assert [(a, set(k)) for a, k in spy["Instance"].calls] == [((), {"category_id", "box"})] * 2
    assert [i.category_id for i in records[0].instances] == [11, 12]
    assert records[0].instances[0].box.tobytes() == f32(12.5, 10, 37.5, 30)
    assert records[0].instances[1].box.tobytes() == f32(5, 8, 25, 24)


def test_records_are_returned_as_built(m, monkeypatch, tmp_path):
    yaml_path, _, _ = build(
        tmp_path,
        {
            "images/a.png": (10, 10),
            "labels/a.txt": "0 .5 .5 .5 .5\n1 .5 .5 .2 .2\n",
            "images/b.png": (10, 10),
        },
    )

    class Appender:
        def __init__(self):
            self.items = []

        def append(self, item):
            self.items.append(item)

    built = []

    def record(**kw):
        built.append(types.SimpleNamespace(instances=Appender(), **kw))
        return built[-1]

    monkeypatch.setattr(m, "ImageRecord", record)
    monkeypatch.setattr(m, "Instance", lambda **kw: ("instance", kw["category_id"]))
    records, _ = parse(m, yaml_path)
    assert type(records) is list and len(records) == 2
    assert all(r is b for r, b in zip(records, built, strict=True))
    assert records[0].instances.items == [("instance", 10), ("instance", 11)]
    assert records[1].instances.items == []


class Px(int):
    """An integer the walk must hand on as the very object it got."""


@pytest.mark.parametrize(
    "result, error",
    [
        ([Px(30), Px(20)], None),
        ((30, 20, 3), ValueError),
        ((30,), ValueError),
    ],
    ids=["list-of-two", "three", "one"],
)
def test_image_size_result_is_unpacked_and_kept(m, monkeypatch, tmp_path, result, error):
    yaml_path, _, _ = build(tmp_path, {"images/a.png": (8, 8), "labels/a.txt": "0 .5 .5 .5 .5\n"})
    monkeypatch.setattr(m, "_image_size", lambda path: result)
    if error:
        parse_failing(m, yaml_path, error)
        return
    cxcywh = Recorder(m._from_cxcywh)
    monkeypatch.setattr(m, "_from_cxcywh", cxcywh)
    (rec,), _ = parse(m, yaml_path)
    assert rec.width is result[0] and rec.height is result[1]
    assert cxcywh.calls[0][0][1] is result[0] and cxcywh.calls[0][0][2] is result[1]
    assert rec.instances[0].box.tobytes() == f32(7.5, 5, 22.5, 15)


# --- malformed lines and skipped categories -----------------------------------------


@pytest.mark.parametrize("count", [1, 2, 3, 4, 6, 8])
def test_malformed_field_count_names_its_line(m, tmp_path, count):
    # Junk fields: the count is checked before the class id or any number is read.
    bad = " ".join(["cat"] + ["?"] * (count - 1))
    yaml_path, _, labels = build(
        tmp_path,
        {
            "images/a.png": (10, 10),
            "labels/a.txt": f"0 0.5 0.5 0.5 0.5\n \t \n{bad}\n0 0.5 0.5 0.5 0.5\n",
        },
    )
    err, caught = parse_failing(m, yaml_path, ValueError)
    assert type(err) is ValueError
    assert str(err) == f"{labels / 'a.txt'}:3: " + FIELDS_MESSAGE.format(count)
    assert caught == []


def test_null_category_skips_the_line_before_its_numbers_are_read(m, monkeypatch, tmp_path):
    yaml_path, _, labels = build(
        tmp_path,
        {
            "images/a.png": (10, 10),
            "labels/a.txt": "1 not numbers at all\n1 inf nan 1e39 zz\n1 a b c d e f\n0 0.5 0.5 0.5 0.5\n",
        },
    )
    finite = Recorder(m.require_finite)
    monkeypatch.setattr(m, "require_finite", finite)
    ls = RecordingLabelSpace({"cat": 3})  # "dog" maps to None
    (rec,), caught = parse(m, yaml_path, ls)
    assert [i.category_id for i in rec.instances] == [3]
    assert [kw["path"] for _, kw in finite.calls] == [f"{labels / 'a.txt'}:4"]
    assert [name for name, _ in ls.calls] == ["dog", "dog", "dog", "cat"]
    assert caught == []  # the skipped polygon is not counted


# --- warnings ---------------------------------------------------------------------

ISSUES_FILES = {
    "images/a.png": (100, 100),
    "labels/a.txt": "0 0.3 0.1 0.3 0.5 0.3 0.9\n"  # polygon, all on one x: both kinds
    "1 0.1 0.1 0.5 0.1 0.5 0.5\n"  # polygon
    "0 1.5 0.5 0.2 0.2\n"  # wholly right of the image: degenerate
    "2 0.5 0.5 0.5 0.5\n",
    "images/b.png": (100, 100),
    "labels/b.txt": "0 0.1 0.1 0.9 0.1 0.9 0.9 0.1 0.9\n1 0.2 0.2 0.4 0.2 0.4 0.4\n2 0.6 0.6 0.8 0.6 0.8 0.8\n",
}
DEGENERATE = "{}: degenerate box dropped (x2)"
POLYGONS = "{}: polygon converted to axis-aligned box (x5)"


def test_issues_warn_once_per_kind_in_order_at_the_callers_line(m, tmp_path):
    build(tmp_path, ISSUES_FILES)
    yaml_path = f"{tmp_path}/./data.yaml"  # shown as given, not normalised
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = inspect.currentframe().f_lineno + 1
        records = m.parse_yolo(yaml_path, RecordingLabelSpace(CATS), "ignored")
    assert [len(r.instances) for r in records] == [2, 3]
    assert [(w.category, str(w.message), w.filename, w.lineno) for w in caught] == [
        (UserWarning, DEGENERATE.format(yaml_path), __file__, line),
        (UserWarning, POLYGONS.format(yaml_path), __file__, line),
    ]


def test_a_rebound_warnings_module_receives_the_python_call(m, monkeypatch, tmp_path):
    # Native code has no frame, so the genuine warn gets the level that reaches the
    # caller; anything else bound as `warnings` sees what a Python function would pass.
    yaml_path, _, _ = build(tmp_path, ISSUES_FILES)
    calls = []
    monkeypatch.setattr(m, "warnings", types.SimpleNamespace(warn=lambda *a, **k: calls.append((a, k))))
    m.parse_yolo(yaml_path, RecordingLabelSpace(CATS), "ignored")
    assert calls == [
        ((DEGENERATE.format(yaml_path), UserWarning), {"stacklevel": 2}),
        ((POLYGONS.format(yaml_path), UserWarning), {"stacklevel": 2}),
    ]


def test_warnings_point_at_any_caller(m, tmp_path):
    yaml_path, _, _ = build(tmp_path, ISSUES_FILES)
    source = "import pathlib\n\nm.parse_yolo(pathlib.Path(yaml_path), ls, 'ignored')\n"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        exec(
            compile(source, "<caller>", "exec"),
            {"m": m, "ls": RecordingLabelSpace(CATS), "yaml_path": yaml_path},
        )
    assert [(str(w.message), w.filename, w.lineno) for w in caught] == [
        (DEGENERATE.format(Path(yaml_path)), "<caller>", 3),
        (POLYGONS.format(Path(yaml_path)), "<caller>", 3),
    ]


@pytest.mark.parametrize(
    "extra, expected",
    [
        ({"labels/c.txt": "0 1 2 3\n"}, ValueError),
        ({"labels/c.txt": "7 0.5 0.5 0.5 0.5\n"}, ValueError),
        ({"labels/c.txt": "0 0.5 0.5 0.5 zz\n"}, ValueError),
        ({"labels/c.txt": "0 0.5 0.5 0.5 nan\n"}, ValueError),
        ({"labels/c.txt": b"0 0.5 0.5 0.5 0.5\n\xff\n"}, UnicodeDecodeError),
        ({"images/d.png": b"garbage"}, ValueError),
    ],
    ids=["field-count", "class-range", "float", "require-finite", "utf-8", "image"],
)
def test_a_failing_call_issues_no_warning(m, tmp_path, extra, expected):
    yaml_path, _, _ = build(tmp_path, {**ISSUES_FILES, "images/c.png": (10, 10), **extra})
    _, caught = parse_failing(m, yaml_path, expected)
    assert caught == []


@pytest.mark.parametrize(
    "error_on, raised, issued_before",
    [
        ("", DEGENERATE, []),
        (".*degenerate", DEGENERATE, []),
        (".*polygon", POLYGONS, [DEGENERATE]),
    ],
    ids=["all", "first", "second"],
)
def test_warning_turned_into_error_ends_the_call(m, tmp_path, error_on, raised, issued_before):
    yaml_path, _, _ = build(tmp_path, ISSUES_FILES)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.filterwarnings("error", message=error_on)
        with pytest.raises(UserWarning) as excinfo:
            m.parse_yolo(yaml_path, RecordingLabelSpace(CATS), "ignored")
    assert type(excinfo.value) is UserWarning
    assert str(excinfo.value) == raised.format(yaml_path)
    assert [str(w.message) for w in caught] == [text.format(yaml_path) for text in issued_before]


# --- label text: line breaks, fields and numbers, as the host reads them --------------


def host_reading(lbl, text):
    """(where, class name, vals bytes) per annotated line, by the host's own str and float."""
    seen = []
    for lineno, line in enumerate(text.splitlines(), 1):
        parts = line.split()
        if not parts:
            continue
        where = f"{lbl}:{lineno}"
        if len(parts) < 5 or len(parts) % 2 == 0:
            raise ValueError(f"{where}: " + FIELDS_MESSAGE.format(len(parts)))
        try:
            idx = int(parts[0])
        except ValueError:
            raise ValueError(f"{where}: class id {parts[0]!r} is not an integer") from None
        seen.append(
            (
                where,
                NAMES[idx],
                np.asarray([float(p) for p in parts[1:]], dtype=np.float32).tobytes(),
            )
        )
    return seen


LINE_BREAKS = {
    "lf": "\n",
    "cr": "\r",
    "crlf": "\r\n",
    "vt": "\x0b",
    "ff": "\x0c",
    "fs": "\x1c",
    "gs": "\x1d",
    "rs": "\x1e",
    "nel": "\x85",
    "ls": "\u2028",
    "ps": "\u2029",
}

# Each of these is also whitespace, so a break that is missed merges lines 1 and 3 into a polygon.
LABEL_TEXTS = {
    **{f"break-{name}": sep.join(["0 .5 .5 .5 .5", "", "1 .25 .25 .5 .5", ""]) for name, sep in LINE_BREAKS.items()},
    "crlf-malformed": "0 .5 .5 .5 .5\r\n\r\n0 1 2 3\r\n",
    "cr-malformed": "0 .5 .5 .5 .5\r\r0 1 2 3\r",
    "cr-then-crlf": "0 .5 .5 .5 .5\r\r\n1 .5 .5 .5 .5",
    "break-splits-a-line": "0 0.5 0.5\x1c0.5 0.5\n",
    "only-breaks": "\n\r\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029 \t\u3000\n\n",
    "no-final-break": "2 .5 .5 .5 .5",
    "nbsp-ideographic": "\u00a00\u00a00.5\u30000.5\t0.5\u20000.5\u3000",
    "other-spaces": "\u2003 1 0.5\u20090.5\u202f0.5\u205f0.5 \u1680",
    "unit-separator": "2\x1f0.5\x1f0.5\x1f0.5\x1f0.5",
    "zero-width-space": "0 0.5\u200b 0.5 0.5 0.5",
    "bom-in-number": "0 \ufeff0.5 0.5 0.5 0.5",
    "non-ascii-digits": "\u0662 \u0660.\u0665 \uff10.\uff15 \U0001d7ce.\U0001d7d3 0.5\n\u0663 .5 .5 .5 .5",
    "underscores": "0_0 0.2_5 1_0e-1 0.5 .5_0",
    "bad-underscores": "0 1__0 0.5 0.5 0.5",
    "trailing-underscore": "0 0.5_ 0.5 0.5 0.5",
    "class-underscore": "1_ .5 .5 .5 .5",
    "signs-exponents": "+0 +.5 5e-1 0.05E+1 -0\n-0 .5 .5 .5 .5",
    "inf-nan-words": "0 inf -Infinity nan -NaN\n1 INF iNfInItY +nan 1e400",
    "beyond-float32": "0 1e39 -1e39 3.4028235e38 340282356779733661637539395458142568447",
    "double-rounding": "0 0.5000000298023223876953125000001 0.5 0.5 0.5",
    "subnormals": "0 1e-45 1e-46 7e-46 0.5",
    "many-digits": "0 0." + "3" * 400 + " 1" + "0" * 300 + "e-300 0.5 0.5",
    "long-class-id": "0" * 5000 + " .5 .5 .5 .5",
    "comma": "0 0.5 0,5 0.5 0.5",
    "unicode-minus": "0 \u22120.5 0.5 0.5 0.5",
    "hex": "0 0x1p-2 0.5 0.5 0.5",
    "long-polygon": "3 " + " ".join(["0.25", "0.75"] * 1000),
}


@pytest.mark.parametrize("text", LABEL_TEXTS.values(), ids=LABEL_TEXTS.keys())
def test_label_text_is_read_as_the_host_reads_it(m, monkeypatch, tmp_path, text):
    yaml_path, _, labels = build(tmp_path, {"images/a.png": (10, 10), "labels/a.txt": text})
    lbl = str(labels / "a.txt")
    finite = Recorder()
    monkeypatch.setattr(m, "require_finite", finite)
    # Only the reading is compared here: boxes from inf and nan would bring the array
    # library's own arithmetic warnings into it.
    for name in ("_from_cxcywh", "_from_polygon"):
        monkeypatch.setattr(m, name, lambda v, w, h: np.array([0, 0, 1, 1], np.float32))
    with warnings.catch_warnings(record=True) as host_caught:
        warnings.simplefilter("always")
        try:
            expected = host_reading(lbl, text)
        except ValueError as exc:
            expected = exc
    host_warned = [(w.category, str(w.message)) for w in host_caught]
    if isinstance(expected, Exception):
        err, caught = parse_failing(m, yaml_path, type(expected))
        assert (type(err), str(err)) == (type(expected), str(expected))
    else:
        _, caught = parse(m, yaml_path)
        assert [(kw["path"], kw["label"], vals.tobytes()) for (vals,), kw in finite.calls] == expected
    # The host's float32 conversion warns on overflow; the walk must warn the same.
    assert [(w.category, str(w.message)) for w in caught if w.category is not UserWarning] == host_warned


def test_bom_is_part_of_the_class_id(m, tmp_path):
    yaml_path, _, labels = build(tmp_path, {"images/a.png": (10, 10), "labels/a.txt": "\ufeff0 0.5 0.5 0.5 0.5\n"})
    err, _ = parse_failing(m, yaml_path, ValueError)
    assert str(err) == f"{labels / 'a.txt'}:1: class id '\\ufeff0' is not an integer"


@pytest.mark.parametrize("coordinate, value", [("inf", np.inf), ("-inf", -np.inf), ("nan", np.nan), ("1e39", np.inf)])
def test_non_finite_coordinates_reach_require_finite(m, monkeypatch, tmp_path, coordinate, value):
    yaml_path, _, labels = build(tmp_path, {"images/a.png": (10, 10), "labels/a.txt": f"1 0.5 {coordinate} 0.5 0.5\n"})
    finite = Recorder(m.require_finite)  # the host's check raises for these
    monkeypatch.setattr(m, "require_finite", finite)
    err, _ = parse_failing(m, yaml_path, ValueError)
    assert str(err) == f"{labels / 'a.txt'}:1: non-finite coordinates for 'dog' in a.png"
    (vals,), _ = finite.calls[0]
    assert vals.tobytes() == f32(0.5, value, 0.5, 0.5)


@pytest.mark.parametrize(
    "bad",
    [b"\xff", b"\xed\xa0\x80", b"\xc0\x80", b"\xe2\x82"],
    ids=["invalid-start", "surrogate", "overlong", "truncated"],
)
def test_label_not_utf8_raises_the_hosts_decode_error(m, tmp_path, bad):
    # Read whole before any line is looked at: the malformed line 2 is never reported.
    yaml_path, _, labels = build(
        tmp_path, {"images/a.png": (10, 10), "labels/a.txt": b"0 .5 .5 .5 .5\n0 1 2\n0 .5 " + bad}
    )
    err, _ = parse_failing(m, yaml_path, UnicodeDecodeError)
    assert str(err) == str(host_error(lambda: (labels / "a.txt").read_text(encoding="utf-8")))


def test_label_path_that_is_a_directory(m, tmp_path):
    yaml_path, _, labels = build(tmp_path, {"images/a.png": (10, 10)})
    (labels / "a.txt").mkdir()
    err, _ = parse_failing(m, yaml_path, IsADirectoryError)
    assert str(err) == str(host_error(lambda: (labels / "a.txt").read_text(encoding="utf-8")))


# --- callbacks that raise, and what is left behind --------------------------------

CALLBACK_FILES = {
    "images/a.png": (100, 100),
    "labels/a.txt": "0 0.1 0.1 0.5 0.1 0.5 0.5\n0 1.5 0.5 0.2 0.2\n1 0.5 0.5 0.5 0.5\n",
    "images/b.png": (100, 100),
    "labels/b.txt": "2 0.1 0.1 0.5 0.1 0.5 0.5\n3 0.5 0.5 0.5 0.5\n",
}
# How often each is called on CALLBACK_FILES; the stand-in fails on its last call, when
# polygons and degenerate boxes have already been counted.
CALLBACK_CALLS = {
    "_image_size": 2,
    "ImageRecord": 2,
    "_class_name": 5,
    "category_id": 5,
    "require_finite": 5,
    "_from_cxcywh": 3,
    "_from_polygon": 2,
    "Instance": 4,
}


class Boom(ValueError):
    """A host error that happens to be a ValueError: the walk must not reword it."""


@pytest.mark.parametrize("exc_type", [Boom, KeyboardInterrupt])
@pytest.mark.parametrize("name", CALLBACK_CALLS)
def test_callback_exception_ends_the_call_unchanged(m, monkeypatch, tmp_path, name, exc_type):
    yaml_path, _, _ = build(tmp_path, CALLBACK_FILES)
    ls = RecordingLabelSpace(CATS)
    exc = exc_type("from the callback")
    owner = ls if name == "category_id" else m
    original = getattr(owner, name)
    calls = []

    def failing_on_last_call(*args, **kwargs):
        calls.append(None)
        if len(calls) == CALLBACK_CALLS[name]:
            raise exc
        return original(*args, **kwargs)

    monkeypatch.setattr(owner, name, failing_on_last_call)
    err, caught = parse_failing(m, yaml_path, exc_type, ls)
    assert err is exc
    assert caught == []


@pytest.mark.parametrize("fail", [False, True], ids=["returned", "failed"])
def test_nothing_is_kept_alive(m, monkeypatch, tmp_path, fail):
    yaml_path, _, _ = build(tmp_path, CALLBACK_FILES)
    alive = []

    def track(factory):
        def make(*args, **kwargs):
            obj = factory(*args, **kwargs)
            alive.append(weakref.ref(obj))
            return obj

        return make

    checked = []

    def finite(vals, **kwargs):
        alive.append(weakref.ref(vals))
        checked.append(None)
        if fail and len(checked) == 4:  # in b.png, after a.png's record is complete
            raise Boom("late")

    monkeypatch.setattr(m, "ImageRecord", track(m.ImageRecord))
    monkeypatch.setattr(m, "Instance", track(m.Instance))
    monkeypatch.setattr(m, "_from_cxcywh", track(m._from_cxcywh))
    monkeypatch.setattr(m, "_from_polygon", track(m._from_polygon))
    monkeypatch.setattr(m, "require_finite", finite)
    if fail:
        parse_failing(m, yaml_path, Boom)
    else:
        records, _ = parse(m, yaml_path)
        assert sum(len(r.instances) for r in records) == 4
        del records
    gc.collect()
    assert len(alive) > 10
    assert [ref() for ref in alive if ref() is not None] == []


# --- an empty split -----------------------------------------------------------------


@pytest.mark.parametrize(
    "files, exts",
    [
        ({"images/notes.txt": "x", "images/.png": png(2, 2), "images/sub/a.png": png(2, 2)}, None),
        ({}, None),
        ({"images/a.png": (4, 4)}, ()),
    ],
    ids=["only-non-images", "empty", "nothing-accepted"],
)
def test_split_without_images(m, monkeypatch, tmp_path, files, exts):
    yaml_path, images, _ = build(tmp_path, files)
    if exts is not None:
        monkeypatch.setattr(m, "IMAGE_EXTS", exts)
    err, caught = parse_failing(m, yaml_path, ValueError)
    assert str(err) == f"{images}: no images found"
    assert caught == []


# --- the same results whichever way the module's names are bound ----------------------


class ForwardingModule(types.ModuleType):
    """Looks like `target` to Python code, but is not the module object itself."""

    def __init__(self, target):
        super().__init__(target.__name__)
        self._target = target

    def __getattr__(self, name):
        return getattr(self._target, name)


class PathSubclass(type(pathlib.Path())):
    pass


class TupleSubclass(tuple):
    pass


class CounterSubclass(Counter):
    pass


def bind_generic(m, monkeypatch):
    """Rebind every name the walk uses to an equivalent that is not the original object."""
    for name in (
        "_image_size",
        "_find_image",
        "_class_name",
        "_from_cxcywh",
        "_from_polygon",
        "_clip",
    ):
        original = getattr(m, name)
        monkeypatch.setattr(m, name, lambda *a, _f=original, **k: _f(*a, **k))
    monkeypatch.setattr(m, "np", ForwardingModule(np))
    monkeypatch.setattr(m, "os", ForwardingModule(os))
    monkeypatch.setattr(m, "warnings", ForwardingModule(warnings))
    monkeypatch.setattr(m, "Path", PathSubclass)
    monkeypatch.setattr(m, "IMAGE_EXTS", TupleSubclass(m.IMAGE_EXTS))
    monkeypatch.setattr(m, "Counter", CounterSubclass)


def random_labels(seed, lines):
    rng = random.Random(seed)
    out = []
    for _ in range(lines):
        count = rng.choice([4, 4, 6, 8, 10])
        numbers = [f"{rng.uniform(-0.3, 1.3):.{rng.randint(1, 25)}f}" for _ in range(count)]
        out.append(" ".join([str(rng.randrange(4))] + numbers))
    return "\n".join(out)


DIFFERENTIAL = {
    "shapes": (
        {
            "images/a.png": (100, 80),
            "images/a.jpg": (33, 77),
            "labels/a.txt": "0 0.5 0.5 0.5 0.5\n1 0.25 0.5 0.5 1\n2 0.1 0.25 0.5 0.25 0.3 0.75\n"
            "3 -0.1 0.5 0.5 -0.25 1.2 0.5 0.5 1.25\n0 1 1 1 1\n",
            "images/b.png": (640, 480),
            "labels/b.txt": "0 0.1 0.2 0.15 0.3\n",
            "images/c.bmp": (5, 5),
        },
        None,
    ),
    "degenerate": (
        {
            "images/a.png": (100, 100),
            "labels/a.txt": "0 0.3 0.1 0.3 0.5 0.3 0.9\n0 1.5 0.5 0.2 0.2\n0 0.5 0.5 -0.2 0.2\n"
            "0 0.5 0.5 0 0.2\n0 -0 -0 -0 0.5 0.5 -0.0\n0 -0 0.5 0.2 0.2\n"
            "0 1e-45 1e-45 1e-45 1e-45 0.5 0.5\n0 1 1 1 1\n0 0 0 0 0\n",
        },
        None,
    ),
    # Values the host's check would refuse (require_finite is a no-op here), and a finite
    # coordinate whose product overflows.
    "non-finite": (
        {
            "images/a.png": (640, 480),
            "labels/a.txt": "0 nan 0.5 0.2 0.2\n0 -nan 0.5 0.2 0.2\n0 inf 0.5 0.2 0.2\n"
            "0 0.5 -inf 0.2 0.2\n0 0.5 0.5 inf 0.2\n0 0.5 0.5 0.2 nan\n"
            "0 nan 0.5 0.5 0.5 0.5 inf\n0 1e38 0.5 0.5 0.5\n0 0.5 0.5 3e38 0.5\n",
        },
        None,
    ),
    "text": (
        {
            "images/a.png": (64, 48),
            "labels/a.txt": "0 .5 .5 .5 .5\r\n\r\n1 .25 .25 .5 .5\r2 .5 .5 .5 .5\x0b3 .5 .5 .5 .5\x85"
            "0\u00a00.5\u30000.5\x1f0.5\u20000.5\u2028\u0663 \u0660.\u0665 \uff10.\uff15 .5 .5\u2029"
            "0_0 0.2_5 1_0e-1 0.5 .5_0\x1c+0 +.5 5e-1 0.05E+1 -0\x1d"
            "0 1e39 -1e39 3.4028235e38 340282356779733661637539395458142568447\x1e"
            "0 0.5000000298023223876953125000001 0.5 0.5 0.5\x0c0 1e-45 1e-46 7e-46 0.5\n",
        },
        None,
    ),
    "null-categories": (
        {
            "images/a.png": (10, 10),
            "labels/a.txt": "1 x y z w\n0 .5 .5 .5 .5\n1 a b c d e f\n2 .5 .5 .5 .5\n3 .5 .5 .5 .5\n",
        },
        None,
    ),
    "odd-sizes": (
        {
            "images/a.png": (1, 1),
            "labels/a.txt": random_labels(1, 40),
            "images/b.png": (333, 777),
            "labels/b.txt": random_labels(2, 200),
            "images/c.png": (641, 479),
            "labels/c.txt": random_labels(3, 200),
            "images/d.png": (4000, 3),
            "labels/d.txt": random_labels(4, 40),
        },
        None,
    ),
    "malformed": (
        {"images/a.png": (10, 10), "labels/a.txt": "0 .5 .5 .5 .5\r\n\r\n0 1 2 3\r\n"},
        ValueError,
    ),
    "refused-float": (
        {"images/a.png": (10, 10), "labels/a.txt": "0 0x1p-2 .5 .5 .5\n"},
        ValueError,
    ),
    "bom": ({"images/a.png": (10, 10), "labels/a.txt": "\ufeff0 .5 .5 .5 .5\n"}, ValueError),
    "long-class-id": (
        {"images/a.png": (10, 10), "labels/a.txt": "0" * 5000 + " .5 .5 .5 .5\n"},
        ValueError,
    ),
    "class-range": ({"images/a.png": (10, 10), "labels/a.txt": "4 .5 .5 .5 .5\n"}, ValueError),
    "not-utf8": (
        {"images/a.png": (10, 10), "labels/a.txt": b"0 .5 .5 .5 .5\n\xed\xa0\x80\n"},
        UnicodeDecodeError,
    ),
    "label-directory": (
        {"images/a.png": (10, 10), "labels/a.txt/x": "0 .5 .5 .5 .5"},
        IsADirectoryError,
    ),
    "unreadable-image": ({"images/a.png": (10, 10), "images/b.png": b"\x89PNG"}, ValueError),
    "no-images": ({"images/a.txt": "x", "images/.jpg": "x"}, ValueError),
}


def outcome(m, monkeypatch, yaml_path, expected):
    """Everything observable about one call, reduced to comparable values."""
    ls = RecordingLabelSpace({"cat": 1, "bird": 2, "fish": "fish"})  # "dog" has no category
    checked = []
    monkeypatch.setattr(
        m,
        "require_finite",
        lambda vals, **kw: checked.append((type(vals), vals.dtype.str, vals.tobytes(), kw)),
    )
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if expected is None:
            records = m.parse_yolo(yaml_path, ls, "ignored")
            result = [
                (
                    r.image_path,
                    r.width,
                    type(r.width),
                    r.height,
                    r.image_id,
                    [(i.category_id, type(i.box), i.box.dtype.str, i.box.tobytes()) for i in r.instances],
                )
                for r in records
            ]
        else:
            with pytest.raises(expected) as excinfo:
                m.parse_yolo(yaml_path, ls, "ignored")
            result = (type(excinfo.value), str(excinfo.value))
    # NumPy's own warnings point at the innermost Python frame, which the generic
    # bindings' wrappers add; only the module's warnings must point at the caller.
    issued = [
        (w.category, str(w.message)) + ((w.filename, w.lineno) if w.category is UserWarning else ()) for w in caught
    ]
    return result, issued, ls.calls, checked


@pytest.mark.parametrize("files, expected", DIFFERENTIAL.values(), ids=DIFFERENTIAL.keys())
def test_generic_bindings_give_identical_results(m, monkeypatch, tmp_path, files, expected):
    yaml_path, _, _ = build(tmp_path, files)
    direct = outcome(m, monkeypatch, yaml_path, expected)
    bind_generic(m, monkeypatch)
    generic = outcome(m, monkeypatch, yaml_path, expected)
    assert generic[0] == direct[0]
    assert generic[1:] == direct[1:]


# data.yaml `names` maps: (names as YAML, class ids of the lines, error expected).
NAME_MAPS = {
    "ids": ("{0: cat, 1: dog, 2: bird, 3: fish}", [0, 1, 2, 3, 1], None),
    "sparse-and-large": ("{3: cat, 70000: dog, 1: bird, 99999999999: fish}", [3, 70000, 1, 99999999999], None),
    "negative": ("{-1: cat, 0: dog}", [-1, 0], None),
    "values-not-text": ("{0: 7, 1: cat, 2: null, 3: [a]}", [0, 1, 2, 3], None),
    "bool-and-float-keys": ("{true: dog, 2.0: bird, 0: cat}", [0, 1, 2], None),
    "text-key": ("{'0': cat, 1: dog}", [1, 0], TypeError),  # the error sorts the keys
    "missing": ("{0: cat, 2: fish}", [0, 2, 1], ValueError),
}


@pytest.mark.parametrize("names, ids, expected", NAME_MAPS.values(), ids=NAME_MAPS.keys())
def test_names_maps_give_what_the_generic_lookup_gives(m, monkeypatch, tmp_path, names, ids, expected):
    labels = "".join(f"{i} 0.5 0.5 0.25 0.25\n" for i in ids)
    yaml_path = make_dataset(
        tmp_path,
        {"train/images/a.png": (16, 16), "train/labels/a.txt": labels},
        f"train: train/images\nnames: {names}\n",
    )
    direct = outcome(m, monkeypatch, yaml_path, expected)
    bind_generic(m, monkeypatch)
    assert outcome(m, monkeypatch, yaml_path, expected) == direct
    if expected is None:
        assert len(direct[2]) == len(ids)


# Decimal texts as exporters write them, and the edges of the native reader:
# long mantissas, many places, exponents, signs, zeros.
decimal_texts = st.one_of(
    st.floats(allow_nan=False, allow_infinity=False, width=64).map(repr),
    st.floats(min_value=-2, max_value=2).map(lambda x: f"{x:.6f}"),
    st.builds(
        lambda sign, whole, frac, exp: f"{sign}{whole}{'.' if frac is not None else ''}{frac or ''}{exp}",
        st.sampled_from(["", "-", "+"]),
        st.text("0123456789", max_size=20),
        st.none() | st.text("0123456789", max_size=25),
        st.sampled_from(["", "e5", "E-7", "e+300", "e-320", "e400"]),
    ).filter(lambda t: any(c.isdigit() for c in t.split("e")[0].split("E")[0])),
)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(texts=st.lists(decimal_texts, min_size=4, max_size=4))
def test_coordinates_are_the_hosts_float_rounded_to_float32(m, monkeypatch, tmp_path_factory, texts):
    yaml_path, _, _ = build(
        tmp_path_factory.mktemp("numbers"), {"images/a.png": (8, 8), "labels/a.txt": "0 " + " ".join(texts)}
    )
    seen = []
    monkeypatch.setattr(m, "require_finite", lambda vals, **kw: seen.append(vals.tobytes()))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # numpy's own, for values beyond float32
        parse(m, yaml_path)
        expected = np.asarray([float(t) for t in texts], dtype=np.float32).tobytes()
    assert seen == [expected]


@pytest.mark.parametrize(
    "keep",
    [lambda v: v, lambda v: v[:], lambda v: memoryview(v), weakref.ref],
    ids=["array", "view", "buffer", "weakref"],
)
def test_values_handed_to_require_finite_are_never_rewritten(m, monkeypatch, tmp_path, keep):
    lines = "".join(f"0 .{k}1 .{k}2 .{k}3 .{k}4\n" for k in range(1, 9))
    yaml_path, _, _ = build(tmp_path, {"images/a.png": (8, 8), "labels/a.txt": lines})
    kept, rewritten = [], []

    def check(vals, **kw):
        # Whatever an earlier line's caller still holds must still hold that line's values.
        for held, snapshot in kept:
            target = held() if isinstance(held, weakref.ref) else held
            if target is not None and bytes(target) != snapshot:
                rewritten.append(snapshot)
        kept.append((keep(vals), vals.tobytes()))

    monkeypatch.setattr(m, "require_finite", check)
    parse(m, yaml_path)
    assert len(kept) == 8 and rewritten == []


TAGGED_FLOAT32 = np.dtype(np.float32, metadata={"unit": "px"})


def retag(m, monkeypatch, vals):
    """Gives the array a float32 dtype of its own, in place."""
    vals.__setstate__((1, vals.shape, TAGGED_FLOAT32, False, vals.tobytes()))


def host_asarray_once(m, monkeypatch, vals):
    """Binds an np whose asarray makes the line's values, then binds numpy back."""

    def asarray(values, dtype):
        m.np = np
        return np.asarray(values, dtype=TAGGED_FLOAT32)

    monkeypatch.setattr(m, "np", types.SimpleNamespace(asarray=asarray, float32=np.float32))


# Where an array with a dtype of its own comes from: require_finite on line 1
# changes it, or the label space's answer for line 2 binds an np that makes it;
# and the dtype metadata each line's values then have.
OWN_DTYPE = {
    "retagged": ("require_finite", retag, [None] * 4),
    "made-by-host": ("category_id", host_asarray_once, [None, TAGGED_FLOAT32.metadata, None, None]),
}


@pytest.mark.parametrize("hook, make, metadata", OWN_DTYPE.values(), ids=OWN_DTYPE.keys())
def test_values_arrays_with_a_dtype_of_their_own_are_never_reused(m, monkeypatch, tmp_path, hook, make, metadata):
    lines = "0 .1 .2 .3 .4\n" * 4
    yaml_path, _, _ = build(tmp_path, {"images/a.png": (8, 8), "labels/a.txt": lines})
    seen = []

    class Answering(RecordingLabelSpace):
        def category_id(self, name, context=None):
            if hook == "category_id" and len(self.calls) == 1:
                make(m, monkeypatch, None)
            return super().category_id(name, context)

    def check(vals, **kw):
        seen.append(vals.dtype.metadata)
        if hook == "require_finite" and len(seen) == 1:
            make(m, monkeypatch, vals)

    monkeypatch.setattr(m, "require_finite", check)
    parse(m, yaml_path, Answering(CATS))
    assert seen == metadata


@pytest.mark.parametrize("hold", [True, False], ids=["held", "hashed"])
def test_locations_handed_to_require_finite_are_never_rewritten(m, monkeypatch, tmp_path, hold):
    lines = "0 .5 .5 .5 .5\n" * 9  # locations of one length, :1 to :9
    yaml_path, _, labels = build(tmp_path, {"images/a.png": (8, 8), "labels/a.txt": lines})
    seen = []

    def check(vals, *, path, **kw):
        copy = "".join(list(path))
        # Held: it must keep its text. Hashed and dropped: a later text must not carry its hash.
        seen.append((path if hold else copy, copy, hash(path) == hash(copy)))

    monkeypatch.setattr(m, "require_finite", check)
    parse(m, yaml_path)
    assert [copy for _, copy, _ in seen] == [f"{labels / 'a.txt'}:{k}" for k in range(1, 10)]
    assert all(held == copy and same_hash for held, copy, same_hash in seen)


@pytest.mark.serial
def test_a_pending_signal_ends_a_long_native_walk(m, monkeypatch, tmp_path):
    # Every per-line callback is native (str.format, dict), so no Python frame
    # runs between lines: only the walk's own signal checks can end it early.
    yaml_path, _, _ = build(tmp_path, {"images/a.png": (8, 8), "labels/a.txt": "0 .5 .5 0 0\n" * 1_000_000})
    monkeypatch.setattr(m, "require_finite", "".format)
    monkeypatch.setattr(m, "Instance", dict)
    labelspace = types.SimpleNamespace(category_id="{}".format)
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m.parse_yolo(yaml_path, labelspace, "")
    whole = time.perf_counter() - start

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    # A real signal, as Ctrl-C delivers it: no thread could run while the walk holds the lock.
    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        start = time.perf_counter()
        signal.setitimer(signal.ITIMER_REAL, whole / 20)
        with pytest.raises(KeyboardInterrupt), warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            m.parse_yolo(yaml_path, labelspace, "")
        elapsed = time.perf_counter() - start
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert elapsed < whole / 2 and caught == []


def test_every_entry_suffix_is_tested_against_image_exts(m, monkeypatch, tmp_path):
    # The empty suffix is tested too: a rebound IMAGE_EXTS holding "" keeps files without one.
    yaml_path, _, _ = build(tmp_path, {"images/a.png": (8, 8), "images/plain": png(4, 2)})
    monkeypatch.setattr(m, "IMAGE_EXTS", ("", ".png"))
    records, _ = parse(m, yaml_path)
    assert [(r.image_id, r.width) for r in records] == [("a", 8), ("plain", 4)]
    monkeypatch.delattr(m, "IMAGE_EXTS")
    with pytest.raises(NameError, match="IMAGE_EXTS"):
        parse(m, yaml_path)


def test_file_access_raises_the_hosts_audit_events(m, tmp_path):
    # Audit hooks cannot be removed, so the check runs in a fresh interpreter.
    yaml_path, images, labels = build(tmp_path, {"images/a.png": (8, 8), "labels/a.txt": "0 .5 .5 .5 .5\n"})
    code = f"""
import pathlib, sys
events = []
sys.addaudithook(lambda e, a: events.append((e, a)) if e in ("open", "os.scandir") else None)
import {m.__name__} as m
from velmor_rt.data.labelspace import LabelSpace
m.parse_yolo({yaml_path!r}, LabelSpace({{"cat": 1}}), "")
print([(e, a[0], a[1:]) for e, a in events if str(a[0]).startswith({str(tmp_path)!r})])
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == str(
        [
            ("open", yaml_path, ("r", os.O_RDONLY | os.O_CLOEXEC)),
            ("os.scandir", str(images), ()),
            ("open", str(labels / "a.txt"), ("r", os.O_RDONLY | os.O_CLOEXEC)),
        ]
    )
