"""`yolo-txt check`, run as a user runs it: the installed console script in a subprocess."""

import copy
import errno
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
from conftest import SANITIZED

from velmor_rt.data.parsers.yolo_txt import parse_yolo
from velmor_rt.data.parsers.yolo_txt_check.output.json import BATCH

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
    assert lines[-1] == f"{yaml_path}: 7 problems, 1 finding"  # d.png and e.png are the same picture


@pytest.mark.parametrize(
    "names, detail",
    [
        (None, "there is no 'names' entry"),
        ("cat", "'names' is a string ('cat'), not a list or a map"),
        (3, "'names' is a number (3), not a list or a map"),
    ],
    ids=["absent", "string", "number"],
)
def test_unusable_names_is_one_problem_at_data_yaml(dataset, names, detail):
    spec = {"train": "train/images", "val": "val/images"}
    if names is not None:
        spec["names"] = names
    yaml_path = dataset(
        {
            "train/images/a.png": (10, 10),
            "train/labels/a.txt": "0 0.5\n0 0.5 0.5 0.1 0.1\n",
            "train/images/b.png": (11, 10),
            "train/labels/b.txt": "1 0.5 0.5 0.1 0.1\nx 0.5 0.5 0.1 0.1\n",
            "val/images/c.png": (12, 10),
            "val/labels/c.txt": "0 0.5 0.5 0.1 0.1\n1 0.5 0.5 0.1 0.1\n",
        },
        spec,
    )
    code, report = check_json(yaml_path)
    assert code == 1
    problems = {
        split: [(Path(p["path"]).name, p["line"], p["message"], p.get("detail")) for p in summary["problems"]]
        for split, summary in report["splits"].items()
    }
    labels = Path(yaml_path).parent.resolve() / "train" / "labels"
    field_count = "expected 'cls cx cy w h' or 'cls x1 y1 ... xn yn' (odd field count), got 2 fields"
    no_names = parse_error(yaml_path, "val")[1]
    assert problems == {
        "train": [
            ("a.txt", 1, f"{labels}/a.txt:1: {field_count}", None),
            ("data.yaml", None, no_names, detail),
            ("b.txt", 2, f"{labels}/b.txt:2: class id 'x' is not an integer", None),
        ],
        "val": [],
    }
    assert report["splits"]["train"]["problems"][1]["path"] == yaml_path
    assert report["splits"]["val"]["repeated_problems"] == 1
    # Counted in val, where it also stops every line, without being listed again.
    code, out, _ = run("check", yaml_path)
    assert [line.split()[1:] for line in out.splitlines() if line.startswith("problems ")] == [["3", "1"]]
    assert out.count(no_names) == 1 and out.endswith(f"{yaml_path}: 4 problems\n")


