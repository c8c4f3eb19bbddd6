"""Label files that are not plain files: each is opened once, read as the host
reads it, and a blocking open or read leaves other threads running."""

import os
import subprocess
import sys
import textwrap

import pytest

DATA = "names: [cat]\ntrain: train/images\n"


def run_child(code, timeout=60):
    """Run `code` in a fresh interpreter: audit hooks cannot be removed, and a
    parse that blocks holding the interpreter lock would hang this one."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip().splitlines()


@pytest.fixture
def split(tmp_path, m):
    """A split with one image a.png; the test makes its label a.txt."""
    import cv2
    import numpy as np

    (tmp_path / "train/images").mkdir(parents=True)
    (tmp_path / "train/labels").mkdir()
    cv2.imwrite(str(tmp_path / "train/images/a.png"), np.zeros((10, 20, 3), np.uint8))
    (tmp_path / "data.yaml").write_text(DATA)
    return tmp_path


PARSE_COUNTING_OPENS = """
import sys, threading
opened = []
sys.addaudithook(lambda e, a: e == "open" and str(a[0]).endswith("a.txt") and a[1] == "r" and opened.append(a[0]))
import velmor_rt.data.parsers.yolo_txt as m
from velmor_rt.data.labelspace import LabelSpace
{prelude}
try:
    records = m.parse_yolo({yaml!r}, LabelSpace({{"cat": 7}}), "")
    print("ok", [[i.box.tolist() for i in r.instances] for r in records])
except Exception as e:
    print(type(e).__name__, e)
print("opens", len(opened))
"""

WRITER = """
import os
def write():
    with open({label!r}, "w") as f:  # blocks until the parse opens the FIFO for reading
        f.write("0 0.5 0.5 0.5 0.5\\n")
threading.Thread(target=write).start()
"""


def test_a_fifo_label_streamed_by_another_thread_gives_its_instances(split):
    label = split / "train/labels/a.txt"
    os.mkfifo(label)
    code = PARSE_COUNTING_OPENS.format(yaml=str(split / "data.yaml"), prelude=WRITER.format(label=str(label)))
    assert run_child(code) == ["ok [[[5.0, 2.5, 15.0, 7.5]]]", "opens 1"]


@pytest.mark.parametrize(
    "make, first",
    [
        (lambda p: os.symlink("/dev/null", p), "ok [[]]"),
        (lambda p: p.mkdir(), "IsADirectoryError [Errno 21] Is a directory: '{}'"),
        (lambda p: p.write_bytes(b"0 0.5 0.5 0.5 0.5\n\xff\n"), "UnicodeDecodeError 'utf-8' codec can't decode"),
    ],
    ids=["dev-null-symlink", "directory", "not-utf8"],
)
def test_each_label_file_is_opened_once(split, make, first):
    label = split / "train/labels/a.txt"
    make(label)
    out = run_child(PARSE_COUNTING_OPENS.format(yaml=str(split / "data.yaml"), prelude=""))
    assert out[0].startswith(first.format(label)) and out[1] == "opens 1"
