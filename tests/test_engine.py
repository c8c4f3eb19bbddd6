"""The engine: yolo_txt's own walk with a size source, a problem list and a tally."""

import pathlib
import re
import warnings

import numpy as np
import pytest
from conftest import RecordingLabelSpace, write_image

from velmor_rt.data.parsers._yolo_txt_core import engine

NAMES = {"names": ["cat", "dog"], "train": "train/images"}


class KeepAll:
    def category_id(self, name, context=None):
        return name


class Sizes:
    """A size source that answers from a table and records the protocol."""

    def __init__(self, table):
        self.table = table
        self.calls = []

    def start(self, paths):
        self.calls.append(("start", [p.rsplit("/", 1)[1] for p in paths]))

    def take(self, i):
        self.calls.append(("take", i))
        return self.table[i]

    def stop(self):
        self.calls.append(("stop",))


def box_rows(records):
    return [(r.image_id, r.width, r.height, [(i.category_id, i.box.tobytes()) for i in r.instances]) for r in records]


def test_defaults_walk_as_parse_yolo_and_hand_back_the_tally(m, dataset):
    yaml_path = dataset(
        {
            "train/images/a.png": (40, 20),
            "train/images/b.png": (10, 10),
            "train/labels/a.txt": "0 0.5 0.5 0.5 0.5\n1 0.1 0.1 0.2 0.1 0.3 0.3\n0 2 2 0.1 0.1\n",
        },
        NAMES,
    )
    with pytest.warns(UserWarning):
        expected = m.parse_yolo(yaml_path, KeepAll(), "")
    records, tally = engine.walk(yaml_path, KeepAll(), "train", warn=False)
    assert box_rows(records) == box_rows(expected)
    assert tally == {
        "images": 2,
        "labelled": 1,
        "instances": 2,
        "categories": {"cat": 1, "dog": 1},
        "degenerate box dropped": 1,
        "polygon converted to axis-aligned box": 1,
    }
    assert engine.walk(yaml_path, KeepAll(), "train", keep=False, warn=False)[0] is None
    uncounted = engine.walk(yaml_path, KeepAll(), "train", warn=False, count=False)[1]
    assert (uncounted["instances"], uncounted["categories"], uncounted["images"]) == (0, {}, 2)


def test_warnings_land_on_the_line_that_called_the_calling_function(dataset):
    yaml_path = dataset({"train/images/a.png": (8, 8), "train/labels/a.txt": "0 3 3 0.1 0.1\n"}, NAMES)

    def wrapper():
        return engine.walk(yaml_path, KeepAll(), "train")

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        wrapper()
        line = wrapper.__code__.co_firstlineno + 5
    assert [(str(w.message), w.lineno, w.filename) for w in caught] == [
        (f"{yaml_path}: degenerate box dropped (x1)", line, __file__)
    ]


def test_problems_are_recorded_in_walk_order_and_the_walk_goes_on(m, dataset):
    yaml_path = dataset(
        {
            "train/images/a.png": (8, 8),
            "train/images/b.png": b"not an image",
            "train/images/c.png": (8, 8),
            "train/labels/a.txt": "0 0.5 0.5\n\n7 0.5 0.5 0.1 0.1\n0 0.5 x 0.1 0.1\n1 0.5 0.5 0.2 0.2\n",
            "train/labels/b.txt": "x 0.5 0.5 0.1 0.1\n0 0.5 0.5 0.1 0.1\n",
            "train/labels/c.txt": b"\xff\n",
        },
        NAMES,
    )
    with pytest.raises(ValueError) as first:
        m.parse_yolo(yaml_path, KeepAll(), "")
    problems = []
    records, tally = engine.walk(yaml_path, KeepAll(), "train", problems=problems, warn=False)
    found = [(scope, place.rsplit("/", 2)[-2:], line, type(e).__name__) for scope, place, line, e in problems]
    assert found == [
        ("line", ["labels", "a.txt"], 1, "ValueError"),
        ("line", ["labels", "a.txt"], 3, "ValueError"),
        ("line", ["labels", "a.txt"], 4, "ValueError"),
        ("image", ["images", "b.png"], None, "ValueError"),
        ("line", ["labels", "b.txt"], 1, "ValueError"),
        ("label", ["labels", "c.txt"], None, "UnicodeDecodeError"),
    ]
    assert str(problems[0][3]) == str(first.value)
    assert "could not convert string to float" in str(problems[2][3])
    # The unreadable image has no record; the others keep what their good lines gave.
    assert [r.image_id for r in records] == ["a", "c"] and len(records[0].instances) == 1
    assert (tally["images"], tally["labelled"], tally["instances"]) == (3, 3, 1)


