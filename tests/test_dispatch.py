"""What the walk calls is what is bound: patched path methods, and builtins found
in the interpreter's builtins whatever the calling frame's are."""

import builtins
import importlib
import io
import os
import pathlib
import posixpath
import re
import sys
import types
import warnings

import pytest
from conftest import RecordingLabelSpace, make_dataset

PARALLEL = "velmor_rt.data.parsers.yolo_txt_parallel"

DATA = {"names": ["cat"], "train": "train/images"}
FILES = {
    "train/images/a.png": (10, 10),
    "train/images/b.png": (10, 10),
    "train/labels/a.txt": "0 0.5 0.5 0.2 0.2\n",
    "train/labels/b.txt": "0 0.5 0.5 0.4 0.4\n",
}


def boxes(records):
    return [[i.box.tolist() for i in r.instances] for r in records]


@pytest.mark.parametrize("method", ["read_text", "exists", "iterdir"])
def test_a_patched_path_method_is_the_one_called(m, dataset, monkeypatch, method):
    yaml_path = dataset(FILES, DATA)
    original = getattr(pathlib.Path, method)
    seen = []

    def spy(self, *args, **kwargs):
        seen.append(self.name)
        result = original(self, *args, **kwargs)
        if method == "read_text":
            return result.replace("0.2", "0.6")
        return list(result) if method == "iterdir" else result

    monkeypatch.setattr(pathlib.Path, method, spy)
    records = m.parse_yolo(yaml_path, RecordingLabelSpace({"cat": 0}), "")
    expected = {"read_text": ["a.txt", "b.txt"], "exists": ["a.txt", "b.txt"], "iterdir": ["images"]}[method]
    assert [s for s in seen if s != "data.yaml"] == expected
    if method == "read_text":
        assert boxes(records) == [[[2.0, 2.0, 8.0, 8.0]], [[3.0, 3.0, 7.0, 7.0]]]


# What the host's exists(), read_text(), iterdir(), `/` and os.path.abspath() go
# through in turn.
@pytest.mark.parametrize(
    "owner, name, expected",
    [
        (pathlib.Path, "stat", {"a.txt", "b.txt"}),
        (pathlib.Path, "open", {"a.txt", "b.txt"}),
        (pathlib.Path, "__fspath__", {"a.txt", "b.txt"}),
        (pathlib.Path, "with_segments", {"a.png", "b.png", "a.txt", "b.txt"}),
        (os, "stat", {"a.txt", "b.txt"}),
        (os, "scandir", {"images"}),
        (io, "open", {"a.txt", "b.txt"}),
        (os.path, "normpath", {"a.png", "b.png"}),
    ],
)
def test_what_the_hosts_path_operations_call_is_the_one_called(m, dataset, monkeypatch, owner, name, expected):
    yaml_path = dataset(FILES, DATA)
    original = getattr(owner, name)
    seen = set()

    def spy(*args, **kwargs):
        result = original(*args, **kwargs)
        seen.add(os.path.basename(str(result if name == "with_segments" else args[0])))
        return result

    monkeypatch.setattr(owner, name, spy)
    records = m.parse_yolo(yaml_path, RecordingLabelSpace({"cat": 0}), "")
    assert expected <= seen
    assert boxes(records) == [[[4.0, 4.0, 6.0, 6.0]], [[3.0, 3.0, 7.0, 7.0]]]


def test_a_method_patched_mid_call_takes_effect_from_the_next_label(m, dataset, monkeypatch):
    yaml_path = dataset(FILES, DATA)

    class Patching(RecordingLabelSpace):
        def category_id(self, name, context=None):
            monkeypatch.setattr(pathlib.Path, "exists", lambda self: False)
            return super().category_id(name, context)

    records = m.parse_yolo(yaml_path, Patching({"cat": 0}), "")
    assert [len(r.instances) for r in records] == [1, 0]


def test_builtins_come_from_the_interpreter_not_the_calling_frame(m, dataset):
    yaml_path = dataset(FILES, DATA)
    opened = []

    def own_open(*args, **kwargs):
        opened.append(args)
        raise AssertionError("the caller's open was used")

    restricted = {"__builtins__": {"open": own_open}, "parse": m.parse_yolo, "labels": RecordingLabelSpace({"cat": 0})}
    exec(f"records = parse({yaml_path!r}, labels, '')", restricted)
    assert len(restricted["records"]) == 2 and opened == []
    assert builtins.open is not own_open


