"""Hostile callers: odd arguments, odd host objects, callbacks that re-enter the
parser or rebind its names mid-call, and several threads at once. Each must get
the host's own error, the module's own error, or the plain result, and nothing
else: no other exception, no warning from a failed call, no partial result.
"""

import builtins
import inspect
import itertools
import os
import pathlib
import sys
import threading
import types
import warnings

import cv2
import numpy as np
import pytest
import yaml
from conftest import RecordingLabelSpace, make_dataset

from velmor_rt.data.labelspace import LabelSpace

NAMES = ["cat", "dog", "bird", "fish"]
CATS = {"cat": 10, "dog": 11, "bird": 12, "fish": 13}


def build(root, files, names=NAMES):
    """A train split under `root` from {path under train/: content}; returns the data.yaml path."""
    root = pathlib.Path(root)
    yaml_path = make_dataset(
        root, {f"train/{k}": v for k, v in files.items()}, {"train": "train/images", "names": names}
    )
    for sub in ("images", "labels"):
        (root / "train" / sub).mkdir(parents=True, exist_ok=True)
    return yaml_path


def serial(records):
    """Everything a record list shows, as comparable values."""
    return [
        (
            r.image_path,
            r.width,
            r.height,
            r.image_id,
            [(i.category_id, type(i.box), i.box.dtype.str, i.box.tobytes()) for i in r.instances],
        )
        for r in records
    ]


def parse(m, yaml_path, ls=..., split="train"):
    """(records, [(category, message)]) of one call, every warning recorded."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        records = m.parse_yolo(yaml_path, LabelSpace(CATS) if ls is ... else ls, "unused", split)
    return records, [(w.category, str(w.message)) for w in caught]


def parse_failing(m, yaml_path, expected, ls=..., split="train"):
    """The exception of a call that must raise `expected`, after checking it issued no warning."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(expected) as excinfo:
            m.parse_yolo(yaml_path, LabelSpace(CATS) if ls is ... else ls, "unused", split)
    assert caught == []
    return excinfo.value


def host_error(action):
    """The exception the host itself raises for `action`."""
    try:
        action()
    except Exception as exc:
        return exc
    raise AssertionError("no error")


def same_error(err, expected):
    return (type(err), str(err)) == (type(expected), str(expected))


# Polygons and a degenerate box come first, so a later failure has counted issues it must not report.
ISSUES = {
    "images/a.png": (100, 80),
    "labels/a.txt": "2 0.1 0.25 0.5 0.25 0.3 0.75\n0 1.5 0.5 0.2 0.2\n0 0.5 0.5 0.5 0.5\n1 0.25 0.5 0.5 1\n",
    "images/b.png": (64, 48),
    "labels/b.txt": "3 0.3 0.1 0.3 0.5 0.3 0.9\n1 0.1 0.1 0.9 0.1 0.9 0.9 0.1 0.9\n",
    "images/c.png": (10, 10),
}


def issue_warnings(yaml_path, degenerate, polygons):
    return [
        (UserWarning, f"{yaml_path}: degenerate box dropped (x{degenerate})"),
        (UserWarning, f"{yaml_path}: polygon converted to axis-aligned box (x{polygons})"),
    ]


# --- records whose instances take no append ------------------------------------------


class Touchy:
    """Any truth test, comparison or hash of it raises: only identity may be asked of it."""

    def __bool__(self):
        raise AssertionError("truth tested")

    def __eq__(self, other):
        raise AssertionError("compared")

    __hash__ = None


RECORDS = {
    "tuple": lambda **kw: types.SimpleNamespace(instances=(), **kw),
    "no-append": lambda **kw: types.SimpleNamespace(instances=object(), **kw),
    "append-not-callable": lambda **kw: types.SimpleNamespace(instances=types.SimpleNamespace(append=None), **kw),
    "no-instances": lambda **kw: types.SimpleNamespace(**kw),
    "none": lambda **kw: None,
    "touchy": lambda **kw: Touchy(),
}


