"""Fuzz targets for the installed yolo_txt module.

`one_input(data)` decodes one input into one scenario and runs it: label text,
data.yaml text or image bytes in a temporary dataset; arbitrary arguments to a
helper; or module attributes rebound to objects that misbehave. The oracle is
that the module raises only ordinary exceptions: a SystemError (which CPython
also raises for a result returned with an exception set, or a null result
without one) fails the input, and so does a crash or a sanitizer report. Calls
through the genuine namespace must also return well-formed records.

This file needs no fuzzing engine: tests/test_fuzz_corpus.py replays the corpus
through it, and fuzz/fuzz.py drives it under atheris.
"""

import atexit
import builtins
import ctypes
import errno
import math
import os
import shutil
import struct
import sys
import tempfile
import warnings
from pathlib import Path

import cv2
import numpy as np

import velmor_rt.data.parsers.yolo_txt as m
from velmor_rt.data.labelspace import LabelSpace
from velmor_rt.data.schema import ImageRecord

ROOT = Path(tempfile.mkdtemp(prefix="yolo-txt-fuzz-"))
atexit.register(shutil.rmtree, ROOT, True)
NAMESPACE = dict(m.__dict__)
CATEGORIES = {"person": 1, "car": 2, "dog": 3}


class OracleFailure(AssertionError):
    pass


# A scenario can make the module open an int as it opens a path (a rebound
# Path that returns 2), and open(2) reads and then closes this process's own
# descriptor: the fuzzer's stderr and so its log, which loses the final report
# while the run goes on and exits 0. While a scenario runs, opening anything
# but a path fails the way an unreadable file does.
_in_scenario = False


def _no_descriptors(event, args):
    if _in_scenario and event == "open" and not isinstance(args[0], (str, bytes, os.PathLike)):
        raise PermissionError(errno.EACCES, "a fuzz scenario opens no descriptor", args[0])


sys.addaudithook(_no_descriptors)


