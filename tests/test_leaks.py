"""Reference leaks: every function, on its success path and on each error path,
called hundreds of times must leave the interpreter's memory where it was.

Each case builds its first argument afresh on every call, so that one leaked
reference per call keeps one object per call alive and shows up as growth.
"""

import gc
import inspect
import re
import sys
import tracemalloc
import warnings
from pathlib import Path

import cv2
import numpy as np
import pytest
import yaml
from conftest import make_dataset, write_image

from velmor_rt.data.labelspace import LabelSpace
from velmor_rt.data.parsers._yolo_txt_core import engine

# Under PYTHONMALLOC=malloc (the sanitized run) there are no allocated blocks
# to count, and malloc's own caching makes traced memory drift by kilobytes.
pytestmark = pytest.mark.skipif(
    sys.getallocatedblocks() == 0, reason="leak checks need the interpreter's own small-object allocator"
)

WARMUP = 60
ROUNDS = 4
CALLS = 100  # per round
# Each round starts and ends settled (see settle()), so a call that leaks
# nothing leaves every round where it began, but for a container that grows
# (a dict resize), which happens once per doubling and so in one round, not in
# all. A leak keeps at least one block per call alive: CALLS blocks in every
# round, four times the bound.
MAX_BLOCKS = 25
MAX_BYTES = 8192


def settle():
    """Free what the interpreter frees only later: cyclic garbage (a full
    collection also empties the free lists), and the names held by the type
    attribute cache. That cache keeps a reference to the last name looked up in
    each of its slots, so a name made afresh by a call stays alive until another
    lookup lands in its slot; which slot depends on the hash seed. Without this,
    the first checks of a process grew by 30 to 70 blocks in each of their
    rounds, by chance of the seed, with nothing leaked."""
    gc.collect()
    sys._clear_internal_caches()


def assert_no_leak(call, raises=None, match=None, warn_action="ignore"):
    """Call `call()` after warm-up in ROUNDS rounds of CALLS calls; fail when
    every round grew the allocated blocks or the traced memory beyond a small
    bound. `raises` is the exception each call must raise (None: it must
    return), `match` a pattern the exception's text must contain."""

    def once():
        with warnings.catch_warnings():
            warnings.simplefilter(warn_action)
            if raises is None:
                call()
                return None
            try:
                call()
            except raises as e:
                return str(e)
            raise AssertionError(f"expected {raises.__name__}")

    text = once()
    if match is not None:
        assert re.search(match, text), text
    for _ in range(WARMUP):
        once()
    blocks, traced = [], []
    tracemalloc.start()
    try:
        for _ in range(WARMUP):
            once()
        for _ in range(ROUNDS):
            settle()
            blocks0 = sys.getallocatedblocks()
            traced0 = tracemalloc.get_traced_memory()[0]
            for _ in range(CALLS):
                once()
            settle()
            blocks.append(sys.getallocatedblocks() - blocks0)
            traced.append(tracemalloc.get_traced_memory()[0] - traced0)
    finally:
        tracemalloc.stop()
    assert min(blocks) <= MAX_BLOCKS and min(traced) <= MAX_BYTES, (
        f"leaked: blocks grew by {blocks} and traced bytes by {traced} in rounds of {CALLS} calls"
    )


NAMES = ["person", "car"]
LABELS = "0 0.5 0.5 0.5 0.5\n\n1 0.1 0.1 0.6 0.1 0.6 0.7\n0 1.5 0.5 0.2 0.2\n"


def split_dataset(root, labels=LABELS, data_yaml=None, extra=None):
    """A train split of two images, one with labels; returns the data.yaml path."""
    files = {"train/images/a.png": (12, 8), "train/images/b.jpg": (6, 6), "train/labels/a.txt": labels}
    files.update(extra or {})
    spec = {"names": NAMES, "train": "train/images"} if data_yaml is None else data_yaml
    return make_dataset(root, files, spec)