@pytest.mark.parametrize(
    "files, data_yaml, split, scope",
    [
        ({}, None, "train", "data.yaml"),
        ({}, "- a list\n", "train", "data.yaml"),
        ({}, NAMES, "val", "split"),
        ({"train/images/a.txt": "x", "train/labels/a.txt": ""}, NAMES, "train", "split"),
    ],
)
def test_a_problem_of_the_file_or_split_ends_the_walk(m, dataset, files, data_yaml, split, scope):
    yaml_path = dataset(files, data_yaml)
    with pytest.raises(Exception) as raised:
        m.parse_yolo(yaml_path, KeepAll(), "", split)
    problems = []
    assert engine.walk(yaml_path, KeepAll(), split, problems=problems)[0] == []
    assert [(p[0], type(p[3]), str(p[3])) for p in problems] == [(scope, raised.type, str(raised.value))]


def test_sizes_come_from_the_source_while_the_genuine_decoder_is_bound(m, dataset, monkeypatch):
    yaml_path = dataset(
        {f"train/images/{n}.png": (4, 4) for n in "abc"} | {"train/labels/c.txt": "0 0.5 0.5 0.5 0.5\n"}, NAMES
    )
    labelspace = RecordingLabelSpace({"cat": 0})
    sizes = Sizes([(100, 50), (200, 60), (300, 70)])
    records, _ = engine.walk(yaml_path, labelspace, "train", sizes=sizes)
    assert [(r.width, r.height) for r in records] == [(100, 50), (200, 60), (300, 70)]
    assert records[2].instances[0].box.tolist() == [75.0, 17.5, 225.0, 52.5]
    assert sizes.calls == [("start", ["a.png", "b.png", "c.png"]), ("take", 0), ("take", 1), ("take", 2), ("stop",)]

    # Rebound from a callback, the decoder it finds is called from that image on.
    class Rebinding(RecordingLabelSpace):
        def category_id(self, name, context=None):
            monkeypatch.setattr(m, "_image_size", lambda path: (9, 9))
            return 0

    yaml_path = dataset({"train/labels/a.txt": "0 0.5 0.5 0.5 0.5\n"}, NAMES)
    sizes = Sizes([(100, 50)] * 3)
    records, _ = engine.walk(yaml_path, Rebinding({}), "train", sizes=sizes)
    assert [(r.width, r.height) for r in records] == [(100, 50), (9, 9), (9, 9)]
    assert sizes.calls[-2:] == [("take", 0), ("stop",)]


def test_none_from_the_source_is_decoded_again_by_the_walk(m, dataset):
    """A source's None proves nothing about the image: the walk decodes it itself, and
    only an image that fails there too is unreadable (the source stopped then)."""
    files = {"train/images/a.png": (4, 4), "train/images/b.png": (6, 3), "train/images/c.png": b""}
    files["train/labels/x"] = ""
    yaml_path = dataset(files, NAMES)
    sizes = Sizes([None, None, None])
    with pytest.raises(ValueError, match=r"/c\.png: cannot read image\. YOLO labels are normalised"):
        engine.walk(yaml_path, KeepAll(), "train", sizes=sizes)
    assert sizes.calls[-1] == ("stop",)

    problems = []
    records, _ = engine.walk(yaml_path, KeepAll(), "train", sizes=Sizes([None, None, None]), problems=problems)
    assert [(r.width, r.height) for r in records] == [(4, 4), (6, 3)] and [p[0] for p in problems] == ["image"]

    with pytest.raises(TypeError, match="problems must be a list"):
        engine.walk(yaml_path, KeepAll(), "train", problems=())