class Bytes:
    """An input read as a sequence of choices; reading past its end gives zeros."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def pick(self, seq):
        return seq[self.byte() % len(seq)]

    def chunk(self, limit=64):
        n = min(self.byte(), limit)
        out = self.data[self.pos : self.pos + n]
        self.pos += n
        return out

    def rest(self):
        out = self.data[self.pos :]
        self.pos = len(self.data)
        return out

    def float32(self):
        raw = self.data[self.pos : self.pos + 4].ljust(4, b"\0")
        self.pos += 4
        return struct.unpack("<f", raw)[0]


# --- odd objects ------------------------------------------------------------------


class Hostile:
    """Every dunder the module might use raises."""

    def __getattr__(self, name):
        raise LookupError(f"hostile .{name}")

    def _raise(self, *args, **kwargs):
        raise ArithmeticError("hostile")

    __call__ = __index__ = __int__ = __float__ = __str__ = __repr__ = __len__ = _raise
    __iter__ = __getitem__ = __fspath__ = __bool__ = __hash__ = __eq__ = __lt__ = _raise
    __mul__ = __rmul__ = __truediv__ = __add__ = __sub__ = _raise


class OddStr(str):
    def __str__(self):
        return 7

    def __int__(self):
        return "x"

    def split(self, *args):
        return [self]


class OddInt(int):
    def __float__(self):
        return "x"

    def __index__(self):
        raise OverflowError("odd")


class OddDict(dict):
    def get(self, key, default=None):
        return [key] * 3

    def __contains__(self, key):
        raise KeyError(key)


class OddList(list):
    def __len__(self):
        return 10**6

    def __getitem__(self, i):
        raise IndexError(i)


class Returns:
    """Callable and attribute-bearing stand-in: calls return `value`; any
    attribute but a dunder is the stand-in itself, so `x.imread(...)` returns
    `value` too."""

    def __init__(self, value):
        self.value = value

    def __call__(self, *args, **kwargs):
        return self.value

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return self

    def __iter__(self):
        return iter((self.value, self.value))

    def read(self, *args):
        # A stream that never ends would keep PyYAML reading forever.
        self.__dict__["read"] = lambda *args: ""
        return self.value


class Raises(Returns):
    """Calls raise a new exception from the factory `value`."""

    def __call__(self, *args, **kwargs):
        raise self.value()


class FailsLater:
    """The genuine object, whose callables misbehave from the n-th call on."""

    def __init__(self, real, after, bad):
        self.real, self.after, self.bad, self.calls = real, after, bad, 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        if self.calls > self.after:
            return self.bad(*args, **kwargs)
        return self.real(*args, **kwargs)

    def __getattr__(self, name):
        # Forwarding __bases__ or __class__ would let the proxy of an exception
        # class pass CPython's own subclass checks, and CPython then raises
        # SystemError itself, whoever calls it.
        if name.startswith("__"):
            raise AttributeError(name)
        attr = getattr(self.real, name)
        return FailsLater(attr, self.after, self.bad) if callable(attr) else attr


# Factories: a raised instance reused would chain every traceback onto itself.
EXCEPTIONS = [
    lambda: ValueError("odd"),
    lambda: TypeError("odd"),
    lambda: KeyError("odd"),
    MemoryError,
    KeyboardInterrupt,
    lambda: RecursionError("odd"),
    StopIteration,
    lambda: OSError(5, "odd"),
    lambda: UnicodeDecodeError("utf-8", b"\xff", 0, 1, "odd"),
    lambda: UserWarning("odd"),
    lambda: ArithmeticError("odd"),
]


def array(b):
    """An array of odd dtype, shape, layout or content."""
    n = b.byte() % 12
    vals = [b.float32() for _ in range(n)]
    kind = b.byte() % 9
    a = np.array(vals, dtype=np.float32)
    if kind == 1:
        return a.astype(np.float64)
    if kind == 2:
        return a.astype(">f4")
    if kind == 3:
        return np.repeat(a, 2)[::2]
    if kind == 4:
        return a.reshape(-1, 2) if n % 2 == 0 else a.reshape(1, -1)
    if kind == 5:
        a.flags.writeable = False
        return a
    if kind == 6:
        return a.astype(object)
    if kind == 7:
        return np.float32(vals[0] if vals else 0.0)
    if kind == 8:
        return a.astype(np.int64) if all(map(math.isfinite, vals)) else a.view(np.int32)
    return a


def value(b, depth=0):
    """One odd object, chosen by the input."""
    k = b.byte() % 40
    simple = [
        None,
        True,
        0,
        -1,
        1,
        2**63,
        -(2**1000),
        1.5,
        math.nan,
        math.inf,
        -0.0,
        "",
        "x",
        "0",
        " 7 ",
        "\u0661\u0662",
        "1_0",
        "-1",
        "3.0",
        "\x00",
        b"0",
        (),
        [],
        {},
        Path("."),
        Path("/"),
        Hostile(),
    ]
    if k < len(simple):
        return simple[k]
    if k == 27:
        return array(b)
    if k == 28:
        return b.chunk().decode("utf-8", "replace")
    if k == 29:
        return OddStr(b.chunk(8).decode("latin-1"))
    if k == 30:
        return OddInt(b.byte())
    if k == 31:
        return OddDict(names=["a"])
    if k == 32:
        return OddList(["a"])
    if k == 33:
        return {"names": [value(b, depth + 1) for _ in range(b.byte() % 4)] if depth < 2 else ["a"]}
    if k == 34:
        return {
            "names": {
                b.pick([0, 1, 2, -1, "0", "1", 2.0, None, True]): value(b, depth + 1) if depth < 2 else "a"
                for _ in range(b.byte() % 4)
            }
        }
    if k == 35:
        return ROOT / "train" / "labels"
    if k == 36:
        return Returns(value(b, depth + 1) if depth < 2 else None)
    if k == 37:
        return Raises(b.pick(EXCEPTIONS))
    if k == 38:
        items = [value(b, depth + 1) for _ in range(b.byte() % 5)] if depth < 2 else [1]
        return b.pick([list, tuple])(items)
    return b.float32()


class OddLabelSpace:
    """Answers category_id with odd values, raises, or re-enters the parser and
    rebinds module attributes mid-call."""

    def __init__(self, b):
        self.mode = b.byte() % 4
        self.answer = value(b)
        self.exc = b.pick(EXCEPTIONS)
        self.rebind = b.pick(REBINDABLE)
        self.depth = 0

    def category_id(self, name, context=None):
        if self.mode == 0:
            return self.answer
        if self.mode == 1:
            raise self.exc()
        if self.mode == 2 and self.depth < 2:
            self.depth += 1
            try:
                return m.parse_yolo(str(ROOT / "data.yaml"), self, None)
            finally:
                self.depth -= 1
        setattr(m, self.rebind, Returns(self.answer))
        return 1


# --- the dataset on disk ------------------------------------------------------------


def encode(ext, w, h, channels=3, dtype=np.uint8):
    shape = (h, w) if channels == 1 else (h, w, channels)
    pixels = (np.arange(math.prod(shape)) % 251).astype(dtype).reshape(shape)
    ok, buf = cv2.imencode(ext, pixels)
    assert ok
    return buf.tobytes()


IMAGES = {"a.png": encode(".png", 12, 8), "b.jpg": encode(".jpg", 6, 6)}
LABELS = b"0 0.5 0.5 0.5 0.5\n1 0.1 0.1 0.6 0.1 0.6 0.7\n"
DATA_YAML = b"names: [person, car, dog]\ntrain: train/images\nval: train/images\n"


def lay_out(data_yaml=DATA_YAML, labels=LABELS, images=None):
    """Rewrite the dataset under ROOT; returns the data.yaml path."""
    shutil.rmtree(ROOT / "train", ignore_errors=True)
    (ROOT / "train" / "images").mkdir(parents=True)
    (ROOT / "train" / "labels").mkdir()
    for name, content in (IMAGES if images is None else images).items():
        (ROOT / "train" / "images" / name).write_bytes(content)
    (ROOT / "train" / "labels" / "a.txt").write_bytes(labels)
    (ROOT / "data.yaml").write_bytes(data_yaml)
    return str(ROOT / "data.yaml")


# --- the oracle -----------------------------------------------------------------------


# ctypes raises an exception still pending after a call into the C API, which
# is how a result returned with an exception set shows from Python.
_pending = ctypes.pythonapi.PyErr_Occurred
_pending.restype = ctypes.c_void_p


def checked(fn, *args, **kwargs):
    """Call fn; ordinary exceptions are fine, a SystemError anywhere in the
    exception's chain is not, nor a result returned with an exception set
    (CPython checks that itself only for some call paths). Returns (result, raised)."""
    try:
        result = fn(*args, **kwargs)
    except BaseException as e:  # callbacks raise KeyboardInterrupt on purpose
        seen, cur = set(), e
        while cur is not None and id(cur) not in seen:
            if isinstance(cur, SystemError):
                raise OracleFailure(f"SystemError from {getattr(fn, '__name__', fn)}: {cur}") from e
            seen.add(id(cur))
            cur = cur.__cause__ or cur.__context__
        return None, e
    try:
        _pending()
    except BaseException as e:
        raise OracleFailure(f"{getattr(fn, '__name__', fn)} returned a result with an exception set") from e
    return result, None


def check_records(records, ids):
    """Records from the genuine namespace: one list of ImageRecords with
    clamped, non-degenerate float32 boxes and the label space's ids."""
    if type(records) is not list or not records:
        raise OracleFailure(f"parse_yolo returned {records!r}")
    for r in records:
        if type(r) is not ImageRecord or type(r.width) is not int or type(r.height) is not int:
            raise OracleFailure(f"bad record {r!r}")
        for inst in r.instances:
            box = inst.box
            if type(box) is not np.ndarray or box.dtype != np.float32 or box.shape != (4,):
                raise OracleFailure(f"bad box {box!r}")
            x1, y1, x2, y2 = box.tolist()
            if not (0 <= x1 < x2 <= r.width and 0 <= y1 < y2 <= r.height):
                raise OracleFailure(f"box {box!r} outside {r.width}x{r.height} or degenerate")
            if inst.category_id not in ids:
                raise OracleFailure(f"category {inst.category_id!r} not from the label space")


