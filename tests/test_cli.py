"""`yolo-txt check`, run as a user runs it: the installed console script in a subprocess."""

import fcntl
import json
import os
import pty
import signal
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path

import cv2
import numpy as np
import pytest

from velmor_rt.data.parsers.yolo_txt import parse_yolo

SCRIPT = Path(sys.executable).with_name("yolo-txt")
SAMPLE = Path(__file__).resolve().parents[1] / "examples" / "sample" / "data.yaml"
NOT_UTF8 = "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"
UNREADABLE = "cannot read image. YOLO labels are normalised, so the image is required to recover pixel coordinates."


def run(*args, cwd=None, env=None, command=(str(SCRIPT),)):
    proc = subprocess.run([*command, *map(str, args)], capture_output=True, text=True, timeout=120, cwd=cwd, env=env)
    return proc.returncode, proc.stdout, proc.stderr


def check_json(*args):
    code, out, err = run("check", *args, "--json")
    assert err == ""
    return code, json.loads(out)


class KeepEveryClass:
    def category_id(self, name, context=None):
        return name


def parse_error(yaml_path, split):
    """What parse_yolo raises on the split, as the checker reports a problem."""
    with pytest.raises(Exception) as info:
        parse_yolo(yaml_path, KeepEveryClass(), "", split)
    exc = info.value
    module = type(exc).__module__
    name = type(exc).__qualname__ if module == "builtins" else f"{module}.{type(exc).__qualname__}"
    return name, str(exc)


@pytest.fixture
def faulty(dataset, tmp_path):
    """Faults in several files of train, an unreadable image among them; a clean val; a test split that is missing."""
    yaml_path = dataset(
        {
            "train/images/a.png": (100, 50),
            "train/labels/a.txt": "0 0.5 0.5 0.2 0.2\n0 0.5 0.5\n\n7 0.5 0.5 0.1 0.1\n",
            "train/images/b.png": b"not an image",
            "train/labels/b.txt": "1 0.5 0.5 0.2 0.2\n1 abc 0.5 0.1 0.1\n1.5 0 0 0 0\n",
            "train/images/c.png": (20, 20),
            "train/labels/c.txt": "1 0.1 0.1 0.1 0.3 0.3 0.3\n1 0.5 0.5 inf 0.1\n",
            "train/images/d.png": (10, 10),
            "train/images/e.png": (10, 10),
            "train/labels/e.txt": b"\xff 0.5 0.5 0.1 0.1\n",
            "valid/images/z.png": (10, 10),
            "valid/labels/z.txt": "0 2 2 0.1 0.1\n",
        },
        {"names": ["cat", "dog"], "train": "train/images", "val": "valid/images", "test": "nowhere"},
    )
    return yaml_path, tmp_path.resolve()


def test_every_problem_in_walk_order(faulty):
    yaml_path, root = faulty
    labels = root / "train" / "labels"
    code, report = check_json(yaml_path)
    assert code == 1
    assert report["data_yaml"] == yaml_path and report["problems"] == []
    assert list(report["splits"]) == ["train", "val", "test"]
    train = report["splits"]["train"]["problems"]
    assert [(p["path"], p["line"], p["type"], p["message"]) for p in train] == [
        (
            f"{labels}/a.txt",
            2,
            "ValueError",
            f"{labels}/a.txt:2: expected 'cls cx cy w h' or 'cls x1 y1 ... xn yn' (odd field count), got 3 fields",
        ),
        (f"{labels}/a.txt", 4, "ValueError", f"{labels}/a.txt:4: class id 7 out of range for 2 names in data.yaml"),
        (f"{root}/train/images/b.png", None, "ValueError", f"{root}/train/images/b.png: {UNREADABLE}"),
        (f"{labels}/b.txt", 2, "ValueError", "could not convert string to float: 'abc'"),
        (f"{labels}/b.txt", 3, "ValueError", f"{labels}/b.txt:3: class id '1.5' is not an integer"),
        (f"{labels}/c.txt", 2, "ValueError", f"{labels}/c.txt:2: non-finite coordinates for 'dog' in c.png"),
        (f"{labels}/e.txt", None, "UnicodeDecodeError", NOT_UTF8),
    ]
    assert (train[0]["type"], train[0]["message"]) == parse_error(yaml_path, "train")
    assert report["splits"]["val"]["problems"] == []
    (missing,) = report["splits"]["test"]["problems"]
    assert (missing["type"], missing["message"]) == parse_error(yaml_path, "test")
    assert missing["message"] == f"{yaml_path}: split 'test' points at {root}/nowhere, which does not exist"


def test_human_output_places_each_problem_once(faulty):
    yaml_path, root = faulty
    labels = root / "train" / "labels"
    code, out, err = run("check", yaml_path, "train")
    assert (code, err) == (1, "")
    lines = out.splitlines()
    assert lines[0] == "split 'train': 7 problems"
    # A message that names no place gets one; one that begins with its place is shown alone.
    assert f"  {labels}/b.txt:2: could not convert string to float: 'abc'" in lines
    assert f"  {root}/train/images/b.png: {UNREADABLE}" in lines
    assert f"  {labels}/a.txt:4: class id 7 out of range for 2 names in data.yaml" in lines
    # Any type but ValueError is named before its message.
    assert f"  {labels}/e.txt: UnicodeDecodeError: {NOT_UTF8}" in lines
    assert lines[-1] == f"{yaml_path}: 7 problems"