def test_a_label_file_whose_existence_cannot_be_checked_is_the_images_problem(tmp_path, monkeypatch):
    # The label path is 5 bytes longer than the image's: past the longest path the
    # system takes, so exists() raises, and the file is not known to be there.
    deep = tmp_path
    while len(str(deep)) < 4096 - 300:
        deep = deep / ("d" * 200)
    split = deep / ("s" * (4096 - 3 - len(str(deep)) - len("/i/a.png") - 1))
    (split / "i").mkdir(parents=True)
    (split / "labels").mkdir()
    write_image(split / "i/a.png", 4, 4)
    yaml_path = tmp_path / "data.yaml"
    yaml_path.write_text(f"train: {split}/i\nnames: [cat]\n")
    native = []
    engine.walk(str(yaml_path), KeepAll(), "train", problems=native)
    by_methods = []
    original = pathlib.Path.exists
    monkeypatch.setattr(pathlib.Path, "exists", lambda self: original(self))  # the path methods are called
    engine.walk(str(yaml_path), KeepAll(), "train", problems=by_methods)
    places = [[(s, p.endswith("/i/a.png"), type(e)) for s, p, _, e in found] for found in (native, by_methods)]
    assert places[0] == places[1] == [("image", True, OSError)]


LINES = (
    "0 0.5 0.5 0.25 0.5\n"  # a centre box: the first of class 0
    "1 0.9375 0.25 0.25 0.25\n"  # past the right edge: clamped, the first of class 1
    "0 0.375 0.25 0.625 0.25 0.625 0.75 0.375 0.75\n"  # line 1's box as a polygon: a repeat
    "\n"
    "1 1.25 0.5 0.125 0.25\n"  # wholly outside: clamped to nothing, dropped
    "0 0.5\n"  # a problem: never boxed
    "0 0.25 0.75 0.0625 0.0625\n"  # 4x3 pixels: only under a larger minimum
    "1 0.5 0.5 0.25 0.25\n"  # nothing to say
    "0 0.96875 0.5 0.125 0.25\n"  # 2 pixels past the right edge: 3% of it
)


@pytest.mark.parametrize("rebound", [False, True], ids=["native", "converters_rebound"])
@pytest.mark.parametrize("min_box, clamp_slack", [(0.0, 0.0), (3.5, 0.05)])
def test_lines_receive_the_boxed_lines_a_finding_may_be_about(m, dataset, monkeypatch, rebound, min_box, clamp_slack):
    yaml_path = dataset({"train/images/a.png": (64, 48), "train/labels/a.txt": LINES}, NAMES)
    if rebound:  # called through Python: the box comes back clamped, and stands for both
        original = m._from_cxcywh
        monkeypatch.setattr(m, "_from_cxcywh", lambda v, w, h: original(v, w, h))
    plain_problems, lines_problems = [], []
    plain = engine.walk(yaml_path, KeepAll(), "train", problems=plain_problems, warn=False)
    walked = engine.walk(
        yaml_path,
        KeepAll(),
        "train",
        problems=lines_problems,
        warn=False,
        lines=True,
        min_box=min_box,
        clamp_slack=clamp_slack,
    )
    lines = walked[1].pop("lines")
    assert box_rows(walked[0]) == box_rows(plain[0]) and walked[1] == plain[1]
    assert [p[:3] for p in lines_problems] == [p[:3] for p in plain_problems]
    label = str(pathlib.Path(yaml_path).parent.resolve() / "train/labels/a.txt")
    rec = walked[0][0]
    centre, right, outside = (24.0, 12.0, 40.0, 36.0), (52.0, 6.0, 64.0, 18.0), (64.0, 18.0, 64.0, 30.0)
    raw_right, raw_outside = (right, outside) if rebound else ((52.0, 6.0, 68.0, 18.0), (76.0, 18.0, 84.0, 30.0))
    expected = [
        (rec, label, 1, 0, centre, centre, True, None, True),
        (rec, label, 2, 1, raw_right, right, True, None, True),
        (rec, label, 3, 0, centre, centre, True, 1, False),
    ]
    if not rebound:  # the dropped box was clamped: nothing is left to tell it by otherwise
        expected.append((rec, label, 5, 1, raw_outside, outside, False, None, False))
    if min_box:
        expected.append((rec, label, 7, 0, (14.0, 34.5, 18.0, 37.5), (14.0, 34.5, 18.0, 37.5), True, None, False))
    if not rebound and not clamp_slack:  # within a slack of 5%
        expected.append((rec, label, 9, 0, (58.0, 18.0, 66.0, 30.0), (58.0, 18.0, 64.0, 30.0), True, None, False))
    # Read in turn, by index from either end, or by the test that kept them: the same facts.
    assert list(lines) == expected and len(lines) == len(expected)
    assert [lines[k] for k in range(-len(expected), len(expected))] == expected * 2
    assert list(lines.of("repeat")) == [f for f in expected if f[7] is not None]
    assert list(lines.of("first")) == [f for f in expected if f[8]]
    for k in (len(expected), -len(expected) - 1):
        with pytest.raises(IndexError, match="LineFacts index out of range"):
            lines[k]
    with pytest.raises(ValueError, match="of: unknown test 'repeats'; the tests are 'repeat', 'first'"):
        lines.of("repeats")