def parse(m, yaml_path, labelspace=None, **kw):
    """parse_yolo with a fresh Path as first argument on every call."""
    labelspace = labelspace or LabelSpace({"person": 1, "car": 2})
    return lambda: m.parse_yolo(Path(yaml_path), labelspace, "unused", **kw)


class Raises:
    """A label space whose category_id raises a new `exc_type()` on each call
    (a raised instance reused would chain every traceback onto itself)."""

    def __init__(self, exc_type):
        self.exc_type = exc_type

    def category_id(self, name, context=None):
        raise self.exc_type("category_id")


class CallbackError(Exception):
    """Raised by rebound callbacks; no library raises it, so catching it proves
    the callback's exception came through."""


def raiser(message):
    def fn(*args, **kwargs):
        raise CallbackError(message)

    return fn


class NoAppendRecord:
    def __init__(self, **fields):
        self.instances = ()


class OddImage:
    def __init__(self, shape):
        self.shape = shape


class Cv2:
    """Stand-in for cv2 whose imread returns `result`, or raises a new
    exception when `result` is an exception type."""

    IMREAD_COLOR = 1

    def __init__(self, result):
        self.result = result

    def imread(self, path, flag):
        if isinstance(self.result, type):
            raise self.result("imread")
        return self.result


class FailingNp:
    def __getattr__(self, name):
        raise CallbackError(f"np.{name} unavailable")


class NoFloat:
    def __float__(self):
        raise ArithmeticError("no float")


def f32(*values):
    return np.array(values, dtype=np.float32)


# name -> builder(m, tmp_path, monkeypatch) -> (call, raises, match[, warn_action])
CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


# --- parse_yolo --------------------------------------------------------------


@case
def parse_ok(m, tmp, mp):
    return parse(m, split_dataset(tmp)), None, None


@case
def parse_ok_val_alias(m, tmp, mp):
    y = split_dataset(tmp, data_yaml={"names": NAMES, "valid": "train/images"})
    return parse(m, y, split="val"), None, None


@case
def parse_warning_as_error(m, tmp, mp):
    return parse(m, split_dataset(tmp)), UserWarning, "degenerate box dropped", "error"


@case
def parse_no_split(m, tmp, mp):
    y = split_dataset(tmp, data_yaml={"names": NAMES, "val": "train/images"})
    return parse(m, y), ValueError, r"no 'train' split\. Present: \['val'\]"


@case
def parse_empty_yaml(m, tmp, mp):
    return parse(m, split_dataset(tmp, data_yaml="")), ValueError, r"no 'train' split"


@case
def parse_split_dir_missing(m, tmp, mp):
    y = split_dataset(tmp, data_yaml={"names": NAMES, "train": "nowhere/images"})
    return parse(m, y), ValueError, "which does not exist"


@case
def parse_no_labels_dir(m, tmp, mp):
    y = make_dataset(tmp, {"train/images/a.png": (4, 4)}, {"names": NAMES, "train": "train/images"})
    return parse(m, y), ValueError, "no sibling 'labels' directory"


@case
def parse_no_images(m, tmp, mp):
    y = make_dataset(
        tmp, {"train/images/notes.txt": "x", "train/labels/a.txt": ""}, {"names": NAMES, "train": "train/images"}
    )
    return parse(m, y), ValueError, "no images found"


@case
def parse_unreadable_image(m, tmp, mp):
    return parse(m, split_dataset(tmp, extra={"train/images/c.png": b""})), ValueError, "cannot read image"


@case
def parse_field_count(m, tmp, mp):
    y = split_dataset(tmp, labels="0 0.5 0.5 0.5 0.5\n\n0 0.5 0.5 0.5\n")
    return parse(m, y), ValueError, r"a\.txt:3: expected .* got 4 fields"


@case
def parse_class_not_integer(m, tmp, mp):
    return parse(m, split_dataset(tmp, labels="x 0.5 0.5 0.5 0.5\n")), ValueError, "is not an integer"


