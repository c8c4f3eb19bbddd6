"""The installed stub: it matches the module at run time, and it types host code."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytest.importorskip("mypy")

MODULE = "velmor_rt.data.parsers.yolo_txt"
REPO = Path(__file__).resolve().parents[1]
# The mypy settings host code is checked with (and how the host stand-ins are read).
CONFIG = REPO / "pyproject.toml"
EXAMPLE = REPO / "examples" / "typed_usage.py"


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """Run a mypy tool from a directory outside the checkout, with one shared cache."""
    workdir = tmp_path_factory.mktemp("mypy")

    def run(tool, *args):
        proc = subprocess.run(
            [sys.executable, "-m", tool, *args],
            cwd=workdir,
            capture_output=True,
            text=True,
            timeout=600,
        )
        return proc.returncode, proc.stdout + proc.stderr

    run.workdir = workdir
    return run


def test_stubtest_finds_stub_consistent_with_module(run):
    code, out = run("mypy.stubtest", "--mypy-config-file", str(CONFIG), MODULE)
    assert code == 0, out
    assert "Success" in out


# Host code that uses the whole typed surface; every line must check under --strict.
SURFACE = """\
    import collections
    import pathlib
    from typing import assert_type

    import numpy
    import numpy.typing as npt

    from velmor_rt.data.labelspace import LabelSpace
    from velmor_rt.data.parsers import yolo_txt as m
    from velmor_rt.data.schema import ImageRecord, Instance

    space = LabelSpace({"cat": 0})
    records = m.parse_yolo("data.yaml", space, "", "val")
    assert_type(records, list[ImageRecord])
    assert_type(m.parse_yolo(yaml_path="d", labelspace=space, images_root=""), list[ImageRecord])
    assert_type(m.parse_yolo(pathlib.Path("data.yaml"), space, ""), list[ImageRecord])
    assert_type(records[0].instances[0], Instance)
    assert_type(m.IMAGE_EXTS, tuple[str, ...])
    m.IMAGE_EXTS = (".png",)
    assert_type(m._image_size("a.png"), tuple[int, int])
    assert_type(m._find_image(m.Path("labels"), "a"), pathlib.Path | None)
    assert_type(m._class_name({"names": ["cat"]}, "0", "a.txt:1"), str)
    v = numpy.zeros(4, dtype=numpy.float32)
    assert_type(m._from_cxcywh(v, 640, 480), npt.NDArray[numpy.float32])
    assert_type(m._from_polygon(v, 640, 480), npt.NDArray[numpy.float32])
    assert_type(m._clip(v, 640, 480), numpy.ndarray[tuple[int], numpy.dtype[numpy.float32]])
    # The imported names are re-exported with their own modules' types.
    assert_type(m.np.float32(1), numpy.float32)
    assert_type(m.os.sep, str)
    assert_type(m.Path("a"), pathlib.Path)
    assert_type(m.Counter("ab"), collections.Counter[str])
    assert_type(m.cv2.IMREAD_COLOR, int)
    m.warnings.warn("w", UserWarning, stacklevel=2)
    assert_type(m.LabelSpace({}), LabelSpace)
    assert_type(m.ImageRecord(image_path="a", width=1, height=1, image_id="a"), ImageRecord)
    assert_type(m.Instance(category_id=0, box=v), Instance)
    # The stand-in for the host's require_finite is unannotated: reachable, not callable here.
    check = m.require_finite
    m.yaml.safe_load("a: 1")
"""

# Host code the stub must reject, with the mypy error code expected.
MISUSES = {
    "missing_images_root": ('m.parse_yolo("data.yaml", space)', "call-arg"),
    "unknown_keyword": ('m.parse_yolo("d", space, "", splits="val")', "call-arg"),
    "bytes_path": ('m.parse_yolo(b"data.yaml", space, "")', "arg-type"),
    "labelspace_not_a_labelspace": ('m.parse_yolo("d", {"cat": 0}, "")', "arg-type"),
    "result_is_a_list": ('n: int = m.parse_yolo("d", space, "")', "assignment"),
    "record_field_misread": ('s: str = m.parse_yolo("d", space, "")[0].width', "assignment"),
    "image_exts_as_list": ('m.IMAGE_EXTS = [".png"]', "assignment"),
    "size_is_a_pair": ('w, h, c = m._image_size("a.png")', "misc"),
    "unknown_name": ("m.parse_coco", "attr-defined"),
}
PRELUDE = """\
from velmor_rt.data.labelspace import LabelSpace
from velmor_rt.data.parsers import yolo_txt as m

space = LabelSpace({"cat": 0})
"""


def check_strict(run, *files):
    cache = run.workdir / "cache"
    return run("mypy", "--strict", "--config-file", str(CONFIG), "--cache-dir", str(cache), *files)


def test_host_code_checks_strict(run):
    surface = run.workdir / "surface.py"
    surface.write_text(textwrap.dedent(SURFACE))
    code, out = check_strict(run, str(EXAMPLE), str(surface))
    assert code == 0, out


@pytest.fixture(scope="module")
def misuse_report(run):
    """One strict run over every misuse, each in a file of its own."""
    files = []
    for name, (line, _) in MISUSES.items():
        path = run.workdir / f"misuse_{name}.py"
        path.write_text(PRELUDE + line + "\n")
        files.append(str(path))
    return check_strict(run, *files)


@pytest.mark.parametrize("name", MISUSES)
def test_stub_rejects_misuse(misuse_report, name):
    code, out = misuse_report
    assert code == 1, out
    prefix = f"misuse_{name}.py:"
    errors = [ln for ln in out.splitlines() if ln.startswith(prefix) and " error: " in ln]
    expected_line = PRELUDE.count("\n") + 1
    assert [e.split(":")[1] for e in errors] == [str(expected_line)], out
    assert errors[0].endswith(f"[{MISUSES[name][1]}]"), out