# The facts of LINES each selection of tests hands over (min_box 3.5, no slack):
# (line, earlier, first, tiny, past_side); a test not asked for reads as none.
SELECTED_TESTS = {
    "repeat": (["repeat"], [(3, 1, False, False, None)]),
    "first": (["first"], [(1, None, True, False, None), (2, None, True, False, None)]),
    "tiny": (["tiny"], [(7, None, False, True, None)]),
    "past": (["past"], [(line, None, False, False, "width") for line in (2, 5, 9)]),
    "all_but_repeat": (
        ("first", "tiny", "past"),
        [
            (1, None, True, False, None),
            (2, None, True, False, "width"),
            (5, None, False, False, "width"),
            (7, None, False, True, None),
            (9, None, False, False, "width"),
        ],
    ),
    "none": ([], []),
}


@pytest.mark.parametrize("tests, expected", SELECTED_TESTS.values(), ids=SELECTED_TESTS.keys())
def test_line_facts_runs_only_the_tests_asked_for(dataset, tests, expected):
    yaml_path = dataset({"train/images/a.png": (64, 48), "train/labels/a.txt": LINES}, NAMES)
    options = dict(problems=[], warn=False, lines=True, line_facts=tests, min_box=3.5)
    _, tally = engine.walk(yaml_path, KeepAll(), "train", **options)
    assert [(f.line, f.earlier, f.first, f.tiny, f.past_side) for f in tally["lines"]] == expected


def test_line_facts_names_only_the_four_tests(dataset):
    yaml_path = dataset({"train/images/a.png": (64, 48), "train/labels/a.txt": LINES}, NAMES)
    for names, shown in ((["first", "repeats"], "'repeats'"), ([1], "1")):
        message = f"line_facts: unknown test {shown}; the tests are 'repeat', 'first', 'tiny' and 'past'"
        with pytest.raises(ValueError, match=re.escape(message)):
            engine.walk(yaml_path, KeepAll(), "train", lines=True, line_facts=names)


def test_a_repeat_is_of_the_same_image_and_class(m, dataset):
    # Two images of one stem read the same label file, each in its turn: neither
    # repeats the other's lines, and a class's first box is the walk's first.
    text = "0 0.25 0.25 0.5 0.5\n1 0.25 0.25 0.5 0.5\n0 0.25 0.25 0.5 0.5\n"
    files = {"train/images/a.png": (8, 8), "train/images/a.jpg": (8, 8), "train/labels/a.txt": text}
    records, tally = engine.walk(dataset(files, NAMES), KeepAll(), "train", warn=False, lines=True)
    assert [(records.index(f[0]), f[2], f[7], f[8]) for f in tally["lines"]] == [
        (0, 1, None, True),
        (0, 2, None, True),
        (0, 3, 1, False),
        (1, 3, 1, False),
    ]