# What the path type's naming, joining and listing reach through its class and its
# modules: its parser (os.path) and the parser's join, splitroot, sep and altsep,
# os.fspath, sys.intern, and the names the methods' modules bind. Each patch below
# turns a path's "a." into "b." (or reorders or renames), so an image takes another
# file's label, id or place where the host's own path operations follow the patch.
NAMING = {"names": ["cat"], "train": "train/images"}
NAMING_FILES = {
    "train/images/a.png": (10, 10),
    "train/images/b.png": (20, 20),
    "train/images/C.png": (30, 30),
    "train/images/d~a.png": (40, 40),
    "train/labels/a.txt": "0 0.5 0.5 0.2 0.2\n",
    "train/labels/b.txt": "0 0.5 0.5 0.4 0.4\n",
    "train/labels/C.txt": "0 0.5 0.5 0.6 0.6\n",
}


def a_to_b(text):
    return re.sub(r"(^|/)a\.", r"\1b.", text)


class Joining(str):
    """A separator whose join renames, as a patched os.path.sep's would."""

    def join(self, parts):
        return a_to_b(super().join(parts))


def wrapped(original, after):
    return lambda *args, **kwargs: after(original(*args, **kwargs))


def splitroot_patch(original):
    return wrapped(original, lambda parts: (parts[0], parts[1], a_to_b(parts[2])))


def rereading(original):
    class Base:
        @staticmethod
        def read_text(path, *args, **kwargs):
            return original.read_text(path, *args, **kwargs).replace("0.2", "0.8")

    return Base


def strict_ignore_error(original):
    return lambda error: False


def parse_path_patch(bound):
    original = bound.__func__

    def _parse_path(cls, path):
        drv, root, tail = original(cls, path)
        return drv, root, [a_to_b(part) for part in tail]

    return classmethod(_parse_path)


PATH_MODULE_PATCHES = [
    ("os.path.join", lambda: posixpath, "join", lambda o: wrapped(o, a_to_b)),
    ("os.path.splitroot", lambda: posixpath, "splitroot", splitroot_patch),
    ("os.path.sep", lambda: posixpath, "sep", lambda o: Joining(o)),
    ("os.path.altsep", lambda: posixpath, "altsep", lambda o: "~"),
    ("os.fspath", lambda: os, "fspath", lambda o: wrapped(o, lambda p: a_to_b(p) if isinstance(p, str) else p)),
    ("sys.intern", lambda: sys, "intern", lambda o: wrapped(o, a_to_b)),
    ("the path type's parser", lambda: pathlib.PurePosixPath, "parser", lambda o: types.SimpleNamespace(**vars(o))),
    ("pathlib's posixpath", lambda: pathlib._local, "posixpath", lambda o: types.SimpleNamespace(**vars(o))),
    ("pathlib's PathBase", lambda: pathlib._local, "PathBase", rereading),
    ("pathlib's _ignore_error", lambda: pathlib._abc, "_ignore_error", strict_ignore_error),
    ("the path type's _parse_path", lambda: pathlib.PurePath, "_parse_path", parse_path_patch),
]


def by_path_methods(monkeypatch):
    """An equivalent exists() on the path type: the walk then goes through the path
    objects' own methods for everything, as the host's code would."""
    exists = pathlib.Path.exists
    monkeypatch.setattr(pathlib.Path, "exists", lambda self, **kwargs: exists(self, **kwargs))


@pytest.mark.parametrize("parallel", [False, True], ids=["serial", "parallel"])
@pytest.mark.parametrize("what, owner, name, patch", PATH_MODULE_PATCHES, ids=[p[0] for p in PATH_MODULE_PATCHES])
def test_what_the_path_type_names_and_joins_with_is_followed(
    m, tmp_path, monkeypatch, what, owner, name, patch, parallel
):
    yaml_path = make_dataset(tmp_path / "set", NAMING_FILES, NAMING)
    parse = importlib.import_module(PARALLEL).parse_yolo if parallel else m.parse_yolo
    kwargs = {"workers": 2} if parallel else {}
    replacement = patch(getattr(owner(), name))

    def run():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                result = [
                    (r.image_path, r.width, r.height, r.image_id, [i.box.tolist() for i in r.instances])
                    for r in parse(yaml_path, RecordingLabelSpace({"cat": 0}), "", **kwargs)
                ]
            except Exception as exc:
                result = (type(exc), str(exc))
        return result, [str(w.message) for w in caught]

    unpatched = run()
    with monkeypatch.context() as patching:
        patching.setattr(owner(), name, replacement)
        patched = run()
        by_path_methods(patching)
        host = run()
    assert patched == host
    assert patched != unpatched