ACTIONS = ["ignore", "error", "record"]


def parse(action, yaml_path, labelspace=None, split="train"):
    """parse_yolo under the warning filter `action`."""
    genuine = labelspace is None
    labelspace = labelspace or LabelSpace(CATEGORIES)
    with warnings.catch_warnings(record=action == "record"):
        if action != "record":
            warnings.simplefilter(action)
        else:
            warnings.simplefilter("always")
        result, raised = checked(m.parse_yolo, yaml_path, labelspace, None, split)
    untouched = m.__dict__.keys() == NAMESPACE.keys() and all(m.__dict__[k] is v for k, v in NAMESPACE.items())
    if raised is None and genuine and untouched:
        check_records(result, set(CATEGORIES.values()))
    return result


# --- targets ---------------------------------------------------------------------------


def label_text(b):
    action = b.pick(ACTIONS)
    names = b.pick([b"[person, car, dog]", b"{0: person, 2: car}", b"[]", b"null", b"7"])
    y = lay_out(data_yaml=b"names: " + names + b"\ntrain: train/images\n", labels=b.rest())
    parse(action, y)


def yaml_text(b):
    action = b.pick(ACTIONS)
    split = b.pick(["train", "val", "valid", "test", "", "extra", "Val"])
    y = lay_out(data_yaml=b.rest())
    parse(action, y, split=split)