def test_missing_names_is_one_problem_per_split(dataset):
    yaml_path = dataset(
        {
            "train/images/a.png": (10, 10),
            "train/labels/a.txt": "0 0.5\n0 0.5 0.5 0.1 0.1\n",
            "train/images/b.png": (10, 10),
            "train/labels/b.txt": "1 0.5 0.5 0.1 0.1\nx 0.5 0.5 0.1 0.1\n",
            "val/images/c.png": (10, 10),
            "val/labels/c.txt": "0 0.5 0.5 0.1 0.1\n1 0.5 0.5 0.1 0.1\n",
        },
        {"train": "train/images", "val": "val/images"},
    )
    code, report = check_json(yaml_path)
    assert code == 1
    problems = {
        split: [(Path(p["path"]).name, p["line"], p["message"]) for p in summary["problems"]]
        for split, summary in report["splits"].items()
    }
    labels = Path(yaml_path).parent.resolve() / "train" / "labels"
    field_count = "expected 'cls cx cy w h' or 'cls x1 y1 ... xn yn' (odd field count), got 2 fields"
    assert problems == {
        "train": [
            ("a.txt", 1, f"{labels}/a.txt:1: {field_count}"),
            ("a.txt", 2, "data.yaml has no usable 'names' entry"),
            ("b.txt", 2, f"{labels}/b.txt:2: class id 'x' is not an integer"),
        ],
        "val": [("c.txt", 1, "data.yaml has no usable 'names' entry")],
    }
    assert report["splits"]["val"]["problems"][0]["message"] == parse_error(yaml_path, "val")[1]


@pytest.mark.parametrize(
    "content",
    [None, "train: [unclosed\n", "- train\n- val\n", b"names: [\xff]\n"],
    ids=["missing", "not_yaml", "not_a_mapping", "not_utf8"],
)
@pytest.mark.parametrize("splits", [[], ["val", "train"]], ids=["default_splits", "named_splits"])
def test_data_yaml_problem_is_reported_once_at_the_top(tmp_path, content, splits):
    yaml_path = tmp_path / "data.yaml"
    if content is not None:
        yaml_path.write_bytes(content if isinstance(content, bytes) else content.encode())
    code, report = check_json(yaml_path, *splits)
    assert code == 1
    assert report["splits"] == {}
    ((place, line, *error),) = [(p["path"], p["line"], p["type"], p["message"]) for p in report["problems"]]
    assert (place, line) == (str(yaml_path), None)
    assert tuple(error) == parse_error(str(yaml_path), "train")


SAMPLE_SPLITS = {
    "train": {
        "images": 2,
        "labelled": 2,
        "unlabelled": 0,
        "instances": 3,
        "classes": {"bird": 1, "cat": 1, "dog": 1},
        "polygons_converted": 1,
        "degenerate_dropped": 1,
        "problems": [],
    },
    "val": {
        "images": 2,
        "labelled": 1,
        "unlabelled": 1,
        "instances": 2,
        "classes": {"cat": 1, "dog": 1},
        "polygons_converted": 1,
        "degenerate_dropped": 0,
        "problems": [],
    },
}


def test_json_of_the_sample():
    code, report = check_json(SAMPLE)
    assert code == 0
    assert report == {"data_yaml": str(SAMPLE), "problems": [], "splits": SAMPLE_SPLITS}


def test_json_of_the_splits_asked_for_in_that_order(tmp_path):
    code, report = check_json(SAMPLE, "valid", "train", "valid", "--workers", "2")
    assert code == 0
    assert report["splits"] == {"valid": SAMPLE_SPLITS["val"], "train": SAMPLE_SPLITS["train"]}


SAMPLE_TABLE = """\
                          train  val
images                        2    2
  labelled                    2    1
  without labels              0    1
instances                     3    2
  bird                        1    0
  cat                         1    1
  dog                         1    1
polygons converted            1    1
degenerate boxes dropped      1    0
problems                      0    0

examples/sample/data.yaml: no problems
"""


@pytest.mark.parametrize(
    "command",
    [(str(SCRIPT),), (sys.executable, "-m", "velmor_rt.data.parsers.yolo_txt_cli")],
    ids=["console_script", "python_m"],
)
def test_table_of_the_sample_without_progress_off_a_terminal(command):
    code, out, err = run("check", "examples/sample/data.yaml", cwd=SAMPLE.parents[2], command=command)
    assert (code, out, err) == (0, SAMPLE_TABLE, "")


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["check"],
        ["lint", SAMPLE],
        ["check", SAMPLE, "--workers", "0"],
        ["check", SAMPLE, "--workers", "two"],
        ["check", SAMPLE, "--colour"],
    ],
    ids=["nothing", "no_data_yaml", "unknown_command", "zero_workers", "workers_not_a_number", "unknown_option"],
)
def test_usage_error_exits_2(args):
    code, out, err = run(*args)
    assert (code, out) == (2, "")
    assert err.startswith("usage: yolo-txt check DATA_YAML")