def test_repeats_among_thousands_of_whole_pixel_boxes_are_each_found(dataset):
    """Boxes on whole pixels (their floats' low bits all zero), each written twice
    far apart and in two classes, in a large file then a small one: every repeat
    names its first line, and none is of the other file."""
    rng = np.random.default_rng(3)
    cells = [(c, x, y) for c in (0, 1) for x in range(50) for y in range(40)]
    order = rng.permutation(len(cells) * 2) % len(cells)
    big = "".join(f"{cells[k][0]} {(cells[k][1] + 0.5) / 50} {(cells[k][2] + 0.5) / 40} 0.02 0.025\n" for k in order)
    small = "0 0.01 0.0125 0.02 0.025\n" * 2
    files = {"train/images/a.png": (50, 40), "train/labels/a.txt": big, "train/images/b.png": (50, 40)}
    records, tally = engine.walk(dataset(files | {"train/labels/b.txt": small}, NAMES), KeepAll(), "train", lines=True)
    first, expected = {}, []
    for line, k in enumerate(order, 1):
        if k in first:
            expected.append((0, line, first[k]))
        first.setdefault(k, line)
    expected.append((1, 2, 1))
    got = [(records.index(f.record), f.line, f.earlier) for f in tally["lines"].of("repeat")]
    assert got == expected and len(got) == len(cells) + 1


def test_a_spec_handed_over_is_read_in_place_of_the_file(dataset, tmp_path):
    yaml_path = dataset({"train/images/a.png": (10, 10), "train/labels/a.txt": "1 0.5 0.5 0.2 0.2\n"}, NAMES)
    pathlib.Path(yaml_path).write_text("not: [what the walk reads\n")
    records, _ = engine.walk(yaml_path, KeepAll(), "train", spec={"names": ["x", "y"], "train": "train/images"})
    assert [i.category_id for i in records[0].instances] == ["y"]
    # The file's directory still resolves the split.
    found = []
    engine.walk(str(tmp_path / "elsewhere" / "data.yaml"), KeepAll(), "train", spec=NAMES, problems=found)
    assert [(scope, type(exc)) for scope, _, _, exc in found] == [("split", ValueError)]


# Each case's line follows "0 0.5 0.5 0.5 0.5" in the label file of a 64x48
# image, so that it is never the first of its class: it is handed over only
# for what the case is about (min_box 2, clamp_slack 0.01).
FACT_CASES = {
    # 1x24 pixels: under the minimum, within the image.
    "tiny": ("0 0.25 0.5 0.015625 0.5", dict(kept=True, tiny=True, width=1.0, height=24.0, past_side=None)),
    # 52..68 wide: 4 pixels past the right edge, 1/16 of the width.
    "past_the_width": ("0 0.9375 0.5 0.25 0.25", dict(kept=True, width=12.0, height=12.0, past_side="width", past=4.0)),
    # 4 pixels (1/16) past the right, 6 (1/8) past the bottom: the height by share.
    "past_the_height_further": ("0 0.9375 1 0.25 0.25", dict(width=12.0, height=6.0, past_side="height", past=6.0)),
    # 8 past the left and 6 past the bottom, 1/8 of each side: the width wins a tie.
    "a_tie_goes_to_the_width": ("0 0 1 0.25 0.25", dict(width=8.0, height=6.0, past_side="width", past=8.0)),
    # Past the bottom by a share no float32 holds.
    "past_by_an_inexact_share": ("0 0.5 1.07 0.25 0.25", dict(width=16.0, past_side="height")),
    # 76..84, wholly right of the image: clamped to nothing, dropped, never tiny.
    "dropped_past_the_image": ("0 1.25 0.5 0.125 0.25", dict(kept=False, width=0.0, past_side="width", past=20.0)),
    # Half a pixel past the right edge, under 1% of the width: nothing to say.
    "within_the_slack": ("0 0.8828125 0.5 0.25 0.25", None),
}


SEQUENCE_FIELDS = ("record", "label", "line", "class_id", "raw", "box", "kept", "earlier", "first")


def checker_past_image(raw, width, height, slack):
    """The side a box before clamping ran furthest past by share, as the checker words it."""
    x1, y1, x2, y2 = raw
    worst = (None, 0.0, 0.0)
    if width > 0 and (past := max(-x1, x2 - width, 0.0)) > slack * width:
        worst = ("width", past, past / width)
    if height > 0 and (past := max(-y1, y2 - height, 0.0)) > slack * height and (past / height > worst[2]):
        worst = ("height", past, past / height)
    return worst


def one_fact(m, dataset, monkeypatch, line, sizes):
    yaml_path = dataset({"train/images/a.png": (64, 48), "train/labels/a.txt": f"0 0.5 0.5 0.5 0.5\n{line}\n"}, NAMES)
    if sizes != "int":
        original = m._image_size
        monkeypatch.setattr(m, "_image_size", lambda path: tuple(sizes(v) for v in original(path)))
    records, tally = engine.walk(yaml_path, KeepAll(), "train", warn=False, lines=True, min_box=2.0, clamp_slack=0.01)
    lines = list(tally["lines"])
    assert [f.line for f in lines][:1] == [1]
    return records[0], lines[1:]