@pytest.mark.parametrize("make", RECORDS.values(), ids=RECORDS.keys())
def test_record_without_a_usable_append(m, monkeypatch, tmp_path, make):
    # Not touched while nothing is appended: the records come back as built, in order.
    quiet = build(
        tmp_path / "quiet",
        {"images/a.png": (10, 10), "images/b.png": (10, 10), "labels/b.txt": "0 1.5 .5 .2 .2\n1 .5 .5 .5 .5\n"},
    )
    built = []
    monkeypatch.setattr(m, "ImageRecord", lambda **kw: built.append(make(**kw)) or built[-1])
    records, caught = parse(m, quiet, LabelSpace({"cat": 1}))
    assert len(records) == 2 and all(r is b for r, b in zip(records, built, strict=True))
    assert caught == [(UserWarning, f"{quiet}: degenerate box dropped (x1)")]

    record = make(image_path="", width=1, height=1, image_id="")
    expected = host_error(lambda: record.instances.append(None))
    err = parse_failing(m, build(tmp_path / "loud", ISSUES), type(expected))
    assert same_error(err, expected)


def test_instances_of_a_list_subclass_go_through_its_own_append(m, monkeypatch, tmp_path):
    class Instances(list):
        def append(self, item):
            super().append(("appended", item.category_id))

    yaml_path = build(tmp_path, ISSUES)
    monkeypatch.setattr(m, "ImageRecord", lambda **kw: types.SimpleNamespace(instances=Instances(), **kw))
    records, caught = parse(m, yaml_path)
    assert [list(r.instances) for r in records] == [
        [("appended", 12), ("appended", 10), ("appended", 11)],
        [("appended", 11)],
        [],
    ]
    assert caught == issue_warnings(yaml_path, 2, 3)


# --- _image_size returning odd results ------------------------------------------------


class NoIter:
    __iter__ = None


class OldSequence:
    def __getitem__(self, i):
        return (640, 480)[i]


class SizeError(Exception):
    pass


def failing_after_two():
    yield 640
    yield 480
    raise SizeError("third item")


NP_W, NP_H = np.int64(640), np.int32(480)
NPF_W, NPF_H = np.float32(640), np.float64(480)
HUGE = 2**70

SIZES = {
    # the wrong count, or nothing to unpack
    "three": lambda: (640, 480, 3),
    "one": lambda: [640],
    "empty-iterator": lambda: iter(()),
    "endless": itertools.count,
    "int": lambda: 640,
    "none": lambda: None,
    "iter-none": NoIter,
    "failing-iterator": failing_after_two,
    # two values that flow on unchanged into the record and the geometry
    "floats": lambda: (640.0, 480.0),
    "fractional": lambda: (640.5, 479.25),
    "numpy-ints": lambda: (NP_W, NP_H),
    "numpy-floats": lambda: (NPF_W, NPF_H),
    "bool-height": lambda: (640, True),
    "huge": lambda: (HUGE, 480),
    "dict-keys": lambda: {640: "w", 480: "h"},
    "old-sequence": OldSequence,
    "numeric-strings": lambda: ("640", "480"),
    "word": lambda: ("wide", 480),
    "two-letters": lambda: "ab",
    "none-width": lambda: (None, 480),
}
SIZE_LINES = "0 0.5 0.5 0.5 0.5\n1 0.1 0.2 0.3 0.2 0.3 0.6\n2 1.5 0.5 0.2 0.2\n3 0.05 0.5 0.2 0.2\n"


def reference_box(vals, w, h):
    """The label geometry spelled in numpy, for any size objects."""
    if vals.size == 4:
        cx, cy, bw, bh = vals * np.asarray([w, h, w, h], dtype=np.float32)
        box = np.asarray([cx - bw / 2, cy - bh / 2, cx + bw / 2, cy + bh / 2], dtype=np.float32)
    else:
        pts = vals.reshape(-1, 2) * np.asarray([w, h], dtype=np.float32)
        box = np.asarray([pts[:, 0].min(), pts[:, 1].min(), pts[:, 0].max(), pts[:, 1].max()], dtype=np.float32)
    box[0::2] = np.clip(box[0::2], 0.0, float(w))
    box[1::2] = np.clip(box[1::2], 0.0, float(h))
    return box


def reference(yaml_path, make):
    """What a call shows when _image_size returns make(): the host's unpacking, then the geometry."""
    try:
        w, h = make()
        boxes, polygons, degenerate = [], 0, 0
        for line in SIZE_LINES.splitlines():
            vals = np.asarray([float(x) for x in line.split()[1:]], dtype=np.float32)
            box = reference_box(vals, w, h)
            polygons += vals.size != 4
            if box[2] - box[0] <= 0 or box[3] - box[1] <= 0:
                degenerate += 1
            else:
                boxes.append(box.tobytes())
    except Exception as exc:
        return type(exc), str(exc)
    issued = [
        (UserWarning, f"{yaml_path}: {kind} (x{n})")
        for kind, n in (("degenerate box dropped", degenerate), ("polygon converted to axis-aligned box", polygons))
        if n
    ]
    return w, h, boxes, issued