@pytest.mark.parametrize("args, missing", [([], "command, DATA_YAML"), (["check"], "DATA_YAML")])
def test_usage_error_names_only_what_is_missing(args, missing):
    code, _, err = run(*args)
    assert (code, err.splitlines()[-1]) == (2, f"yolo-txt: error: the following arguments are required: {missing}")


def test_a_file_name_that_is_not_text_is_reported_under_a_strict_stdout(dataset):
    """PYTHONIOENCODING, or any locale but C, gives stdout a strict encoder."""
    image = "train/images/" + os.fsdecode(b"\xff.png")
    yaml_path = dataset({image: b"not an image", "train/labels/a.txt": ""}, {"names": ["cat"], "train": "train/images"})
    code, out, err = run("check", yaml_path, env={**os.environ, "PYTHONIOENCODING": "utf-8"})
    assert (code, err) == (1, "")
    assert f"/train/images/\\udcff.png: {UNREADABLE}\n" in out and out.endswith("data.yaml: 1 problem\n")


def test_a_reader_that_stops_early_leaves_no_traceback(dataset):
    """`yolo-txt check ... | head`: a report longer than the pipe holds."""
    yaml_path = dataset(
        {"train/images/a.png": (10, 10), "train/labels/a.txt": "0 0.5\n" * 5000},
        {"names": ["cat"], "train": "train/images"},
    )
    proc = subprocess.Popen([str(SCRIPT), "check", yaml_path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.stdout.readline() == b"split 'train': 5000 problems\n"
    proc.stdout.close()
    assert (proc.wait(timeout=120), proc.stderr.read()) == (1, b"")
    proc.stderr.close()


@pytest.mark.serial
def test_ctrl_c_ends_the_check_with_130_and_no_traceback(dataset):
    """Interrupted while it reads a label file that is a FIFO, which blocks until we
    hold it open."""
    yaml_path = dataset(
        {"train/images/a.png": (10, 10), "train/images/b.png": (10, 10), "train/labels/b.txt": "0 0.5 0.5 0.2 0.2\n"},
        {"names": ["cat"], "train": "train/images"},
    )
    fifo = Path(yaml_path).parent / "train" / "labels" / "a.txt"
    os.mkfifo(fifo)
    proc = subprocess.Popen(
        [str(SCRIPT), "check", yaml_path, "--workers", "1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    with open(fifo, "w"):  # returns once the check has opened it
        proc.send_signal(signal.SIGINT)
        time.sleep(0.2)  # then the end of the file lets it go on, should another thread have caught the signal
    out, err = proc.communicate(timeout=120)
    assert (proc.returncode, out, err) == (130, b"", b"yolo-txt: interrupted\n")


def test_progress_bar_when_stderr_is_a_terminal():
    terminal, child_end = pty.openpty()
    fcntl.ioctl(child_end, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    proc = subprocess.Popen(
        [str(SCRIPT), "check", str(SAMPLE)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=child_end
    )
    os.close(child_end)
    shown = b""
    while True:
        try:
            chunk = os.read(terminal, 4096)
        except OSError:  # the child's end is closed
            break
        if not chunk:
            break
        shown += chunk
    os.close(terminal)
    out, _ = proc.communicate(timeout=120)
    assert proc.returncode == 0
    # One bar per split, run to its end, and nothing of it on stdout.
    text = shown.decode()
    assert "train: 100%" in text and "2/2" in text and "val: 100%" in text
    assert "%" not in out.decode()


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def test_plot_is_a_png_of_the_boxes(faulty, tmp_path):
    yaml_path, _ = faulty
    out_png = tmp_path / "boxes.png"
    code, out, err = run("check", yaml_path, "--json", "--plot", out_png)
    assert (code, err) == (1, "")
    assert json.loads(out)["splits"]["train"]["instances"] == 2
    width, height = png_size(out_png.read_bytes())
    assert 600 <= width <= 3000 and 300 <= height <= 2000
    pixels = cv2.imread(str(out_png), cv2.IMREAD_COLOR)
    assert pixels.shape[:2] == (height, width)
    # Bars and histogram lines in colour, not a blank canvas.
    assert len(np.unique(pixels.reshape(-1, 3), axis=0)) > 20


def test_plot_without_matplotlib_is_a_usage_error(tmp_path):
    blocker = tmp_path / "blocker" / "matplotlib"
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text("raise ImportError('not installed')\n")
    env = {**os.environ, "PYTHONPATH": str(blocker.parent)}
    code, out, err = run("check", SAMPLE, "--plot", tmp_path / "p.png", env=env)
    assert (code, out) == (2, "")
    assert "pip install '.[plot]'" in err
    assert not (tmp_path / "p.png").exists()