@pytest.mark.parametrize("sizes", ["int", np.int64, float], ids=["int", "numpy_int", "float"])
@pytest.mark.parametrize("case", FACT_CASES)
def test_a_line_fact_carries_what_its_finding_says(m, dataset, monkeypatch, case, sizes):
    line, expected = FACT_CASES[case]
    rec, facts = one_fact(m, dataset, monkeypatch, line, sizes)
    if expected is None:
        assert facts == []
        return
    [fact] = facts
    assert type(fact) is engine.LineFact and len(fact) == 9
    record, label, lineno, cid, raw, box, kept, earlier, first = fact
    assert (record, lineno, cid, earlier, first) == (rec, 2, 0, None, False) and label.endswith("/labels/a.txt")
    assert tuple(fact) == tuple(getattr(fact, k) for k in SEQUENCE_FIELDS)
    assert all(type(v) is float for v in raw + box) and (len(raw), len(box)) == (4, 4)
    assert (fact.width, fact.height) == (box[2] - box[0], box[3] - box[1])
    want = dict(kept=True, tiny=False) | expected
    assert {k: getattr(fact, k) for k in want} == want
    # The side, its pixels and its share, bit for bit as the checker's own arithmetic.
    assert (fact.past_side, fact.past, fact.share) == checker_past_image(raw, 64, 48, 0.01)


def test_the_checkers_sides_are_shared_texts(m, dataset, monkeypatch):
    line = FACT_CASES["past_the_width"][0]
    facts = one_fact(m, dataset, monkeypatch, line, "int")[1] + one_fact(m, dataset, monkeypatch, line, "int")[1]
    assert facts[0].past_side is facts[1].past_side == "width"


def test_a_side_float_refuses_leaves_no_box_past_the_image(m, dataset, monkeypatch):
    # The converters take float() of the sides too, so this one refuses only the
    # first time: when the facts measure the image, before its first line.
    class Side(int):
        refusals = [ValueError("not now")]

        def __float__(self):
            if self.refusals:
                raise self.refusals.pop()
            return float(int(self))

    rec, facts = one_fact(m, dataset, monkeypatch, FACT_CASES["past_the_width"][0], Side)
    assert facts == [] and Side.refusals == [] and rec.instances[1].box.tolist() == [52.0, 18.0, 64.0, 30.0]


def layout_split(dataset):
    """A val split found through its `valid` entry, with stems pathlib and a plain split would disagree on."""
    files = {
        "valid/images/..png": (4, 4),  # stem ".", label "..txt"
        "valid/images/a.b.png": (4, 4),
        "valid/images/c.png": b"not an image",
        "valid/images/notes.txt": "not an image file",
        "valid/labels/a.b.txt": "0 0.5\n",  # a problem, placed at the file the walk read
    }
    yaml_path = dataset(files, {"names": ["cat"], "valid": "valid/images"})
    root = pathlib.Path(yaml_path).parent.resolve()
    return yaml_path, str(root / "valid/images"), str(root / "valid/labels")


def by_path_methods(monkeypatch, refuse_stem_of=None):
    """Makes the walk list and read through the path objects' own methods; returns
    the directories listed."""
    listed, iterdir, stem = [], pathlib.Path.iterdir, pathlib.PurePath.stem

    def wrapped(self):
        listed.append(str(self))
        return iterdir(self)

    def refusing(self):
        if self.name == refuse_stem_of:
            raise OSError("no stem")
        return stem.__get__(self)

    monkeypatch.setattr(pathlib.Path, "iterdir", wrapped)
    monkeypatch.setattr(pathlib.PurePath, "stem", property(refusing))
    return listed