def image_bytes(b):
    action = b.pick(ACTIONS)
    ext = b.pick([".png", ".jpg", ".bmp", ".tif", ".webp"])
    w, h = 1 + b.byte() % 16, 1 + b.byte() % 16
    channels = b.pick([1, 3, 4])
    dtype = b.pick([np.uint8, np.uint16]) if ext in (".png", ".tif") else np.uint8
    data = encode(ext, w, h, channels, dtype)
    shape = b.byte() % 5
    if shape == 1:
        data = data[: b.byte() * len(data) // 256]  # truncated
    elif shape == 2:
        data = b""
    elif shape == 3:
        data = b.rest()
    elif shape == 4:
        data = data + b.chunk()
    name = "a" + b.pick([ext, ext.upper()])
    y = lay_out(images={name: data})
    size, _ = checked(m._image_size, str(ROOT / "train" / "images" / name))
    if size is not None and size != (w, h) and shape == 0:
        raise OracleFailure(f"_image_size gave {size!r} for a {w}x{h} image")
    parse(action, y)


FUNCTIONS = ["_image_size", "_find_image", "parse_yolo", "_class_name", "_from_cxcywh", "_from_polygon", "_clip"]
KEYWORDS = [
    "path",
    "labels_dir",
    "stem",
    "yaml_path",
    "labelspace",
    "images_root",
    "split",
    "spec",
    "raw",
    "where",
    "v",
    "w",
    "h",
    "box",
    "nope",
]


def helper_arguments(b):
    fn = getattr(m, b.pick(FUNCTIONS))
    args = [value(b) for _ in range(b.byte() % 6)]
    kwargs = {b.pick(KEYWORDS): value(b) for _ in range(b.byte() % 3)}
    if fn is m.parse_yolo and b.byte() % 2:
        lay_out()
        args = [str(ROOT / "data.yaml"), OddLabelSpace(b), None][: b.byte() % 4] + args
    with warnings.catch_warnings():
        warnings.simplefilter(b.pick(["ignore", "error"]))
        checked(fn, *args, **kwargs)


REBINDABLE = [
    "os",
    "warnings",
    "Counter",
    "Path",
    "cv2",
    "np",
    "yaml",
    "LabelSpace",
    "ImageRecord",
    "Instance",
    "require_finite",
    "IMAGE_EXTS",
    "_image_size",
    "_find_image",
    "parse_yolo",
    "_class_name",
    "_from_cxcywh",
    "_from_polygon",
    "_clip",
    "open",
    "int",
    "float",
    "str",
    "sorted",
    "len",
    "repr",
    "ValueError",
    "UserWarning",
    "isinstance",
    "list",
    "dict",
]


def rebound(b):
    y = lay_out(labels=LABELS + b"0 1.5 0.5 0.2 0.2\n")
    for _ in range(1 + b.byte() % 3):
        name = b.pick(REBINDABLE)
        real = NAMESPACE.get(name, getattr(builtins, name, None))
        how = b.byte() % 3
        if how == 0:
            setattr(m, name, value(b))
        elif how == 1 and real is not None:
            bad = b.pick([Raises(b.pick(EXCEPTIONS)), Returns(value(b))])
            setattr(m, name, FailsLater(real, b.byte() % 8, bad))
        else:
            setattr(m, name, Raises(b.pick(EXCEPTIONS)))
    parse(b.pick(ACTIONS), y, OddLabelSpace(b) if b.byte() % 2 else None)
    helper_arguments(b)


TARGETS = [label_text, yaml_text, image_bytes, helper_arguments, rebound]


def one_input(data):
    """Run the scenario `data` describes, then restore the module's namespace."""
    global _in_scenario
    b = Bytes(data)
    target = b.pick(TARGETS)
    _in_scenario = True
    try:
        target(b)
    finally:
        _in_scenario = False
        for k in set(m.__dict__) - set(NAMESPACE):
            del m.__dict__[k]
        m.__dict__.update(NAMESPACE)


if __name__ == "__main__":
    for arg in sys.argv[1:]:
        for path in sorted(Path(arg).iterdir()) if Path(arg).is_dir() else [Path(arg)]:
            one_input(path.read_bytes())
