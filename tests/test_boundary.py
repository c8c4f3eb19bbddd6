"""The native boundary: no C++ failure takes the interpreter down."""

import os
import subprocess
import sys
import textwrap

import pytest
from conftest import make_dataset

MODULE = "velmor_rt.data.parsers.yolo_txt"

# The sanitizer runtime reserves far more address space than the cap allows, and
# aborts when it cannot get it.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime aborts under an address-space cap")
def test_a_label_file_larger_than_the_address_space_is_a_memory_error(tmp_path):
    yaml_path = make_dataset(tmp_path, {"images/a.png": (8, 8)}, {"train": "images", "names": ["cat"]})
    label = tmp_path / "labels" / "a.txt"
    label.parent.mkdir()
    with open(label, "wb") as f:
        f.truncate(12 << 30)  # sparse: it takes no disk space
    code = f"""
        import resource, sys
        import {MODULE} as m
        from velmor_rt.data.labelspace import LabelSpace
        resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
        try:
            m.parse_yolo(sys.argv[1], LabelSpace({{"cat": 0}}), "")
        except MemoryError:
            print("MemoryError")
    """
    done = subprocess.run(
        [sys.executable, "-I", "-c", textwrap.dedent(code), yaml_path], capture_output=True, text=True, timeout=120
    )
    assert (done.returncode, done.stdout) == (0, "MemoryError\n"), done.stderr