@pytest.mark.parametrize("route", ["native", "path_methods"])
def test_layout_is_what_the_walk_resolved_and_listed(dataset, monkeypatch, route):
    yaml_path, images, labels = layout_split(dataset)
    listed = by_path_methods(monkeypatch) if route == "path_methods" else []
    problems = []
    records, tally = engine.walk(yaml_path, KeepAll(), "val", problems=problems, warn=False, layout=True)
    layout = tally["layout"]
    assert type(layout) is engine.SplitLayout and (layout.images_dir, layout.labels_dir) == (images, labels)
    assert type(layout.images) is tuple and {type(i) for i in layout.images} == {engine.ListedImage}
    assert layout.images == (
        (f"{images}/..png", ".", f"{labels}/..txt"),
        (f"{images}/a.b.png", "a.b", f"{labels}/a.b.txt"),
        (f"{images}/c.png", "c", f"{labels}/c.txt"),  # unreadable, still listed
    )
    assert [(i.path, i.stem, i.label) for i in layout.images] == list(layout.images)
    # The walk's own places are the layout's texts.
    assert [(s, p) for s, p, _, _ in problems] == [("line", layout.images[1].label), ("image", layout.images[2].path)]
    assert [r.image_id for r in records] == [".", "a.b"]
    assert listed == ([images] if route == "path_methods" else [])
    for without in ({}, {"layout": False}):
        assert "layout" not in engine.walk(yaml_path, KeepAll(), "val", problems=[], warn=False, **without)[1]


def test_an_image_the_walk_cannot_describe_is_left_out_of_the_layout(dataset, monkeypatch):
    yaml_path, images, labels = layout_split(dataset)
    by_path_methods(monkeypatch, refuse_stem_of="a.b.png")
    problems = []
    layout = engine.walk(yaml_path, KeepAll(), "val", problems=problems, warn=False, layout=True)[1]["layout"]
    assert [i.stem for i in layout.images] == [".", "c"]
    assert [(s, str(p).rsplit("/", 1)[1], type(e)) for s, p, _, e in problems][0] == ("image", "a.b.png", OSError)


@pytest.mark.parametrize(
    "files, data_yaml, split, images",
    [
        ({}, None, "train", None),  # no data.yaml
        ({"train/images/a.png": (4, 4)}, NAMES, "val", None),  # no such split
        ({"train/images/a.png": (4, 4)}, NAMES, "train", None),  # no labels directory
        ({"train/images/a.txt": "x", "train/labels/a.txt": ""}, NAMES, "train", ()),  # nothing listed
        ({"train/images/a.png": (4, 4), "train/labels/a.txt": ""}, NAMES, "train", "iterdir raises"),
    ],
    ids=["no_data_yaml", "no_split", "no_labels_dir", "no_images", "listing_fails"],
)
def test_layout_of_a_split_that_did_not_resolve_or_list(dataset, monkeypatch, files, data_yaml, split, images):
    yaml_path = dataset(files, data_yaml)
    if images == "iterdir raises":
        monkeypatch.setattr(pathlib.Path, "iterdir", lambda self: (_ for _ in ()).throw(OSError("unlistable")))
        images = ()
    problems = []
    layout = engine.walk(yaml_path, KeepAll(), split, problems=problems, layout=True)[1]["layout"]
    assert len(problems) == 1
    if images is None:
        assert layout is None
    else:
        root = pathlib.Path(yaml_path).parent.resolve()
        assert layout == (str(root / "train/images"), str(root / "train/labels"), images)


@pytest.fixture
def failing_hook():
    """decoder_lines set to a hook that raises what the test gives it; unset after."""

    def set_to(exc):
        def hook(path, text):
            raise exc

        engine.decoder_lines(hook)

    yield set_to
    engine.decoder_lines(None)


