"""The native boundary: no C++ failure takes the interpreter down."""

import os
import subprocess
import sys
import textwrap

import pytest
from conftest import make_dataset

MODULE = "velmor_rt.data.parsers.yolo_txt"

# The sanitizer runtime's allocator aborts when it cannot map memory, by design.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime aborts under an address-space cap")
def test_a_label_file_larger_than_the_address_space_is_a_memory_error(tmp_path):
    names = {"train": "images", "names": ["cat"]}
    small = make_dataset(tmp_path / "small", {"images/a.png": (8, 8), "labels/a.txt": "0 .5 .5 .2 .2\n"}, names)
    huge = make_dataset(tmp_path / "huge", {"images/a.png": (8, 8), "labels/a.txt": ""}, names)
    os.truncate(tmp_path / "huge" / "labels" / "a.txt", 12 << 30)  # sparse: it takes no disk space
    code = f"""
        import resource, sys
        import {MODULE} as m
        from velmor_rt.data.labelspace import LabelSpace
        resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
        try:
            m.parse_yolo(sys.argv[1], LabelSpace({{"cat": 0}}), "")
        except MemoryError:
            print("MemoryError")
        # The failed call left nothing behind that a later one trips over.
        print(len(m.parse_yolo(sys.argv[2], LabelSpace({{"cat": 0}}), "")[0].instances))
    """
    done = subprocess.run(
        [sys.executable, "-I", "-c", textwrap.dedent(code), huge, small], capture_output=True, text=True, timeout=120
    )
    assert (done.returncode, done.stdout) == (0, "MemoryError\n1\n"), done.stderr