@pytest.mark.parametrize("make", SIZES.values(), ids=SIZES.keys())
def test_image_size_result_is_unpacked_and_flows_on_unchanged(m, monkeypatch, tmp_path, make):
    yaml_path = build(tmp_path, {"images/a.png": (8, 8), "labels/a.txt": SIZE_LINES})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # numpy's own, for NaN scales
        expected = reference(yaml_path, make)
    monkeypatch.setattr(m, "_image_size", lambda path: make())
    ls = LabelSpace({"cat": 1, "dog": 2, "bird": 3, "fish": 4})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            (rec,) = m.parse_yolo(yaml_path, ls, "unused")
        except Exception as exc:
            assert (type(exc), str(exc)) == expected
            assert [w for w in caught if w.category is UserWarning] == []
            return
    w, h, boxes, issued = expected
    assert rec.width is w and rec.height is h
    assert [i.box.tobytes() for i in rec.instances] == boxes
    assert [(w.category, str(w.message)) for w in caught if w.category is UserWarning] == issued


def test_odd_sizes_fail_only_in_the_geometry(m, monkeypatch, tmp_path):
    # A size the geometry refuses is kept as it is while no line needs a box.
    yaml_path = build(tmp_path, {"images/a.png": (8, 8), "labels/a.txt": "1 x y z w\n", "images/b.png": (8, 8)})
    monkeypatch.setattr(m, "_image_size", lambda path: ("wide", None))
    records, caught = parse(m, yaml_path, LabelSpace({"cat": 1}))
    assert [(r.width, r.height, r.instances) for r in records] == [("wide", None, [])] * 2
    assert caught == []


def test_values_without_dimensions_fail_at_their_length(m, monkeypatch, tmp_path):
    # A rebound np may hand back a 0-d array: the line then fails where its length is asked for.
    yaml_path = build(tmp_path, {"images/a.png": (8, 8), "labels/a.txt": "0 .5 .5 .5 .5\n"})
    host_np = types.SimpleNamespace(asarray=lambda values, dtype: np.array(values[0], dtype), float32=np.float32)
    monkeypatch.setattr(m, "np", host_np)
    error = parse_failing(m, yaml_path, TypeError)
    assert str(error) == str(host_error(lambda: len(np.array(0.5, np.float32))))


# --- split and yaml_path of odd types -------------------------------------------------


@pytest.fixture
def one_image(tmp_path):
    return build(tmp_path, {"images/a.png": (8, 6)})


@pytest.mark.parametrize("split", [["train"], {"train": 1}, {"train"}, ([],)], ids=["list", "dict", "set", "tuple"])
def test_unhashable_split(m, tmp_path, one_image, split):
    expected = host_error(lambda: hash(split))
    err = parse_failing(m, one_image, TypeError, split=split)
    assert same_error(err, expected)
    # data.yaml is loaded before the split is looked at.
    parse_failing(m, str(tmp_path / "absent.yaml"), FileNotFoundError, split=split)


@pytest.mark.parametrize(
    "split, key, found",
    [
        (5, None, False),
        (None, None, False),
        ((1, 2), None, False),
        (2.5, None, False),
        (5, "5", True),
        (None, "null", True),
        (True, "1", True),  # the host's key equality: True == 1
        (5, "'5'", False),
    ],
)
def test_non_string_split(m, tmp_path, split, key, found):
    text = "train: train/images\nnames: [cat]\n" + (f"{key}: train/images\n" if key else "")
    yaml_path = make_dataset(tmp_path, {"train/images/a.png": (8, 6), "train/labels/a.txt": ""}, text)
    if found:
        records, _ = parse(m, yaml_path, split=split)
        assert [r.image_id for r in records] == ["a"]
        return
    err = parse_failing(m, yaml_path, ValueError, split=split)
    assert str(err) == f"{yaml_path}: no '{split}' split. Present: ['train']"