def test_a_failing_decoder_lines_hook_is_no_fault_of_the_image(failing_hook, dataset, monkeypatch):
    """What the hook raises is reported as unraisable and the walk goes on with
    the image's size; an interrupt from it ends the walk."""
    yaml_path = dataset({"train/images/a.jpg": (20, 10), "train/labels/a.txt": "0 0.5 0.5 0.2 0.2\n"}, NAMES)
    image = pathlib.Path(yaml_path).parent / "train" / "images" / "a.jpg"
    image.write_bytes(image.read_bytes()[:-40])  # cut short: the decoder writes a line
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: unraisable.append((u.err_msg, u.exc_value)))
    failing_hook(ValueError("the hook's own"))
    problems = []
    records, _ = engine.walk(yaml_path, KeepAll(), "train", problems=problems, warn=False)
    assert ([(r.width, r.height) for r in records], problems) == ([(20, 10)], [])
    [(message, exc)] = unraisable
    assert (message, str(exc)) == (f"Exception ignored in the decoder lines' hook for {str(image)!r}", "the hook's own")
    failing_hook(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        engine.walk(yaml_path, KeepAll(), "train", problems=[], warn=False)


def ranges_split(dataset):
    """A split whose walk meets a problem of each place, repeats, a first box per
    class and names that sort apart from their stems."""
    files = {f"train/images/{name}.png": (8 + k, 6) for k, name in enumerate(["a", "a.b", "b", "c", "é", "z"])}
    files["train/images/bad.png"] = b"not an image"
    files["train/images/notes.txt"] = "not listed"
    files["train/labels/a.txt"] = "0 0.5 0.5 0.5 0.5\n0 0.5 0.5 0.5 0.5\n"
    files["train/labels/b.txt"] = "1 0.5 0.5 0.9 0.9\nx\n"
    files["train/labels/bad.txt"] = "0 0.5 0.5 0.1 0.1\n"
    files["train/labels/é.txt"] = "1 0.1 0.1 0.05 0.05\n"
    files["train/labels/z.txt"] = "0 1.2 0.5 0.5 0.5\n"
    return dataset(files, NAMES)


def walked(yaml_path, **options):
    problems = []
    records, tally = engine.walk(
        yaml_path, KeepAll(), "train", problems=problems, warn=False, lines=True, min_box=3, layout=True, **options
    )
    facts = [(f.label, f.line, f.class_id, f.earlier, f.first, f.tiny, f.past_side) for f in tally.pop("lines")]
    problems = [(scope, place, line, type(exc), str(exc)) for scope, place, line, exc in problems]
    return box_rows(records), problems, facts, tally


@pytest.mark.parametrize("size", [1, 2, 3, 7])
def test_the_walk_of_a_listings_ranges_is_the_whole_walk(dataset, size):
    yaml_path = ranges_split(dataset)
    names = engine.listing(yaml_path, "train")
    assert names == ["a.b.png", "a.png", "b.png", "bad.png", "c.png", "z.png", "é.png"]
    whole = walked(yaml_path)
    parts = [walked(yaml_path, names=names[k : k + size]) for k in range(0, len(names), size)]
    assert [row for part in parts for row in part[0]] == whole[0]
    assert [problem for part in parts for problem in part[1]] == whole[1]
    # A range's first box of a class is the first of that range.
    assert [fact[:4] + fact[5:] for part in parts for fact in part[2]] == [fact[:4] + fact[5:] for fact in whole[2]]
    layouts = [part[3].pop("layout") for part in parts]
    whole_layout = whole[3].pop("layout")
    assert tuple(image for layout in layouts for image in layout.images) == whole_layout.images
    assert {layout[:2] for layout in layouts} == {whole_layout[:2]}
    for key in ("images", "labelled", "instances"):
        assert sum(part[3][key] for part in parts) == whole[3][key]


@pytest.mark.parametrize(
    "files, data_yaml, split, error",
    [
        ({}, None, "train", FileNotFoundError),
        ({"train/images/a.png": (4, 4)}, NAMES, "val", ValueError),
        ({"train/images/a.png": (4, 4)}, NAMES, "train", ValueError),  # no labels directory
    ],
    ids=["no_data_yaml", "no_split", "no_labels_dir"],
)
def test_listing_raises_what_the_walk_records(dataset, files, data_yaml, split, error):
    yaml_path = dataset(files, data_yaml)
    problems = []
    engine.walk(yaml_path, KeepAll(), split, problems=problems, warn=False)
    with pytest.raises(error) as raised:
        engine.listing(yaml_path, split)
    assert str(raised.value) == str(problems[0][3])


def test_listing_and_names_leave_a_listing_by_path_methods_to_the_walk(dataset, monkeypatch):
    yaml_path = ranges_split(dataset)
    names = engine.listing(yaml_path, "train")
    by_path_methods(monkeypatch)
    assert engine.listing(yaml_path, "train") is None
    with pytest.raises(ValueError, match="not read natively"):
        engine.walk(yaml_path, KeepAll(), "train", names=names)