@pytest.mark.parametrize(
    "content",
    [None, "train: [unclosed\n", "- train\n- val\n", b"names: [\xff]\n", "[" * 5000],
    ids=["missing", "not_yaml", "not_a_mapping", "not_utf8", "nested_too_deeply"],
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


ROOT = SAMPLE.parent.resolve()


def at(split, rel, line=None):
    return {"split": split, "path": f"{ROOT}/{rel}", "line": line}


def twin(split, rel, distance):
    return {**at(split, rel), "distance": distance, "mirrored": False, "via": None}


def found(kind, rel, line, message, related=(), box=None, top=False):
    entry = {"kind": kind, "path": rel if top else f"{ROOT}/{rel}", "line": line, "message": message}
    entry["related"] = list(related)
    if box is not None:
        entry["box"] = box
    return entry


YAML = str(SAMPLE)
SAMPLE_FINDINGS = {
    "train": [
        found(
            "clamped-box",
            "train/labels/park_01.txt",
            2,
            "box runs 4 pixels (6% of the width) past the 64x48 image, clamped to it: check the line's coordinates",
            box=[52.0, 6.0, 64.0, 18.0],
        ),
        found(
            "duplicate-line",
            "train/labels/park_01.txt",
            3,
            "class 0 (cat) with the same box as line 1: remove one of the two lines",
            [at("train", "train/labels/park_01.txt", 1)],
            box=[24.0, 12.0, 40.0, 36.0],
        ),
        found(
            "duplicate-image",
            "train/images/park_02.png",
            None,
            "1 other image of this split with identical bytes: keep one",
            [at("train", "train/images/park_03.png")],
        ),
        found(
            "clamped-box",
            "train/labels/park_02.txt",
            2,
            "box runs 25 pixels (31% of the width) past the 80x60 image, clamped to nothing and dropped: "
            "check the line's coordinates",
            box=[80.0, 22.5, 80.0, 37.5],
        ),
        found(
            "similar-image",
            "train/images/park_05.jpg",
            None,
            "a near twin of this image in this split: keep one",
            [twin("train", "train/images/park_06.jpg", 2)],
        ),
    ],
    "val": [
        found(
            "truncated-image",
            "valid/images/street_03.jpg",
            None,
            "the file ends before its end marker: it was cut short, and the decoder filled in the rest; "
            "replace it with a whole copy or remove it",
        ),
        found(
            "tiny-box",
            "valid/labels/street_03.txt",
            1,
            "box of 0.96x3.2 pixels, under 2: too small to learn from; fix or remove the line",
            box=[47.52000045776367, 30.399999618530273, 48.47999954223633, 33.599998474121094],
        ),
        found(
            "orphan-label",
            "valid/labels/street_05.txt",
            None,
            "no image named street_05.* in the split: its boxes are never read; restore the image or remove the file",
        ),
    ],
    None: [
        {
            **found(
                "cross-split-duplicate",
                "train/images/park_01.png",
                None,
                "this image of train is also in val, test: it inflates every score measured on it; "
                "keep it in one split",
                [at("val", "valid/images/street_04.png"), at("test", "valid/images/street_04.png")],
            ),
            "split": "train",
        },
        {
            **found(
                "cross-split-similar",
                "train/images/park_04.jpg",
                None,
                "this image of train has 2 near twins in val, test: they inflate every score measured on them; "
                "keep them in one split",
                [twin("val", "valid/images/street_06.jpg", 3), twin("test", "valid/images/street_06.jpg", 3)],
            ),
            "split": "train",
        },
        found(
            "unused-class",
            YAML,
            None,
            "class 3 (horse) has no box in train, val, test: label some, or drop the name",
            top=True,
        ),
        found(
            "class-missing-from-train",
            YAML,
            None,
            "class 4 (fox) has boxes in val, test but none in train: the model never learns it",
            [at("val", "valid/labels/street_03.txt", 1), at("test", "valid/labels/street_03.txt", 1)],
            top=True,
        ),
        found("nc-mismatch", YAML, None, "nc is 4, but names defines 5 classes: make them agree", top=True),
        found(
            "ignored-path-key",
            YAML,
            None,
            f"path is /datasets/sample, which is ignored: the splits were resolved against data.yaml's folder, {ROOT}; "
            "remove the key or set it to that folder",
            top=True,
        ),
        found(
            "same-directory-splits",
            YAML,
            None,
            "splits val and test are one directory: each is walked, but their images are not compared with each "
            "other; give each split its own directory",
            [at("val", "valid/images"), at("test", "valid/images")],
            top=True,
        ),
    ],
}
SAMPLE_FINDINGS["test"] = SAMPLE_FINDINGS["val"]

SAMPLE_SPLITS = {
    "train": {
        "images": 6,
        "labelled": 5,
        "unlabelled": 1,
        "instances": 10,
        "classes": {"bird": 2, "cat": 4, "dog": 4},
        "polygons_converted": 2,
        "degenerate_dropped": 1,
        "problems": [],
        "repeated_problems": 0,
        "findings": SAMPLE_FINDINGS["train"],
    },
    "val": {
        "images": 5,
        "labelled": 2,
        "unlabelled": 3,
        "instances": 3,
        "classes": {"cat": 1, "dog": 1, "fox": 1},
        "polygons_converted": 1,
        "degenerate_dropped": 0,
        "problems": [],
        "repeated_problems": 0,
        "findings": SAMPLE_FINDINGS["val"],
        "low_information": 1,  # street_02.png, blank
    },
}
SAMPLE_SPLITS["test"] = dict(SAMPLE_SPLITS["val"])
COUNTS = {  # per kind: train, val, test
    "duplicate-line": (1, 0, 0),
    "duplicate-image": (1, 0, 0),
    "cross-split-duplicate": (1, 1, 1),
    "similar-image": (1, 0, 0),
    "cross-split-similar": (1, 1, 1),
    "truncated-image": (0, 1, 1),
    "orphan-label": (0, 1, 1),
    "tiny-box": (0, 1, 1),
    "clamped-box": (2, 0, 0),
    "unused-class": (1, 1, 1),
    "class-missing-from-train": (0, 1, 1),
    "nc-mismatch": (1, 1, 1),
    "ignored-path-key": (1, 1, 1),
    "same-directory-splits": (0, 1, 1),
}
# What the decoder itself prints for the cut JPEG, naming no file; the checker
# shows it after the image's path.
DECODER_LINE = "Premature end of JPEG file\n"
DECODER_NOTE = f"{ROOT}/valid/images/street_03.jpg: {DECODER_LINE}"


def test_json_of_the_sample_has_one_finding_of_each_kind():
    code, out, err = run("check", SAMPLE, "--json")
    report = json.loads(out)
    assert (code, err) == (0, DECODER_NOTE)
    for k, split in enumerate(SAMPLE_SPLITS):
        SAMPLE_SPLITS[split]["finding_counts"] = {kind: counts[k] for kind, counts in COUNTS.items()}
    assert report == {
        "data_yaml": YAML,
        "problems": [],
        "splits": SAMPLE_SPLITS,
        "findings": SAMPLE_FINDINGS[None],
    }
    assert list(report) == ["data_yaml", "problems", "splits", "findings"]
    kinds = [f["kind"] for findings in SAMPLE_FINDINGS.values() for f in findings]
    assert sorted(set(kinds)) == sorted(COUNTS)


def test_json_of_the_splits_asked_for_in_that_order(tmp_path):
    code, out, _ = run("check", SAMPLE, "valid", "train", "valid", "--workers", "2", "--json")
    report = json.loads(out)
    assert code == 0 and list(report["splits"]) == ["valid", "train"]
    for split, expected in (("valid", "val"), ("train", "train")):
        summary = dict(report["splits"][split])
        del summary["finding_counts"]
        assert summary == {k: v for k, v in SAMPLE_SPLITS[expected].items() if k != "finding_counts"}


SAMPLE_TABLE = """\
split 'train': 5 findings
  duplicate-line (1)
    {root}/train/labels/park_01.txt:3: class 0 (cat) with the same box as line 1: remove one of the two lines
      = {root}/train/labels/park_01.txt:1 (train)
  duplicate-image (1)
    {root}/train/images/park_02.png: 1 other image of this split with identical bytes: keep one
      = {root}/train/images/park_03.png (train)
  similar-image (1)
    {root}/train/images/park_05.jpg: a near twin of this image in this split: keep one
      = {root}/train/images/park_06.jpg (train), distance 2
  clamped-box (2)
    {root}/train/labels/park_01.txt:2: box runs 4 pixels (6% of the width) past the 64x48 image, clamped to it: check \
the line's coordinates
    {root}/train/labels/park_02.txt:2: box runs 25 pixels (31% of the width) past the 80x60 image, clamped to nothing \
and dropped: check the line's coordinates

split 'val': 3 findings
  truncated-image (1)
    {root}/valid/images/street_03.jpg: the file ends before its end marker: it was cut short, and the decoder filled \
in the rest; replace it with a whole copy or remove it
  orphan-label (1)
    {root}/valid/labels/street_05.txt: no image named street_05.* in the split: its boxes are never read; restore the \
image or remove the file
  tiny-box (1)
    {root}/valid/labels/street_03.txt:1: box of 0.96x3.2 pixels, under 2: too small to learn from; fix or remove the \
line

split 'test': 3 findings
  truncated-image (1)
    {root}/valid/images/street_03.jpg: the file ends before its end marker: it was cut short, and the decoder filled \
in the rest; replace it with a whole copy or remove it
  orphan-label (1)
    {root}/valid/labels/street_05.txt: no image named street_05.* in the split: its boxes are never read; restore the \
image or remove the file
  tiny-box (1)
    {root}/valid/labels/street_03.txt:1: box of 0.96x3.2 pixels, under 2: too small to learn from; fix or remove the \
line

examples/sample/data.yaml: 7 findings about data.yaml or across splits
  cross-split-duplicate (1)
    {root}/train/images/park_01.png: this image of train is also in val, test: it inflates every score measured on \
it; keep it in one split
      = {root}/valid/images/street_04.png (val)
      = {root}/valid/images/street_04.png (test)
  cross-split-similar (1)
    {root}/train/images/park_04.jpg: this image of train has 2 near twins in val, test: they inflate every score \
measured on them; keep them in one split
      = {root}/valid/images/street_06.jpg (val), distance 3
      = {root}/valid/images/street_06.jpg (test), distance 3
  unused-class (1)
    examples/sample/data.yaml: class 3 (horse) has no box in train, val, test: label some, or drop the name
  class-missing-from-train (1)
    examples/sample/data.yaml: class 4 (fox) has boxes in val, test but none in train: the model never learns it
      = {root}/valid/labels/street_03.txt:1 (val)
      = {root}/valid/labels/street_03.txt:1 (test)
  nc-mismatch (1)
    examples/sample/data.yaml: nc is 4, but names defines 5 classes: make them agree
  ignored-path-key (1)
    examples/sample/data.yaml: path is /datasets/sample, which is ignored: the splits were resolved against \
data.yaml's folder, {root}; remove the key or set it to that folder
  same-directory-splits (1)
    examples/sample/data.yaml: splits val and test are one directory: each is walked, but their images are not \
compared with each other; give each split its own directory
      = {root}/valid/images (val)
      = {root}/valid/images (test)

                          train  val  test
images                        6    5     5
  labelled                    5    2     2
  without labels              1    3     3
instances                    10    3     3
  bird                        2    0     0
  cat                         4    1     1
  dog                         4    1     1
  fox                         0    1     1
polygons converted            2    1     1
degenerate boxes dropped      1    0     0
problems                      0    0     0
duplicate-line                1    0     0
duplicate-image               1    0     0
cross-split-duplicate         1    1     1
similar-image                 1    0     0
cross-split-similar           1    1     1
truncated-image               0    1     1
orphan-label                  0    1     1
tiny-box                      0    1     1
clamped-box                   2    0     0
unused-class                  1    1     1
class-missing-from-train      0    1     1
nc-mismatch                   1    1     1
ignored-path-key              1    1     1
same-directory-splits         0    1     1
low-information images        0    1     1

examples/sample/data.yaml: no problems, 18 findings
"""


@pytest.mark.parametrize(
    "command",
    [(str(SCRIPT),), (sys.executable, "-m", "velmor_rt.data.parsers.yolo_txt_cli")],
    ids=["console_script", "python_m"],
)
def test_table_of_the_sample_without_progress_off_a_terminal(command):
    code, out, err = run("check", "examples/sample/data.yaml", cwd=SAMPLE.parents[2], command=command)
    assert (code, out, err) == (0, SAMPLE_TABLE.format(root=ROOT), DECODER_NOTE)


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
    assert f"/train/images/\\udcff.png: {UNREADABLE}\n" in out and out.endswith("data.yaml: 1 problem, 2 findings\n")


def test_a_reader_that_stops_early_leaves_no_traceback(dataset):
    """`yolo-txt check ... | head`: a report longer than the pipe holds."""
    yaml_path = dataset(
        {"train/images/a.png": (10, 10), "train/labels/a.txt": "0 0.5\n" * 5000},
        {"names": ["cat"], "train": "train/images"},
    )
    proc = subprocess.Popen([str(SCRIPT), "check", yaml_path, "--all"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.stdout.readline() == b"split 'train': 5000 problems\n"
    proc.stdout.close()
    assert (proc.wait(timeout=120), proc.stderr.read()) == (1, b"")
    proc.stderr.close()


@pytest.mark.serial
def test_ctrl_c_ends_the_check_with_130_and_no_traceback(dataset):
    """Interrupted while it reads a label file that is a FIFO, which blocks until we
    hold it open. A job started with `&` by a shell that is not interactive has
    SIGINT ignored, which the child would inherit: it gets the default back."""
    yaml_path = dataset(
        {"train/images/a.png": (10, 10), "train/images/b.png": (10, 10), "train/labels/b.txt": "0 0.5 0.5 0.2 0.2\n"},
        {"names": ["cat"], "train": "train/images"},
    )
    fifo = Path(yaml_path).parent / "train" / "labels" / "a.txt"
    os.mkfifo(fifo)
    proc = subprocess.Popen(
        [str(SCRIPT), "check", yaml_path, "--workers", "1"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    with open(fifo, "w"):  # returns once the check has opened it
        proc.send_signal(signal.SIGINT)
        time.sleep(0.2)  # then the end of the file lets it go on, should another thread have caught the signal
    out, err = proc.communicate(timeout=120)
    assert (proc.returncode, out, err) == (130, b"", b"yolo-txt: interrupted\n")


def run_on_a_terminal(*args):
    """The status, stdout and what a terminal on stderr was sent (bytes), of the console script."""
    terminal, child_end = pty.openpty()
    fcntl.ioctl(child_end, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    proc = subprocess.Popen(
        [str(SCRIPT), *map(str, args)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=child_end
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
    return proc.returncode, out, shown


def test_progress_bar_when_stderr_is_a_terminal():
    code, out, shown = run_on_a_terminal("check", SAMPLE)
    assert code == 0
    # One bar per split, run to its end, and nothing of it on stdout.
    text = shown.decode()
    assert "train: 100%" in text and "6/6" in text and "val: 100%" in text and "test: 100%" in text and "5/5" in text
    assert "100%|" not in out.decode()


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


@pytest.fixture
def clean(dataset):
    """Boxes of every class in both splits, none a duplicate, tiny or past an edge;
    a JPEG and a PNG that end properly, distinct images; nc as names says."""
    return dataset(
        {
            "train/images/a.jpg": (64, 48),
            "train/labels/a.txt": "0 0.5 0.5 0.5 0.5\n1 0.5 0.5 0.5 0.5\n0 0.505 0.5 0.5 0.5\n",
            "train/images/b.png": (30, 20),
            "train/labels/b.txt": "1 0.1 0.1 0.3 0.1 0.3 0.3\n",
            "val/images/c.png": (31, 20),
            "val/labels/c.txt": "0 0.5 0.5 0.99 0.5\n1 0.5 0.5 0.2 0.2\n",
        },
        {"names": {0: "cat", 1: "dog"}, "nc": 2, "train": "train/images", "val": "val/images"},
    )


def test_a_dataset_without_any_finding_exits_0(clean):
    code, report = check_json(clean)
    assert code == 0
    assert report["findings"] == [] and [s["findings"] for s in report["splits"].values()] == [[], []]
    assert run("check", clean, "--strict")[0] == 0


@pytest.mark.parametrize(
    "options, kinds, code",
    [
        (["--strict"], set(COUNTS), 1),
        (["--select", "tiny-box,orphan-label"], {"tiny-box", "orphan-label"}, 0),
        (["--select", "tiny-box", "--strict"], {"tiny-box"}, 1),
        (["--ignore", "clamped-box,nc-mismatch"], set(COUNTS) - {"clamped-box", "nc-mismatch"}, 0),
        (["--select", "tiny-box,nc-mismatch", "--ignore", "tiny-box"], {"nc-mismatch"}, 0),
        (["--select", "duplicate-line", "--strict", "valid"], set(), 0),
        (["--min-box", "0.5"], set(COUNTS) - {"tiny-box"}, 0),
    ],
    ids=["strict", "select", "select_strict", "ignore", "select_then_ignore", "strict_with_none", "min_box"],
)
def test_kinds_chosen_and_strict_status(options, kinds, code):
    status, out, _ = run("check", SAMPLE, "--json", *options)
    report = json.loads(out)
    found = [f["kind"] for s in report["splits"].values() for f in s["findings"]] + [
        f["kind"] for f in report["findings"]
    ]
    assert (status, set(found)) == (code, kinds)
    assert all(set(s["finding_counts"]) <= kinds | set(COUNTS) for s in report["splits"].values())


@pytest.mark.parametrize(
    "options",
    [["--select", "tiny-box,typo"], ["--ignore", "Tiny-Box"], ["--min-box", "-1"], ["--select", ","]],
    ids=["unknown_selected", "unknown_ignored", "negative_min_box", "empty_list"],
)
def test_bad_kind_or_size_is_a_usage_error(options):
    code, out, err = run("check", SAMPLE, *options)
    assert (code, out) == (2, "")
    assert err.startswith("usage: yolo-txt check DATA_YAML")


def test_identical_files_in_three_splits_are_one_group_and_a_collision_is_none(dataset, monkeypatch):
    """In process, with every digest forced equal: only identical bytes group. The
    facts then come from a callable of the checker's namespace, which the decoding
    threads call in place of the engine's own."""
    from velmor_rt.data.parsers import yolo_txt_cli
    from velmor_rt.data.parsers._yolo_txt_core import engine
    from velmor_rt.data.parsers.yolo_txt_check import walk

    same = 1
    png = (10, 10)
    yaml_path = dataset(
        {
            "train/images/a.png": png,
            "train/images/b.png": (11, 10),
            "val/images/c.png": png,
            "val/images/d.png": (12, 10),
            "test/images/e.png": png,
            "test/images/f.png": png,
            **{f"{s}/labels/.keep": "" for s in ("train", "val", "test")},
        },
        {"names": ["cat"], "train": "train/images", "val": "val/images", "test": "test/images"},
    )
    monkeypatch.setattr(walk, "image_facts", lambda path: copy.replace(engine.image_facts(path), digest=same))
    report, data = yolo_txt_cli.check(yaml_path, workers=2, select=frozenset(IMAGE_KINDS))
    root = Path(yaml_path).parent.resolve()
    assert [s["findings"] for s in report["splits"].values()] == [
        [],
        [],
        [
            {
                "kind": "duplicate-image",
                "path": f"{root}/test/images/e.png",
                "line": None,
                "message": "1 other image of this split with identical bytes: keep one",
                "related": [{"split": "test", "path": f"{root}/test/images/f.png", "line": None}],
            }
        ],
    ]
    ((group),) = report["findings"]
    assert (group["kind"], group["path"], group["split"]) == (
        "cross-split-duplicate",
        f"{root}/train/images/a.png",
        "train",
    )
    assert [(p["split"], Path(p["path"]).name) for p in group["related"]] == [
        ("val", "c.png"),
        ("test", "e.png"),
        ("test", "f.png"),
    ]
    assert [len(d.records) for d in data.values()] == [2, 2, 2]


IMAGE_KINDS = {"duplicate-image", "cross-split-duplicate", "truncated-image"}


@pytest.mark.parametrize("cut", ["half", "end_marker", "none", "trailing_bytes", "half_after_thumbnail"])
@pytest.mark.parametrize("side", [64, 512], ids=["read_whole", "head_and_tail"])
def test_truncated_jpeg_is_found_by_its_missing_end_marker(dataset, cut, side):
    yaml_path = dataset({"train/labels/.keep": ""}, {"names": ["cat"], "train": "train/images"})
    image = Path(yaml_path).parent / "train" / "images" / "a.jpg"
    image.parent.mkdir()
    noise = np.random.default_rng(side).integers(0, 256, (side, side, 3), dtype=np.uint8)
    data = cv2.imencode(".jpg", noise)[1].tobytes()
    assert (len(data) > 100_000) == (side == 512)
    # A whole small JPEG inside an APP1 segment, as cameras embed a thumbnail:
    # its end marker comes before the scan and must not count.
    thumbnail = cv2.imencode(".jpg", noise[:8, :8])[1].tobytes()
    with_thumbnail = data[:2] + b"\xff\xe1" + (len(thumbnail) + 2).to_bytes(2, "big") + thumbnail + data[2:]
    scan = data.rindex(b"\xff\xda")
    image.write_bytes(
        {
            "half": data[: scan + (len(data) - scan) // 2],
            "end_marker": data[:-2],
            "none": data,
            "trailing_bytes": data + b"\x00\xff\xd8 trailing" * 500,
            "half_after_thumbnail": with_thumbnail[: len(with_thumbnail) - (len(data) - scan) // 2],
        }[cut]
    )
    code, report = run_json_any_stderr(yaml_path, "--select", "truncated-image")
    kinds = [f["kind"] for f in report["splits"]["train"]["findings"]]
    truncated = cut in ("half", "end_marker", "half_after_thumbnail")
    assert (code, kinds) == (0, ["truncated-image"] if truncated else [])


@pytest.mark.parametrize("trailing", [b"", b"\x00" * 5000], ids=["whole", "trailing_bytes"])
@pytest.mark.parametrize("side", [64, 512], ids=["read_whole", "head_and_tail"])
def test_whole_png_is_not_truncated(dataset, trailing, side):
    """A PNG cut short does not decode at all; a whole one, with bytes after its end
    chunk or not, reaches that chunk by its chunk lengths."""
    yaml_path = dataset({"train/labels/.keep": ""}, {"names": ["cat"], "train": "train/images"})
    image = Path(yaml_path).parent / "train" / "images" / "a.png"
    image.parent.mkdir()
    noise = np.random.default_rng(side).integers(0, 256, (side, side, 3), dtype=np.uint8)
    image.write_bytes(cv2.imencode(".png", noise)[1].tobytes() + trailing)
    code, report = run_json_any_stderr(yaml_path, "--select", "truncated-image")
    assert (code, report["splits"]["train"]["findings"], report["splits"]["train"]["images"]) == (0, [], 1)


def cut_jpegs(dataset, count, side=512):
    """A train split of `count` JPEGs cut halfway through their scans; its data.yaml and the images' paths."""
    yaml_path = dataset({"train/labels/.keep": ""}, {"names": ["cat"], "train": "train/images"})
    images = Path(yaml_path).parent.resolve() / "train" / "images"
    images.mkdir()
    for k in range(count):
        noise = np.random.default_rng(k).integers(0, 256, (side, side, 3), dtype=np.uint8)
        data = cv2.imencode(".jpg", noise)[1].tobytes()
        (images / f"a{k}.jpg").write_bytes(data[: len(data) - (len(data) - data.rindex(b"\xff\xda")) // 2])
    return yaml_path, sorted(str(p) for p in images.iterdir())


@pytest.mark.parametrize(
    "options",
    [["--workers", "1"], ["--workers", "3"], ["--workers", "3", "--html", "page.html"]],
    ids=["walk_decodes", "workers_decode", "and_thumbnails"],
)
def test_the_decoders_line_comes_once_after_its_image(dataset, tmp_path, options):
    """The decoder's own line names no file: the checker shows it after the image's
    path, once, whichever thread decoded it and however often (the page's
    thumbnail decodes it again), and reports the image as truncated."""
    yaml_path, images = cut_jpegs(dataset, 8)
    code, out, err = run("check", yaml_path, "--json", *options, cwd=tmp_path)
    assert code == 0
    assert sorted(err.splitlines(keepends=True)) == [f"{image}: {DECODER_LINE}" for image in images]
    findings = json.loads(out)["splits"]["train"]["findings"]
    assert [(f["kind"], f["path"]) for f in findings] == [("truncated-image", image) for image in images]


def test_the_decoder_writes_as_before_once_check_returns(dataset):
    """check() takes the decoder's lines over while it runs, and leaves its hook
    as it found it: none, or the caller's own."""
    yaml_path, (image,) = cut_jpegs(dataset, 1, side=64)
    script = f"""
import sys
import cv2
from velmor_rt.data.parsers._yolo_txt_core import engine
from velmor_rt.data.parsers.yolo_txt_cli import check

def mine(path, text):
    sys.stderr.write("mine: " + text)

for hook in (None, mine):
    engine.decoder_lines(hook)
    report, _ = check({str(yaml_path)!r}, workers=1)
    assert [f["kind"] for f in report["splits"]["train"]["findings"]] == ["truncated-image"]
    sys.stderr.write("checked\\n")
    cv2.imread({image!r})
    engine.named("x", cv2.imread, {image!r})
    assert engine.decoder_lines(None) is hook
"""
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    named = f"{image}: {DECODER_LINE}"
    assert proc.stderr == (
        f"{named}checked\n{DECODER_LINE}{DECODER_LINE}" + f"{named}checked\n{DECODER_LINE}mine: {DECODER_LINE}"
    )


def run_json_any_stderr(*args):
    code, out, _ = run("check", *args, "--json")
    return code, json.loads(out)


def test_problems_of_one_shape_are_grouped_in_the_text(dataset):
    """A names list one entry short: one line per place, at most 20 unless --all."""
    yaml_path = dataset(
        {"train/images/a.png": (10, 10), "train/labels/a.txt": "1 0.5 0.5 0.1 0.1\n" * 30 + "0 0.5\n"},
        {"names": ["cat"], "train": "train/images"},
    )
    labels = Path(yaml_path).parent.resolve() / "train" / "labels"
    code, out, _ = run("check", yaml_path)
    lines = out.splitlines()
    assert code == 1 and lines[0] == "split 'train': 31 problems"
    assert lines[1] == "  class id 1 out of range for 1 names in data.yaml (x30)"
    assert lines[2:22] == [f"    {labels}/a.txt:{n}" for n in range(1, 21)]
    assert lines[22] == "    ... and 10 more (--all shows every one)"
    assert lines[23].startswith(f"  {labels}/a.txt:31: expected 'cls cx cy w h'")
    every = run("check", yaml_path, "--all")[1].splitlines()
    assert every[2:32] == [f"    {labels}/a.txt:{n}" for n in range(1, 31)]
    assert len(check_json(yaml_path)[1]["splits"]["train"]["problems"]) == 31


@pytest.mark.parametrize("where", ["missing_directory", "a_directory"])
def test_plot_path_that_cannot_be_written_is_a_usage_error_before_the_walk(tmp_path, where):
    target = tmp_path / "nowhere" / "p.png" if where == "missing_directory" else tmp_path
    code, out, err = run("check", tmp_path / "missing.yaml", "--plot", target)
    assert (code, out) == (2, "")
    assert f"--plot {target}: cannot be written" in err.splitlines()[-1]


@pytest.mark.parametrize("absolute", [True, False], ids=["absolute_split", "relative_split"])
def test_data_yaml_from_a_pipe_is_read_once(dataset, absolute):
    yaml_path = dataset({"train/images/a.png": (10, 10), "train/labels/a.txt": "0 0.5 0.5 0.2 0.2\n"})
    root = Path(yaml_path).parent.resolve()
    Path(yaml_path).write_text(f"names: [cat]\ntrain: {root / 'train/images' if absolute else 'train/images'}\n")
    proc = subprocess.run(
        ["bash", "-c", f'"{SCRIPT}" check <(cat "{yaml_path}") --json'], capture_output=True, text=True, timeout=120
    )
    report = json.loads(proc.stdout)
    pipe = report["data_yaml"]
    if absolute:
        code, regular = check_json(yaml_path)
        assert (proc.returncode, report["splits"]) == (code, regular["splits"])
    else:
        (missing,) = report["splits"]["train"]["problems"]
        assert proc.returncode == 1
        assert missing["message"].startswith(f"{pipe}: split 'train' points at ")
        assert missing["message"].endswith("which does not exist")


def nested_aliases(levels):
    """A few hundred bytes whose aliases nest: each level's list holds nine of the one before."""
    text = "a: &a [x, x, x, x, x, x, x, x, x]\n"
    return text + "".join(f"{q}: &{q} [{', '.join([f'*{p}'] * 9)}]\n" for p, q in zip(levels, levels[1:], strict=False))


# data.yaml texts beside `names: [cat]`, and whether they load: the nodes their
# aliases stand for (an alias of a list of 999 scalars stands for 1,000) against
# the bound of 100,000.
ALIASED = {
    "nested": (nested_aliases("abcdefghi") + "names: [*i]\n", False),
    "at_the_bound": ("x: &x [" + ", ".join(["a"] * 999) + "]\nextra: [" + ", ".join(["*x"] * 100) + "]\n", True),
    "past_the_bound": (
        "x: &x [" + ", ".join(["a"] * 999) + "]\ny: &y b\nextra: [" + ", ".join(["*x"] * 100) + ", *y]\n",
        False,
    ),
    "plain_list_of_100000": ("extra: [" + ", ".join(f"n{k}" for k in range(100_000)) + "]\n", True),
}


@pytest.mark.parametrize("text, loads", ALIASED.values(), ids=ALIASED.keys())
def test_data_yaml_whose_aliases_expand_past_the_bound_is_refused(dataset, text, loads):
    """Counted in nodes while loading, so a few hundred bytes that stand for
    gigabytes are refused before any of it is built."""
    files = {"train/images/a.png": (10, 10), "train/labels/a.txt": "0 0.5 0.5 0.2 0.2\n"}
    names = "names: [cat]\n" if "names:" not in text else ""
    yaml_path = dataset(files, text + names + "train: train/images\n")
    code, report = check_json(yaml_path, "--select", "nc-mismatch")
    refused = {
        "path": yaml_path,
        "line": None,
        "type": "ValueError",
        "message": f"{yaml_path}: its aliases expand to more than 100,000 nodes: nest fewer aliases, or write the "
        "entries out",
    }
    if loads:
        assert (code, report["problems"], report["splits"]["train"]["instances"]) == (0, [], 1)
    else:
        assert (code, report["problems"], report["splits"]) == (1, [refused], {})


@pytest.mark.serial
@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime aborts under an address-space cap")
def test_a_check_that_runs_out_of_memory_ends_with_one_line(dataset):
    """A label line of 12M fields outgrows the address space, capped a little
    above what the checker holds once imported."""
    yaml_path = dataset({"train/images/a.png": (10, 10)}, {"train": "train/images", "names": ["cat"]})
    (Path(yaml_path).parent / "train" / "labels").mkdir()
    (Path(yaml_path).parent / "train" / "labels" / "a.txt").write_bytes(b"0" + b" 0" * 12_000_000)
    child = f"""
import resource, sys
from velmor_rt.data.parsers.yolo_txt_cli import main
# Everything the check imports (the decoder, tqdm's lock and its multiprocessing)
# imported before the cap: a library loaded under it could take the last of the
# address space while the interpreter still needs a page of stack.
import velmor_rt.data.parsers.yolo_txt_check.walk
from tqdm import tqdm
tqdm.get_lock()
status = next(line for line in open("/proc/self/status") if line.startswith("VmSize"))
held = int(status.split()[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (held + (256 << 20), resource.RLIM_INFINITY))
sys.exit(main(["check", {yaml_path!r}, "--workers", "1"]))
"""
    proc = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=300)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == f"yolo-txt: {yaml_path}: ran out of memory checking it\n"


def test_large_images_alike_at_both_ends_are_compared_whole(dataset):
    """The fingerprint reads a large file's ends only: a copy with one byte changed
    in the middle agrees there, and must still not count as identical."""
    yaml_path = dataset({"train/labels/.keep": ""}, {"names": ["cat"], "train": "train/images"})
    images = Path(yaml_path).parent / "train" / "images"
    images.mkdir()
    noise = np.random.default_rng(7).integers(0, 256, (512, 512, 3), dtype=np.uint8)
    data = bytearray(cv2.imencode(".jpg", noise)[1].tobytes())
    middle = len(data) // 2
    while 0xFF in data[middle - 1 : middle + 1] or data[middle] ^ 1 == 0xFF:
        middle += 1
    (images / "a.jpg").write_bytes(data)
    (images / "b.jpg").write_bytes(data)
    data[middle] ^= 1
    (images / "c.jpg").write_bytes(data)
    code, report = run_json_any_stderr(yaml_path, "--select", "duplicate-image")
    (group,) = report["splits"]["train"]["findings"]
    assert (code, Path(group["path"]).name, [Path(p["path"]).name for p in group["related"]]) == (0, "a.jpg", ["b.jpg"])


def test_orphan_labels_are_the_labels_of_no_image_the_walk_listed(dataset):
    """An image that does not decode still owns its label; a file of the images
    directory that is no image owns none; a stem is the name up to its last dot."""
    yaml_path = dataset(
        {
            "train/images/broken.png": b"not an image",
            "train/labels/broken.txt": "0 0.5 0.5 0.2 0.2\n",
            "train/images/x.y.png": (10, 10),
            "train/labels/x.y.txt": "0 0.5 0.5 0.2 0.2\n",
            "train/labels/x.txt": "0 0.5 0.5 0.2 0.2\n",
            "train/images/notes.md": b"not an image either",
            "train/labels/notes.txt": "0 0.5 0.5 0.2 0.2\n",
            "train/labels/notes.md": "not a label file",
        },
        {"names": ["cat"], "train": "train/images"},
    )
    code, report = run_json_any_stderr(yaml_path, "--select", "orphan-label")
    split = report["splits"]["train"]
    assert [p["path"].rsplit("/", 1)[1] for p in split["problems"]] == ["broken.png"]
    assert [Path(f["path"]).name for f in split["findings"]] == ["notes.txt", "x.txt"]


@pytest.mark.parametrize("hashed", [hash, lambda stem: 7], ids=["hashed", "one_hash_for_all"])
def test_orphan_labels_are_told_apart_by_the_stems_themselves(dataset, monkeypatch, hashed):
    """The listed stems are looked up by their hashes, each found one confirmed
    against its bytes: with every stem of one hash, a near name, a longer or
    shorter one and another accent still own no image."""
    from velmor_rt.data.parsers import yolo_txt_cli
    from velmor_rt.data.parsers.yolo_txt_check import stems

    monkeypatch.setattr(stems, "hash", hashed, raising=False)
    listed = ("a", "ab", "é", "x.y")
    files = {f"train/images/{stem}.png": (10, 10) for stem in listed}
    orphans = ("a b", "b", "e", "x", "éé", "ab" * 40)
    files |= {f"train/labels/{stem}.txt": "0 0.5 0.5 0.2 0.2\n" for stem in listed + orphans}
    yaml_path = dataset(files, {"names": ["cat"], "train": "train/images"})
    report, _ = yolo_txt_cli.check(yaml_path, workers=1, select=frozenset({"orphan-label"}))
    found = [Path(f["path"]).name for f in report["splits"]["train"]["findings"]]
    assert found == sorted(f"{stem}.txt" for stem in orphans)


def test_images_the_walk_decodes_itself_still_get_their_facts(dataset, monkeypatch):
    """With _image_size rebound the walk takes no size from the decoding threads;
    the facts of its images are then read on the calling thread after the walk."""
    from velmor_rt.data.parsers import yolo_txt, yolo_txt_cli

    yaml_path = dataset(
        {"train/images/a.png": (10, 10), "train/images/b.png": (10, 10), "train/labels/.keep": ""},
        {"names": ["cat"], "train": "train/images"},
    )
    original = yolo_txt._image_size
    monkeypatch.setattr(yolo_txt, "_image_size", lambda path: original(path))
    report, _ = yolo_txt_cli.check(yaml_path, workers=2, select=frozenset({"duplicate-image"}))
    ((group),) = report["splits"]["train"]["findings"]
    assert [Path(group["path"]).name, *(Path(p["path"]).name for p in group["related"])] == ["a.png", "b.png"]


@pytest.mark.parametrize(
    "read, name, error, status, message",
    [
        ("listing", "labels", errno.EIO, 1, "cannot list {place} for label files of no image: Input/output error"),
        ("facts", "images/b.png", errno.EIO, 1, "cannot read {place} after its decode: Input/output error"),
        ("facts", "images/b.png", errno.ENOENT, 0, None),
    ],
    ids=["listing", "facts", "facts_of_a_file_gone"],
)
def test_a_read_the_check_makes_after_the_walk_that_fails_ends_it_with_one_line(
    dataset, monkeypatch, capsys, read, name, error, status, message
):
    """The orphan listing and an image's facts: a report without them would be short
    without a word. An image gone since its decode only has no facts to find by."""
    from velmor_rt.data.parsers import yolo_txt_cli
    from velmor_rt.data.parsers.yolo_txt_check import walk

    yaml_path = dataset(
        {"train/images/a.png": (10, 10), "train/images/b.png": (10, 10), "train/labels/a.txt": "0 0.5 0.5 0.2 0.2\n"},
        {"names": ["cat"], "train": "train/images"},
    )
    place = os.path.join(os.path.dirname(yaml_path), "train", name)
    module, attribute = (os, "scandir") if read == "listing" else (walk, "image_facts")
    real = getattr(module, attribute)

    def failing(path, *args):
        if os.fspath(path) == place:
            raise OSError(error, os.strerror(error), place)
        return real(path, *args)

    monkeypatch.setattr(module, attribute, failing)
    assert yolo_txt_cli.main(["check", yaml_path, "--json", "--workers", "2"]) == status
    out, err = capsys.readouterr()
    if message is None:  # a.png alone has facts: b.png is no copy of it
        assert (err, json.loads(out)["splits"]["train"]["finding_counts"]["duplicate-image"]) == ("", 0)
    else:
        assert (out, err) == ("", f"yolo-txt: {message.format(place=place)}\n")


def test_help_names_the_command_and_the_checks_kinds_and_statuses():
    from velmor_rt.data.parsers.yolo_txt_check.findings import REGISTRY

    code, out, err = run("--help")
    assert (code, err) == (0, "") and "  check  Check a YOLO export" in out and "yolo-txt check --help" in out
    code, out, err = run("check", "--help")
    assert (code, err) == (0, "") and out.startswith("usage: yolo-txt check DATA_YAML")
    kinds = [line.split(None, 1) for line in out.split("kinds of finding (--select, --ignore):\n")[1].splitlines()]
    assert kinds[: len(REGISTRY)] == [[name, kind.summary] for name, kind in REGISTRY.items()]
    statuses = out.split("exit status:\n")[1].splitlines()
    assert [line.split()[0] for line in statuses] == ["0", "1", "2", "130"]


@pytest.mark.parametrize("side", [int, np.int64, float], ids=["int", "numpy_int", "float"])
def test_a_box_past_the_image_is_found_whatever_type_the_sizes_are(dataset, monkeypatch, side):
    """A rebound _image_size may give its sides as any number: the walk still sees the box before clamping."""
    from velmor_rt.data.parsers import yolo_txt, yolo_txt_cli

    yaml_path = dataset(
        {"train/images/a.png": (100, 50), "train/labels/a.txt": "0 0.9 0.5 0.4 0.2\n"},
        {"names": ["cat"], "train": "train/images"},
    )
    original = yolo_txt._image_size
    monkeypatch.setattr(yolo_txt, "_image_size", lambda path: tuple(side(v) for v in original(path)))
    report, _ = yolo_txt_cli.check(yaml_path, select=frozenset({"clamped-box"}))
    (finding,) = report["splits"]["train"]["findings"]
    width = "100" if side is not float else "100.0"
    assert finding["message"].startswith(f"box runs 10 pixels (10% of the width) past the {width}x")


# A message's figures to 3 significant digits, or with as many more as it takes
# to keep to the rule that fired: (label line on a 100x100 image, --min-box, the
# message's start).
FIGURES = [
    ("0 0.5 0.5 0.015 0.3", "2", "box of 1.5x30 pixels, under 2:"),
    ("0 0.5 0.5 0.0199997 0.24", "2", "box of 1.99997x24 pixels, under 2:"),
    ("0 0.5 0.5 0.024999 0.3", "2.5", "box of 2.4999x30 pixels, under 2.5:"),
    # The side that is not under the minimum may round to it, never under it.
    ("0 0.5 0.5 0.01 0.0200002", "2", "box of 1x2 pixels, under 2:"),
    ("0 0.5 0.5 0.01 0.020012", "2.001", "box of 1x2.001 pixels, under 2.001:"),
    # The minimum itself in full where :g would round it.
    ("0 0.5 0.5 0.015 0.3", "2.0000001", "box of 1.5x30 pixels, under 2.0000001:"),
    ("0 0.993 0.5 0.1 0.1", "2", "box runs 4.3 pixels (4% of the width) past"),
    ("0 0.5 1.01 0.1 0.1", "2", "box runs 6 pixels (6% of the height) past"),
    ("0 0.964 0.5 0.1 0.1", "2", "box runs 1.4 pixels (1.4% of the width) past"),
    ("0 0.960004 0.5 0.1 0.1", "2", "box runs 1.0004 pixels (1.0004% of the width) past"),
]


@pytest.mark.parametrize(("line", "min_box", "message"), FIGURES)
def test_a_messages_figures_never_contradict_its_rule(dataset, line, min_box, message):
    yaml_path = dataset(
        {"train/images/a.png": (100, 100), "train/labels/a.txt": line + "\n"},
        {"names": ["cat"], "train": "train/images"},
    )
    code, report = check_json(yaml_path, "--select", "tiny-box,clamped-box", "--min-box", min_box)
    (finding,) = report["splits"]["train"]["findings"]
    assert finding["message"].startswith(message)


# What the walk keeps for each kind alone, of a file whose lines 2 and 3 repeat
# line 1 and whose line 4 is tiny: (line, earlier, first, tiny) of each fact.
KEPT_FOR = {
    "duplicate-line": [(2, 1, False, False), (3, 1, False, False)],
    "tiny-box": [(4, None, False, True)],
    "clamped-box": [],
    "unused-class": [(1, None, True, False)],
    "nc-mismatch": [],
}


@pytest.mark.parametrize("kind, kept", KEPT_FOR.items(), ids=KEPT_FOR.keys())
def test_the_walk_keeps_only_the_line_facts_the_selected_kinds_read(dataset, kind, kept):
    from velmor_rt.data.parsers import yolo_txt_cli

    text = "0 0.5 0.5 0.2 0.2\n" * 3 + "0 0.5 0.5 0.01 0.2\n"
    files = {"train/images/a.png": (100, 100), "train/labels/a.txt": text}
    yaml_path = dataset(files, {"names": ["cat"], "train": "train/images"})
    _, data = yolo_txt_cli.check(yaml_path, select={kind})
    assert [(f.line, f.earlier, f.first, f.tiny) for f in data["train"].lines] == kept


def test_json_is_the_text_json_writes_of_the_report(faulty, dataset):
    """Written a batch of entries at a time, it is still exactly json.dump's text, at every depth."""
    yaml_path, _ = faulty
    # Findings past one batch of entries: the batches joined as one list.
    numbered = dataset(
        {"train/images/a.png": (10, 10), "train/labels/a.txt": "0 0.5 0.5 0.2 0.2\n" * (BATCH + 2)},
        "names: [7]\ntrain: train/images\n",  # a class name that is a number: a key json.dump makes a string
    )
    for args in ((yaml_path,), (numbered,), (SAMPLE,), (Path(numbered).parent / "missing.yaml",)):
        code, out, err = run("check", *args, "--json")
        assert out == json.dumps(json.loads(out), indent=2) + "\n"
    out = run("check", numbered, "--json")[1]
    assert f'"7": {BATCH + 2}' in out
    found = json.loads(out)["splits"]["train"]["findings"]
    assert [f["line"] for f in found if f["kind"] == "duplicate-line"] == list(range(2, BATCH + 3))


def test_findings_that_say_the_same_are_each_reported_alone(dataset):
    """Repeated lines give runs of findings alike but for their line, interleaved
    with other kinds on the same lines: every writer gives each one, in order, at
    its own line, also in a file whose name holds the JSON text of a line key."""
    square = "0 0.5 0.5 0.2 0.2\n"
    thin, past = "0 0.5 0.5 0.01 0.3\n", "0 1.01 0.5 0.1 0.1\n"
    odd = 'q", "line": 7'
    yaml_path = dataset(
        {
            "train/images/a.png": (100, 100),
            "train/labels/a.txt": square * 2 + thin * 3 + square + "1 0.5 0.5 0.2 0.2\n" * 2 + past * 2,
            f"train/images/{odd}.png": (100, 100),
            f"train/labels/{odd}.txt": square * 25,
        },
        {"names": ["cat", "dog"], "train": "train/images"},
    )
    kinds = "duplicate-line,tiny-box,clamped-box"
    code, out, err = run("check", yaml_path, "--json", "--select", kinds)
    found = json.loads(out)["splits"]["train"]["findings"]
    a = [(f["line"], f["kind"], f["message"]) for f in found if f["path"].endswith("a.txt")]
    same = "duplicate-line", "class {} with the same box as line {}: remove one of the two lines"
    dup1, dup3, dup7, dup9 = (
        (same[0], same[1].format(c, n)) for c, n in (("0 (cat)", 1), ("0 (cat)", 3), ("1 (dog)", 7), ("0 (cat)", 9))
    )
    tiny = "tiny-box", "box of 1x30 pixels, under 2: too small to learn from; fix or remove the line"
    clamped = "clamped-box", "box runs 6 pixels (6% of the width) past the 100x100 image, clamped to it: "
    clamped = clamped[0], clamped[1] + "check the line's coordinates"
    expected = [(2, dup1), (3, tiny), (4, dup3), (4, tiny), (5, dup3), (5, tiny), (6, dup1), (8, dup7)]
    expected += [(9, clamped), (10, dup9), (10, clamped)]
    assert a == [(line, *said) for line, said in expected]
    earlier = [f["related"][0]["line"] for f in found if f["path"].endswith("a.txt") and f["related"]]
    assert earlier == [1, 3, 3, 1, 7, 9]
    q = [f for f in found if f["path"].endswith(f"{odd}.txt")]
    assert [f["line"] for f in q] == list(range(2, 26)) and len({json.dumps(f["related"]) for f in q}) == 1
    assert out == json.dumps(json.loads(out), indent=2) + "\n"
    # The text report: each kind's first 20, then a count; with --all, every one.
    text = run("check", yaml_path, "--select", kinds)[1]
    assert "  duplicate-line (30)\n" in text and "    ... and 10 more (--all shows every one)\n" in text
    every = run("check", yaml_path, "--select", kinds, "--all")[1]
    shown = [line.strip() for line in every.splitlines() if line.startswith("    /")]
    by_kind = sorted(found, key=lambda f: kinds.split(",").index(f["kind"]))
    assert shown == [f"{f['path']}:{f['line']}: {f['message']}" for f in by_kind]


def test_a_splits_duplicate_images_are_in_its_walk_order_when_a_group_begins_in_another(dataset):
    """The groups come in the order of their first member in any split: in val,
    the group that begins in train has its first copy after the other group's."""
    yaml_path = dataset(
        {
            "train/images/x.png": (10, 10),
            "val/images/a1.png": (11, 10),
            "val/images/a2.png": (11, 10),
            "val/images/z1.png": (10, 10),
            "val/images/z2.png": (10, 10),
            **{f"{s}/labels/.keep": "" for s in ("train", "val")},
        },
        {"names": ["cat"], "train": "train/images", "val": "val/images"},
    )
    code, report = check_json(yaml_path, "--select", "duplicate-image,cross-split-duplicate")
    assert [Path(f["path"]).name for f in report["splits"]["val"]["findings"]] == ["a1.png", "z1.png"]