@case
def parse_class_out_of_range(m, tmp, mp):
    return parse(m, split_dataset(tmp, labels="7 0.5 0.5 0.5 0.5\n")), ValueError, "out of range for 2 names"


@case
def parse_class_not_in_map(m, tmp, mp):
    y = split_dataset(tmp, labels="3 0.5 0.5 0.5 0.5\n", data_yaml={"names": {0: "person"}, "train": "train/images"})
    return parse(m, y), ValueError, r"not in data.yaml names \[0\]"


@case
def parse_no_names(m, tmp, mp):
    y = split_dataset(tmp, data_yaml={"train": "train/images"})
    return parse(m, y), ValueError, "no usable 'names' entry"


@case
def parse_bad_float(m, tmp, mp):
    return parse(m, split_dataset(tmp, labels="0 0.5 abc 0.5 0.5\n")), ValueError, "could not convert"


@case
def parse_non_finite(m, tmp, mp):
    return parse(m, split_dataset(tmp, labels="0 0.5 inf 0.5 0.5\n")), ValueError, "non-finite coordinates"


@case
def parse_yaml_missing(m, tmp, mp):
    return parse(m, str(tmp / "absent.yaml")), FileNotFoundError, None


@case
def parse_yaml_syntax(m, tmp, mp):
    return parse(m, split_dataset(tmp, data_yaml="names: [a\n")), yaml.YAMLError, None


@case
def parse_yaml_not_utf8(m, tmp, mp):
    y = split_dataset(tmp)
    Path(y).write_bytes(b"names: [\xff]\n")
    return parse(m, y), UnicodeDecodeError, None


@case
def parse_yaml_top_level_list(m, tmp, mp):
    return parse(m, split_dataset(tmp, data_yaml="- train\n")), AttributeError, None


@case
def parse_label_not_utf8(m, tmp, mp):
    return parse(m, split_dataset(tmp, labels=b"0 0.5 0.5 0.5 0.5\n\xff\n")), UnicodeDecodeError, None


@case
def parse_label_is_directory(m, tmp, mp):
    y = make_dataset(
        tmp, {"train/images/a.png": (4, 4), "train/labels/a.txt/x": ""}, {"names": NAMES, "train": "train/images"}
    )
    return parse(m, y), IsADirectoryError, None


@pytest.mark.parametrize("exc_type", [LookupError, KeyboardInterrupt, MemoryError])
def test_parse_labelspace_raises(m, tmp_path, exc_type):
    assert_no_leak(parse(m, split_dataset(tmp_path), Raises(exc_type)), exc_type)


@case
def parse_labelspace_none(m, tmp, mp):
    y = split_dataset(tmp)
    return (lambda: m.parse_yolo(Path(y), None, "x")), AttributeError, "category_id"


# Host callbacks rebound on the module: each raise reaches the caller as it is.
REBOUND = {
    "require_finite": raiser("require_finite"),
    "ImageRecord": raiser("ImageRecord"),
    "Instance": raiser("Instance"),
    "_image_size": raiser("_image_size"),
    "_class_name": raiser("_class_name"),
    "_from_cxcywh": raiser("_from_cxcywh"),
    "_from_polygon": raiser("_from_polygon"),
    "_clip": raiser("_clip"),
    "Path": raiser("Path"),
    "np": FailingNp(),
}


@pytest.mark.parametrize("name", REBOUND)
def test_parse_rebound_callback_raises(m, tmp_path, monkeypatch, name):
    labels = "1 0.1 0.1 0.6 0.1 0.6 0.7\n" if name == "_from_polygon" else LABELS
    call = parse(m, split_dataset(tmp_path, labels=labels))
    monkeypatch.setattr(m, name, REBOUND[name])
    assert_no_leak(call, CallbackError, r"np\." if name == "np" else name)


@case
def parse_instances_without_append(m, tmp, mp):
    mp.setattr(m, "ImageRecord", NoAppendRecord)
    return parse(m, split_dataset(tmp)), AttributeError, "append"


