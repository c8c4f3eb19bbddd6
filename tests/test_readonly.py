"""The parser only reads: a dataset's files, directories and modification times
are the same after a parse, successful or failing, and nothing appears beside it."""

import os
import warnings
from pathlib import Path

import pytest
import yaml
from conftest import make_dataset

from velmor_rt.data.labelspace import LabelSpace

SPEC = {"names": ["person", "car"], "train": "train/images", "val": "valid/images"}
FILES = {
    "train/images/a.png": (12, 8),
    "train/images/b.jpg": (6, 6),
    "train/images/notes.txt": "not an image",
    "train/labels/a.txt": "0 0.5 0.5 0.5 0.5\n1 0.1 0.1 0.6 0.1 0.6 0.7\n0 1.5 0.5 0.2 0.2\n",
    "valid/images/c.png": (4, 4),
    "valid/labels/c.txt": "1 0.5 0.5 0.2 0.2\n",
}


def snapshot(root):
    """Every entry under root (root included): kind, size, mtime, content."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in [""] + dirnames + filenames:
            path = Path(dirpath, name)
            st = path.lstat()
            content = path.read_bytes() if path.is_file() else None
            entries[str(path.relative_to(root))] = (st.st_mode, st.st_size, st.st_mtime_ns, content)
    return entries


# name -> (extra files or replaced files, data.yaml override, split, expected exception)
CASES = {
    "train": ({}, None, "train", None),
    "valid-alias": ({}, None, "valid", None),
    "malformed-line": ({"train/labels/a.txt": "0 0.5 0.5\n"}, None, "train", ValueError),
    "unreadable-image": ({"train/images/z.png": b"\x89PNG broken"}, None, "train", ValueError),
    "class-id-out-of-range": ({"train/labels/b.txt": "9 0.5 0.5 0.5 0.5\n"}, None, "train", ValueError),
    "non-finite": ({"train/labels/b.txt": "0 nan 0.5 0.5 0.5\n"}, None, "train", ValueError),
    "missing-split": ({}, None, "test", ValueError),
    "yaml-syntax-error": ({}, "names: [a\n", "train", yaml.YAMLError),
}


@pytest.mark.parametrize("name", CASES)
def test_parse_writes_nothing(m, tmp_path, name):
    files, data_yaml, split, raises = CASES[name]
    dataset = tmp_path / "dataset"
    yaml_path = make_dataset(dataset, {**FILES, **files}, SPEC if data_yaml is None else data_yaml)
    # mtimes in the past, so that a rewrite within the same clock tick still shows
    for dirpath, dirnames, filenames in os.walk(tmp_path):
        for entry in dirnames + filenames + [""]:
            os.utime(Path(dirpath, entry), ns=(1_000_000_000, 1_000_000_000))
    before = snapshot(tmp_path)

    def run():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return m.parse_yolo(yaml_path, LabelSpace({"person": 1, "car": 2}), str(dataset), split)

    if raises is None:
        assert run()
    else:
        with pytest.raises(raises):
            run()
    assert snapshot(tmp_path) == before