class FsPath(os.PathLike):
    """A path-like whose path, str() and format() all differ."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        if isinstance(self.path, Exception):
            raise self.path
        return self.path

    def __str__(self):
        return "<str form>"

    def __format__(self, spec):
        return "<formatted>"


@pytest.mark.parametrize(
    "make",
    [
        lambda p: 5,
        lambda p: None,
        lambda p: 2.5,
        lambda p: os.fsencode(p),
        lambda p: FsPath(os.fsencode(p)),
        lambda p: FsPath(SizeError("no path")),
        lambda p: [p],
    ],
    ids=["int", "none", "float", "bytes", "pathlike-bytes", "pathlike-raising", "list"],
)
def test_yaml_path_the_host_path_refuses(m, one_image, make):
    yaml_path = make(one_image)
    expected = host_error(lambda: pathlib.Path(yaml_path))
    err = parse_failing(m, yaml_path, type(expected))
    assert same_error(err, expected)


def test_path_like_yaml_path_is_shown_formatted(m, tmp_path):
    yaml_path = FsPath(build(tmp_path, ISSUES))
    _, caught = parse(m, yaml_path)
    assert caught == issue_warnings("<formatted>", 2, 3)
    err = parse_failing(m, yaml_path, ValueError, split="val")
    assert str(err) == "<formatted>: no 'val' split. Present: ['train']"


# --- label spaces that are odd, answer oddly, re-enter or rebind ----------------------


class NoContext:
    def category_id(self, name):
        return 1


class RaisingAttribute:
    @property
    def category_id(self):
        raise SizeError("no category_id today")


@pytest.mark.parametrize(
    "ls",
    [None, object(), types.SimpleNamespace(category_id=None), NoContext(), RaisingAttribute()],
    ids=["none", "no-category-id", "not-callable", "no-context", "raising-attribute"],
)
def test_label_space_that_cannot_answer(m, tmp_path, ls):
    expected = host_error(lambda: ls.category_id("cat", context="x.txt"))
    err = parse_failing(m, build(tmp_path / "labelled", ISSUES), type(expected), ls)
    assert same_error(err, expected)
    # Asked nothing when there are no label lines.
    records, _ = parse(m, build(tmp_path / "bare", {"images/a.png": (8, 6)}), ls)
    assert [r.image_id for r in records] == ["a"]


class Answers:
    """Answers the given ids in turn, whatever the name."""

    def __init__(self, ids):
        self.ids = iter(ids)

    def category_id(self, name, context=None):
        return next(self.ids)


def test_any_answer_but_none_is_the_category_id(m, tmp_path):
    answers = [0, False, "", [], np.int64(7), float("nan"), Touchy(), None, (), 0.0]
    lines = "".join(f"{k % 4} 0.5 0.5 0.5 0.5\n" for k in range(len(answers)))
    yaml_path = build(tmp_path, {"images/a.png": (8, 8), "labels/a.txt": lines})
    (rec,), caught = parse(m, yaml_path, Answers(answers))
    stored = [i.category_id for i in rec.instances]
    kept = [a for a in answers if a is not None]
    assert len(stored) == len(kept) and all(s is a for s, a in zip(stored, kept, strict=True))
    assert caught == []


FAILING = {
    "images/a.png": (10, 10),
    "labels/a.txt": "0 0.1 0.1 0.5 0.1 0.5 0.5\n0 1.5 .5 .2 .2\n0 0.5 0.5\n",
}


class Reentering:
    """Parses `inner` from inside every category_id call, then answers from CATS."""

    def __init__(self, m, inner):
        self.m, self.inner = m, inner
        self.results = []
        self.line = None

    def category_id(self, name, context=None):
        self.line = inspect.currentframe().f_lineno + 2
        try:
            records = self.m.parse_yolo(self.inner, LabelSpace(CATS), "unused")
            self.results.append(serial(records))
        except ValueError as exc:
            self.results.append((type(exc), str(exc)))
        return CATS.get(name)


@pytest.mark.parametrize("inner", ["other", "same", "failing"])
def test_label_space_reentering_parse_yolo(m, tmp_path, inner):
    outer_path = build(tmp_path / "outer", ISSUES)
    inner_path = {
        "other": lambda: build(tmp_path / "inner", {**ISSUES, "labels/c.txt": "0 .5 .5 .1 .1 .2 .2\n"}),
        "same": lambda: outer_path,
        "failing": lambda: build(tmp_path / "inner", FAILING),
    }[inner]()
    outer_alone = parse(m, outer_path)
    try:
        records, inner_warned = parse(m, inner_path)
        inner_alone = serial(records)
    except ValueError as exc:
        inner_alone, inner_warned = (type(exc), str(exc)), []

    ls = Reentering(m, inner_path)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = inspect.currentframe().f_lineno + 1
        records = m.parse_yolo(outer_path, ls, "unused")
    assert serial(records) == serial(outer_alone[0])
    assert ls.results == [inner_alone] * 6
    assert [(w.category, str(w.message)) for w in caught] == inner_warned * 6 + outer_alone[1]
    sites = [(w.filename, w.lineno) for w in caught]
    assert sites == [(__file__, ls.line)] * (len(inner_warned) * 6) + [(__file__, line)] * 2


class Spy:
    """Stands in for a callable: notes the clock at each call, then defers to `target`."""

    def __init__(self, target, clock):
        self.target, self.clock, self.at = target, clock, []

    def __call__(self, *args, **kwargs):
        self.at.append(self.clock())
        return self.target(*args, **kwargs)


class SpyModule(types.ModuleType):
    """Forwards to `target`, noting the clock at each attribute read."""

    def __init__(self, target, clock):
        super().__init__(target.__name__)
        self._target, self._clock, self.at = target, clock, []

    def __getattr__(self, name):
        self.at.append(self._clock())
        return getattr(self._target, name)


class SpyExts(tuple):
    """IMAGE_EXTS that notes the clock at each membership test."""

    def __contains__(self, item):
        self.at.append(self.clock())
        return super().__contains__(item)


# Lines in walk order: a.txt polygon, box, polygon; b.txt box, degenerate box. The label
# space rebinds in its answer for line 2; the clock is the number of answers given so far.
REBIND_FILES = {
    "images/a.png": (100, 80),
    "labels/a.txt": "2 0.1 0.25 0.5 0.25 0.3 0.75\n0 0.5 0.5 0.5 0.5\n1 0.1 0.2 0.4 0.2 0.4 0.6\n",
    "images/b.png": (64, 48),
    "labels/b.txt": "3 0.5 0.5 0.25 0.25\n0 1.5 0.5 0.2 0.2\n",
}
# case -> (where it is rebound, the attribute, the clock at each use of the new binding).
# A line's own answer comes after its class name and before everything else it does;
# image b is sized and recorded after line 3. A set: the uses per line are not counted.
# "builtins": the module's own binding is deleted and the new one bound among the builtins.
REBIND = {
    "_class_name": ("m", "_class_name", [2, 3, 4]),
    "require_finite": ("m", "require_finite", [2, 3, 4, 5]),
    "_from_cxcywh": ("m", "_from_cxcywh", [2, 4, 5]),
    "_from_polygon": ("m", "_from_polygon", [3]),
    "_clip": ("m", "_clip", [2, 3, 4, 5]),
    "Instance": ("m", "Instance", [2, 3, 4]),
    "_image_size": ("m", "_image_size", [3]),
    "ImageRecord": ("m", "ImageRecord", [3]),
    "IMAGE_EXTS": ("m", "IMAGE_EXTS", []),  # the listing is over before the first line
    "cv2": ("m", "cv2", [3]),
    "os": ("m", "os", [3]),
    "warnings": ("m", "warnings", [5, 5]),
    "np": ("m", "np", {2, 3, 4, 5}),
    "np.clip": ("np", "clip", [2, 2, 3, 3, 4, 4, 5, 5]),
    "np.asarray": ("np", "asarray", {2, 3, 4, 5}),
    "require_finite-in-builtins": ("builtins", "require_finite", [2, 3, 4, 5]),
}


def replacement(case, original, clock):
    """(the new binding for `case`, the spy in it)."""
    if case == "IMAGE_EXTS":
        spy = SpyExts(original)
        spy.at, spy.clock = [], clock
        return spy, spy
    if case == "np":
        spy = SpyModule(original, clock)
        return spy, spy
    spy = Spy({"cv2": cv2.imread, "os": os.path.abspath, "warnings": warnings.warn}.get(case, original), clock)
    if case == "cv2":
        return types.SimpleNamespace(IMREAD_COLOR=cv2.IMREAD_COLOR, imread=spy), spy
    if case == "os":
        return types.SimpleNamespace(path=types.SimpleNamespace(abspath=spy)), spy
    if case == "warnings":
        return types.SimpleNamespace(warn=spy), spy
    return spy, spy


class Rebinding(RecordingLabelSpace):
    """Calls `action` in its answer for line `at`."""

    def __init__(self, mapping, at, action):
        super().__init__(mapping)
        self.at, self.action = at, action

    def category_id(self, name, context=None):
        answer = super().category_id(name, context)
        if len(self.calls) == self.at:
            self.action()
        return answer


@pytest.mark.parametrize("case", REBIND)
def test_rebinding_mid_call_takes_effect_at_the_next_use(m, monkeypatch, tmp_path, case):
    yaml_path = build(tmp_path, REBIND_FILES)
    untouched = parse(m, yaml_path)
    owner_name, attr, seen = REBIND[case]
    owner = {"m": m, "np": np, "builtins": builtins}[owner_name]
    spies = []

    def clock():
        return len(ls.calls)

    def rebind():
        new, spy = replacement(case, getattr(m if owner is builtins else owner, attr), clock)
        spies.append(spy)
        if owner is builtins:
            monkeypatch.delattr(m, attr)
        monkeypatch.setattr(owner, attr, new, raising=owner is not builtins)

    ls = Rebinding(CATS, 2, rebind)
    records, caught = parse(m, yaml_path, ls)
    (spy,) = spies
    assert (set(spy.at) if isinstance(seen, set) else spy.at) == seen
    # The old binding did the earlier work, the new one (deferring to it) the rest: same outcome.
    assert (serial(records), caught) == (serial(untouched[0]), untouched[1])
    # And it stays bound for the next call, from its start.
    spy.at.clear()
    parse(m, yaml_path)
    assert spy.at


def set_name(names, i, name):
    names[i] = name


# How data.yaml's `names` map is changed after line 2, and the names the lines then give.
NAMES_CHANGED = {
    "entry": (lambda spec: set_name(spec["names"], 0, "fish"), ["bird", "cat", "dog", "fish", "fish"]),
    "map": (lambda spec: set_name(spec, "names", dict.fromkeys(range(4), "fish")), ["bird", "cat"] + ["fish"] * 3),
    "list": (lambda spec: set_name(spec, "names", ["fish"] * 4), ["bird", "cat"] + ["fish"] * 3),
    "removed": (lambda spec: spec.pop("names"), None),
}


@pytest.mark.parametrize("change, seen", NAMES_CHANGED.values(), ids=NAMES_CHANGED.keys())
def test_names_changed_mid_call_give_the_next_line_its_name(m, monkeypatch, tmp_path, change, seen):
    yaml_path = build(tmp_path, REBIND_FILES, names=dict(enumerate(NAMES)))
    specs = []

    def safe_load(f):
        specs.append(yaml.safe_load(f))
        return specs[-1]

    monkeypatch.setattr(m, "yaml", types.SimpleNamespace(safe_load=safe_load))
    ls = Rebinding(CATS, 2, lambda: change(specs[0]))
    if seen is None:
        assert str(parse_failing(m, yaml_path, ValueError, ls)) == "data.yaml has no usable 'names' entry"
        return
    parse(m, yaml_path, ls)
    assert [name for name, _ in ls.calls] == seen


@pytest.mark.parametrize("name", ["_class_name", "require_finite", "_from_cxcywh", "Instance", "np", "cv2"])
def test_unbinding_mid_call_is_a_name_error_at_the_next_use(m, monkeypatch, tmp_path, name):
    yaml_path = build(tmp_path, REBIND_FILES)
    ls = Rebinding(CATS, 2, lambda: monkeypatch.delattr(m, name))
    err = parse_failing(m, yaml_path, NameError, ls)
    assert str(err) == f"name '{name}' is not defined"


# --- threads ------------------------------------------------------------------------


class WarnRecorder:
    """Bound as the module's `warnings`: keeps each thread's warnings apart."""

    def __init__(self):
        self.by_thread = {}

    def warn(self, message, category, stacklevel):
        self.by_thread.setdefault(threading.get_ident(), []).append((category, message, stacklevel))

    def take(self):
        return self.by_thread.pop(threading.get_ident(), [])


class Events(LabelSpace):
    """The host's label space, noting which call answers each line."""

    def __init__(self, mapping, events, call):
        super().__init__(mapping)
        self.events, self.call = events, call

    def category_id(self, name, context=""):
        self.events.append(self.call)
        return super().category_id(name, context)


