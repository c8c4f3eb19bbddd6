"""The native boundary: no C++ failure takes the interpreter down."""

import subprocess
import sys
import textwrap

import pytest
from conftest import SANITIZED, make_dataset

MODULE = "velmor_rt.data.parsers.yolo_txt"


# The records of a walk: parse_yolo's, and the engine's, which the checker and the
# parallel parse walk by.
WALKS = {
    "parse_yolo": "m.parse_yolo(path, LabelSpace({'cat': 0}), '')",
    "engine": "engine.walk(path, LabelSpace({'cat': 0}), 'train', problems=[])[0]",
}


def sparse_label(path):
    with open(path, "wb") as f:
        f.truncate(12 << 30)  # 12 GiB that take no disk space


def wide_label(path):
    path.write_bytes(b"0" + b" 0" * 12_000_000)  # one line of 12M fields, 24 MB


# A label file, and the address space the child may use beyond what it holds
# after a first parse: a file larger than that, or a line whose fields outgrow it.
LABELS = {
    "file-larger-than-memory": (sparse_label, 6 << 30),
    "line-wider-than-memory": (wide_label, 256 << 20),
}


@pytest.mark.serial
@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime aborts under an address-space cap")
@pytest.mark.parametrize("walk", WALKS.values(), ids=WALKS.keys())
@pytest.mark.parametrize("label, headroom", LABELS.values(), ids=LABELS.keys())
def test_running_out_of_memory_is_a_memory_error(tmp_path, walk, label, headroom):
    names = {"train": "images", "names": ["cat"]}
    small = make_dataset(tmp_path / "small", {"images/a.png": (8, 8), "labels/a.txt": "0 .5 .5 .2 .2\n"}, names)
    huge = make_dataset(tmp_path / "huge", {"images/a.png": (8, 8)}, names)
    (tmp_path / "huge" / "labels").mkdir()
    label(tmp_path / "huge" / "labels" / "a.txt")
    code = f"""
        import re, resource, sys
        import {MODULE} as m
        from velmor_rt.data.labelspace import LabelSpace
        from velmor_rt.data.parsers._yolo_txt_core import engine
        path = sys.argv[2]
        {walk}
        with open("/proc/self/status") as status:
            used = int(re.search(r"VmSize:\\s+(\\d+) kB", status.read())[1]) << 10
        resource.setrlimit(resource.RLIMIT_AS, (used + {headroom}, used + {headroom}))
        path = sys.argv[1]
        try:
            {walk}
        except MemoryError:
            print("MemoryError")
        # The failed walk left nothing behind that a later one trips over.
        path = sys.argv[2]
        print(len({walk}[0].instances))
    """
    done = subprocess.run(
        [sys.executable, "-I", "-c", textwrap.dedent(code), huge, small], capture_output=True, text=True, timeout=120
    )
    assert (done.returncode, done.stdout) == (0, "MemoryError\n1\n"), done.stderr