@case
def parse_image_size_three_values(m, tmp, mp):
    mp.setattr(m, "_image_size", lambda path: (1, 2, 3))
    return parse(m, split_dataset(tmp)), ValueError, None


@case
def parse_warn_unavailable(m, tmp, mp):
    mp.setattr(m, "warnings", object())
    return parse(m, split_dataset(tmp)), AttributeError, "warn"


# --- _image_size ---------------------------------------------------------------


@case
def image_size_ok(m, tmp, mp):
    write_image(tmp / "a.png", 5, 3)
    return (lambda: m._image_size(str(tmp / "a.png"))), None, None


@case
def image_size_unreadable(m, tmp, mp):
    (tmp / "a.png").write_bytes(b"not an image")
    return (lambda: m._image_size(str(tmp / "a.png"))), ValueError, "cannot read image"


@case
def image_size_imread_raises(m, tmp, mp):
    mp.setattr(m, "cv2", Cv2(OSError))
    return (lambda: m._image_size(str(tmp / "a.png"))), OSError, "imread"


@case
def image_size_shape_too_short(m, tmp, mp):
    mp.setattr(m, "cv2", Cv2(OddImage((4,))))
    return (lambda: m._image_size(str(tmp / "a.png"))), ValueError, None


@case
def image_size_shape_not_integers(m, tmp, mp):
    mp.setattr(m, "cv2", Cv2(OddImage((None, 3, 3))))
    return (lambda: m._image_size(str(tmp / "a.png"))), TypeError, None


# --- _find_image -----------------------------------------------------------------


@case
def find_image_found(m, tmp, mp):
    write_image(tmp / "images" / "a.png", 2, 2)
    return (lambda: m._find_image(tmp / "labels", "a")), None, None


@case
def find_image_absent(m, tmp, mp):
    return (lambda: m._find_image(tmp / "labels", "a")), None, None


@case
def find_image_no_parent(m, tmp, mp):
    return (lambda: m._find_image(str(tmp / "labels"), "a")), AttributeError, "parent"


@case
def find_image_exts_not_iterable(m, tmp, mp):
    mp.setattr(m, "IMAGE_EXTS", 3)
    return (lambda: m._find_image(tmp / "labels", "a")), TypeError, None


class FailingExts:
    """An IMAGE_EXTS whose iteration raises after the first suffix."""

    def __iter__(self):
        yield ".png"
        raise CallbackError("IMAGE_EXTS")


@case
def find_image_exts_iteration_raises(m, tmp, mp):
    mp.setattr(m, "IMAGE_EXTS", FailingExts())
    return (lambda: m._find_image(tmp / "labels", "a")), CallbackError, "IMAGE_EXTS"


# --- _class_name -----------------------------------------------------------------


@case
def class_name_list(m, tmp, mp):
    return (lambda: m._class_name({"names": ["a", 7, None]}, "01", "f:1")), None, None


@case
def class_name_map(m, tmp, mp):
    return (lambda: m._class_name({"names": {0: "a", 2: "b"}}, "2", "f:1")), None, None


@case
def class_name_not_integer(m, tmp, mp):
    return (lambda: m._class_name({"names": ["a"]}, "1.0", "f:1")), ValueError, r"class id '1\.0' is not"


@case
def class_name_not_in_map(m, tmp, mp):
    return (lambda: m._class_name({"names": {0: "a", 2: "b"}}, "1", "f:1")), ValueError, r"\[0, 2\]"


@case
def class_name_out_of_range(m, tmp, mp):
    return (lambda: m._class_name({"names": ["a"]}, "-1", "f:1")), ValueError, "out of range for 1 names"


@case
def class_name_no_names(m, tmp, mp):
    return (lambda: m._class_name({"names": "a b"}, "0", "f:1")), ValueError, "no usable 'names' entry"


@case
def class_name_raw_none(m, tmp, mp):
    return (lambda: m._class_name({"names": ["a"]}, None, "f:1")), TypeError, None


@case
def class_name_spec_without_get(m, tmp, mp):
    return (lambda: m._class_name(["names"], "0", "f:1")), AttributeError, "get"