def test_threads_parsing_the_same_datasets_at_once(m, monkeypatch, tmp_path):
    many = "".join(f"{k % 4} 0.{k % 9 + 1} 0.5 0.2 0.3\n" for k in range(60))
    paths = [
        build(tmp_path / "issues", {**ISSUES, "labels/c.txt": many}),
        # Not ASCII, and separated by a no-break space: read through the host's own str operations.
        build(tmp_path / "text", {"images/é.png": (30, 20), "labels/é.txt": many.replace(" ", "\u00a0")}),
        build(tmp_path / "failing", {**ISSUES, "labels/c.txt": many + "0 1 2 3\n"}),
    ]
    recorder = WarnRecorder()
    monkeypatch.setattr(m, "warnings", recorder)

    def outcome(path, ls):
        try:
            result = serial(m.parse_yolo(path, ls, "unused"))
        except ValueError as exc:
            result = (type(exc), str(exc))
        return result, recorder.take()

    alone = [outcome(p, LabelSpace(CATS)) for p in paths]
    assert [type(r) for r, _ in alone] == [list, list, tuple]
    assert [len(w) for _, w in alone] == [2, 0, 0]

    # At least `rounds`; more, up to `most`, until the calls ran at the same
    # time, which a loaded machine may not schedule in the first few.
    threads, calls, rounds, most = 4, 5, 3, 30
    start = threading.Barrier(threads)
    events, results, errors = [], {}, []

    def worker(r, t):
        try:
            start.wait()
            for c in range(calls):
                which = (t + c) % len(paths)
                results[t, c] = which, outcome(paths[which], Events(CATS, events, (r, t, c)))
        except BaseException as exc:  # reported below, with the thread that raised it
            errors.append((t, exc))

    def overlapped():
        # Some call's lines were answered around another's.
        first = {call: events.index(call) for call in set(events)}
        last = {call: len(events) - 1 - events[::-1].index(call) for call in set(events)}
        return any(first[a] < first[b] < last[a] for a in first for b in first if a != b)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        r = 0
        while r < rounds or (r < most and not overlapped()):
            pool = [threading.Thread(target=worker, args=(r, t)) for t in range(threads)]
            for thread in pool:
                thread.start()
            for thread in pool:
                thread.join()
            assert errors == []
            assert len(results) == threads * calls
            for which, got in results.values():
                assert got == alone[which]
            results.clear()
            r += 1
    finally:
        sys.setswitchinterval(interval)
    assert overlapped(), f"no two calls ran at the same time in {r} rounds"


