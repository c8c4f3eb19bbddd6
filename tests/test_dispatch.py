"""What the walk calls is what is bound: patched path methods, and builtins found
in the interpreter's builtins whatever the calling frame's are."""

import builtins
import io
import os
import pathlib

import pytest
from conftest import RecordingLabelSpace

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