@case
def class_name_unsortable_keys(m, tmp, mp):
    return (lambda: m._class_name({"names": {0: "a", "x": "b"}}, "5", "f:1")), TypeError, None


# --- geometry ---------------------------------------------------------------------


@case
def from_cxcywh_ok(m, tmp, mp):
    return (lambda: m._from_cxcywh(f32(0.5, 0.5, 0.2, 0.2), 100, 100)), None, None


@case
def from_cxcywh_wrong_size(m, tmp, mp):
    return (lambda: m._from_cxcywh(f32(0.5, 0.5, 0.2), 100, 100)), ValueError, None


@case
def from_cxcywh_two_dimensional(m, tmp, mp):
    return (lambda: m._from_cxcywh(np.zeros((2, 4), np.float32), 100, 100)), ValueError, None


@case
def from_cxcywh_clip_raises(m, tmp, mp):
    mp.setattr(m, "_clip", raiser("_clip"))
    return (lambda: m._from_cxcywh(f32(0.5, 0.5, 0.2, 0.2), 100, 100)), CallbackError, "_clip"


@case
def from_cxcywh_np_unavailable(m, tmp, mp):
    mp.setattr(m, "np", FailingNp())
    return (lambda: m._from_cxcywh(f32(0.5, 0.5, 0.2, 0.2), 100, 100)), CallbackError, "np."


@case
def from_polygon_ok(m, tmp, mp):
    return (lambda: m._from_polygon(f32(-0.1, 0.2, 0.5, 0.2, 0.5, 0.8), 100, 100)), None, None


@case
def from_polygon_odd_count(m, tmp, mp):
    return (lambda: m._from_polygon(f32(0.1, 0.2, 0.5), 100, 100)), ValueError, None


@case
def from_polygon_empty(m, tmp, mp):
    return (lambda: m._from_polygon(f32(), 100, 100)), ValueError, None


@case
def clip_ok(m, tmp, mp):
    return (lambda: m._clip(f32(-5, 40, 150, np.nan), 100, 100)), None, None


@case
def clip_bad_bound(m, tmp, mp):
    return (lambda: m._clip(f32(0, 0, 1, 1), "wide", 100)), ValueError, None


@case
def clip_bound_float_raises(m, tmp, mp):
    return (lambda: m._clip(f32(0, 0, 1, 1), 100, NoFloat())), ArithmeticError, "no float"


# --- the engine's walk, with the line facts and the layout it hands back ------


def engine_walk(yaml_path):
    """The checker's walk of train: every problem recorded, the line facts (a 4x4
    box is tiny, one past the image is dropped), each read, and the layout."""
    labelspace = LabelSpace({"person": 1, "car": 2})
    options = dict(warn=False, min_box=5.0, clamp_slack=0.01, layout=True)

    def walk():
        records, tally = engine.walk(Path(yaml_path), labelspace, "train", problems=[], lines=True, **options)
        facts = tally["lines"]
        return records, tally, list(facts), list(facts.of("tiny")), [facts[k] for k in range(len(facts))]

    return walk


@case
def engine_walk_checked(m, tmp, mp):
    return engine_walk(split_dataset(tmp, extra={"train/images/c.png": b""})), None, None


@case
def engine_walk_by_path_methods(m, tmp, mp):
    iterdir = Path.iterdir
    mp.setattr(Path, "iterdir", lambda self: iterdir(self))
    return engine_walk(split_dataset(tmp)), None, None


@case
def engine_walk_sizes_not_native(m, tmp, mp):
    image_size = m._image_size
    mp.setattr(m, "_image_size", lambda path: tuple(np.int64(v) for v in image_size(path)))
    return engine_walk(split_dataset(tmp)), None, None


@case
def engine_walk_split_unresolved(m, tmp, mp):
    return engine_walk(split_dataset(tmp, data_yaml={"names": NAMES, "val": "train/images"})), None, None