# --- KeyboardInterrupt and MemoryError from a callback --------------------------------


def raising_on_call(n, exc, target=None):
    calls = []

    def callback(*args, **kwargs):
        calls.append(None)
        if len(calls) == n:
            raise exc
        return target(*args, **kwargs) if target else None

    return callback


@pytest.mark.parametrize(
    "callback, exc_type",
    [
        ("category_id", MemoryError),
        ("require_finite", MemoryError),
        ("Instance", MemoryError),
        ("append", MemoryError),
        ("append", KeyboardInterrupt),
        ("warn", MemoryError),
        ("warn", KeyboardInterrupt),
    ],
)
def test_interrupt_and_memory_error_from_a_callback_arrive_as_raised(m, monkeypatch, tmp_path, callback, exc_type):
    yaml_path = build(tmp_path, ISSUES)
    exc = exc_type("from the callback")
    ls = LabelSpace(CATS)
    if callback == "category_id":
        monkeypatch.setattr(ls, "category_id", raising_on_call(4, exc, ls.category_id))
    elif callback == "require_finite":
        monkeypatch.setattr(m, "require_finite", raising_on_call(4, exc))
    elif callback == "Instance":
        monkeypatch.setattr(m, "Instance", raising_on_call(2, exc, m.Instance))
    elif callback == "append":
        append = raising_on_call(2, exc)
        monkeypatch.setattr(
            m, "ImageRecord", lambda **kw: types.SimpleNamespace(instances=types.SimpleNamespace(append=append))
        )
    else:
        monkeypatch.setattr(m, "warnings", types.SimpleNamespace(warn=raising_on_call(1, exc)))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(exc_type) as excinfo:
            m.parse_yolo(yaml_path, ls, "unused")
    assert excinfo.value is exc
    assert exc.__context__ is None and exc.__cause__ is None
    assert caught == []