# --- the engine's resolve: a split's directories, nothing listed -----------------


@case
def engine_resolve_resolved(m, tmp, mp):
    return (lambda: engine.resolve(Path(split_dataset(tmp)), "train")), None, None


@case
def engine_resolve_no_labels(m, tmp, mp):
    # train/ holds the images directory, but there is no labels/ beside it.
    return (lambda: engine.resolve(split_dataset(tmp), "val", spec={"val": "train"})), None, None


@case
def engine_resolve_unresolved(m, tmp, mp):
    return (lambda: engine.resolve(split_dataset(tmp), "test", spec={"names": NAMES})), None, None


@case
def engine_resolve_interrupted(m, tmp, mp):
    """An error no walk records goes through: an interrupt from data.yaml's mapping."""

    class Interrupting(dict):
        def get(self, key, default=None):
            raise KeyboardInterrupt

    return (lambda: engine.resolve(split_dataset(tmp), "train", spec=Interrupting())), KeyboardInterrupt, None


# --- the engine's image facts, alone and read by a pool's workers --------------


@case
def image_facts_cut_jpeg(m, tmp, mp):
    """A JPEG over 64 KiB cut short: its head, its tail and then the whole file read."""
    noise = np.random.default_rng(0).integers(0, 256, (256, 256, 3), dtype=np.uint8)
    data = cv2.imencode(".jpg", noise)[1].tobytes()
    (tmp / "a.jpg").write_bytes(data[: len(data) * 3 // 4])
    return (lambda: engine.image_facts(str(tmp / "a.jpg"))), None, None


@case
def image_facts_missing(m, tmp, mp):
    return (lambda: engine.image_facts(str(tmp / "gone.jpg"))), FileNotFoundError, "No such file"


@case
def pool_native_facts(m, tmp, mp):
    write_image(tmp / "a.png", 64, 48)  # over 256 bytes: its size is no cached int

    def once():
        with engine.DecodePool(2, facts=engine.image_facts, slow_to_start=0) as pool:
            pool.start([str(tmp / "a.png"), str(tmp / "a.png")])
            pool.take(0)
            pool.take(1)
            return pool.facts_of(0), pool.facts_of(1)

    return once, None, None


@case
def pool_native_facts_hashed(m, tmp, mp):
    """Each image's hash kept natively beside its facts, on workers and on the calling thread."""
    write_image(tmp / "a.png", 64, 48)

    def once():
        facts = []
        for workers in (1, 2):
            with engine.DecodePool(workers, facts=engine.image_facts, phash=True, slow_to_start=2 - workers) as pool:
                pool.start([str(tmp / "a.png"), str(tmp / "a.png")])
                pool.take(0)
                pool.take(1)
                facts += [pool.facts_of(0), pool.facts_of(1)]
        return facts

    return once, None, None


@pytest.mark.parametrize("name", CASES)
def test_no_leak(m, tmp_path, monkeypatch, name):
    call, raises, match, *action = CASES[name](m, tmp_path, monkeypatch)
    assert_no_leak(call, raises, match, *action)


# --- argument binding, the same machinery for all seven functions -----------------

FUNCTIONS = ["_image_size", "_find_image", "parse_yolo", "_class_name", "_from_cxcywh", "_from_polygon", "_clip"]
BINDING_ERRORS = {
    "too_many": lambda f, first: f(object(), 1, 2, 3, 4),
    "missing": lambda f, first: f(object()) if first != "path" else f(),
    "unexpected_keyword": lambda f, first: f(object(), nope=1),
    "multiple_values": lambda f, first: f(object(), **{first: 1}),
}


@pytest.mark.parametrize("error", BINDING_ERRORS)
@pytest.mark.parametrize("name", FUNCTIONS)
def test_no_leak_on_binding_error(m, name, error):
    f = getattr(m, name)
    first = next(iter(inspect.signature(f).parameters))
    assert_no_leak(lambda: BINDING_ERRORS[error](f, first), TypeError, f"^{name}\\(\\) ")
