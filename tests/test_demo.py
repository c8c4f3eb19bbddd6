"""The demo script and its bundled sample dataset, run as a user runs them."""

import subprocess
import sys
from pathlib import Path

import cv2
import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[1]
EXAMPLES = REPO / "examples"
SAMPLE = EXAMPLES / "sample"


def run_script(script, *args, cwd):
    proc = subprocess.run(
        [sys.executable, str(EXAMPLES / script), *map(str, args)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=120,
    )
    return proc.returncode, proc.stdout, proc.stderr


def test_bundled_sample_is_what_make_sample_writes(tmp_path):
    code, out, err = run_script("make_sample.py", tmp_path / "s", cwd=tmp_path)
    assert code == 0, err
    made = sorted(p.relative_to(tmp_path / "s") for p in (tmp_path / "s").rglob("*") if p.is_file())
    shipped = sorted(p.relative_to(SAMPLE) for p in SAMPLE.rglob("*") if p.is_file())
    assert made == shipped
    for rel in shipped:
        if rel.suffix in (".png", ".jpg"):
            # Image bytes depend on the encoder's version; the pixels must not.
            a = cv2.imread(str(tmp_path / "s" / rel), cv2.IMREAD_UNCHANGED)
            b = cv2.imread(str(SAMPLE / rel), cv2.IMREAD_UNCHANGED)
            assert a.dtype == b.dtype and np.array_equal(a, b), rel
        else:
            assert (tmp_path / "s" / rel).read_bytes() == (SAMPLE / rel).read_bytes(), rel


SAMPLE_OUTPUT = """\
examples/sample/data.yaml, split 'train': 6 images
  park_01.png  64x48  3 instances
    cat      (24, 12, 40, 36)
    dog      (52, 6, 64, 18)
    cat      (24, 12, 40, 36)
  park_02.png  80x60  1 instance
    bird     (20, 7.5, 50, 37.5)
  park_03.png  80x60  0 instances
  park_04.jpg  128x96  2 instances
    dog      (22.4, 24, 54.4, 52.8)
    bird     (76.8, 48, 102.4, 76.8)
  park_05.jpg  128x96  2 instances
    cat      (19.2, 16.8, 44.8, 40.8)
    dog      (57.6, 43.2, 96, 72)
  park_06.jpg  128x96  2 instances
    cat      (19.2, 16.8, 44.8, 40.8)
    dog      (58.88, 43.2, 97.28, 72)
  warning: examples/sample/data.yaml: degenerate box dropped (x1)
  warning: examples/sample/data.yaml: polygon converted to axis-aligned box (x2)

examples/sample/data.yaml, split 'val': 5 images
  street_01.png  48x48  2 instances
    dog      (12, 12, 36, 36)
    cat      (6, 24, 30, 42)
  street_02.png  40x30  0 instances
  street_03.jpg  96x64  1 instance
    fox      (47.52, 30.4, 48.48, 33.6)
  street_04.png  64x48  0 instances
  street_06.jpg  128x96  0 instances
  warning: examples/sample/data.yaml: polygon converted to axis-aligned box (x1)

examples/sample/data.yaml, split 'test': 5 images
  street_01.png  48x48  2 instances
    dog      (12, 12, 36, 36)
    cat      (6, 24, 30, 42)
  street_02.png  40x30  0 instances
  street_03.jpg  96x64  1 instance
    fox      (47.52, 30.4, 48.48, 33.6)
  street_04.png  64x48  0 instances
  street_06.jpg  128x96  0 instances
  warning: examples/sample/data.yaml: polygon converted to axis-aligned box (x1)
"""


def test_demo_without_arguments_shows_the_sample():
    code, out, err = run_script("demo.py", cwd=REPO)
    # The decoder's own note on the sample's cut JPEG, which names no file: val and test are one directory.
    assert (code, err) == (0, "Premature end of JPEG file\n" * 2)
    assert out == SAMPLE_OUTPUT


@pytest.fixture
def own_dataset(dataset):
    """A user's export: names as an {id: name} map, a train and a valid split."""
    return dataset(
        {
            "train/images/a.png": (100, 50),
            "train/labels/a.txt": "7 0.5 0.5 0.2 0.4\n",
            "valid/images/b.png": (10, 10),
            "valid/labels/b.txt": "3 0.5 0.5 1 1\n",
        },
        {"names": {3: "bus", 7: "tram"}, "train": "train/images", "valid": "valid/images"},
    )


def test_demo_parses_own_dataset_all_splits(own_dataset, tmp_path):
    code, out, err = run_script("demo.py", own_dataset, cwd=tmp_path)
    assert (code, err) == (0, "")
    assert out == (
        f"{own_dataset}, split 'train': 1 image\n"
        "  a.png  100x50  1 instance\n"
        "    tram     (40, 15, 60, 35)\n"
        "\n"
        f"{own_dataset}, split 'valid': 1 image\n"
        "  b.png  10x10  1 instance\n"
        "    bus      (0, 0, 10, 10)\n"
    )


def test_demo_parses_the_split_asked_for(own_dataset, tmp_path):
    code, out, err = run_script("demo.py", own_dataset, "val", cwd=tmp_path)
    assert (code, err) == (0, "")
    assert out.splitlines()[0] == f"{own_dataset}, split 'val': 1 image"
    assert "tram" not in out


@pytest.mark.parametrize(
    "args, message",
    [
        (["test"], "error: {yaml}: no 'test' split. Present: ['train', 'valid']"),
        (["bad", "train"], "error: {yaml}: no 'bad' split. Present: ['train', 'valid']"),
    ],
    ids=["missing_split", "next_split_still_parsed"],
)
def test_demo_reports_a_parser_error_and_goes_on(own_dataset, tmp_path, args, message):
    code, out, err = run_script("demo.py", own_dataset, *args, cwd=tmp_path)
    assert code == 1
    assert err.splitlines()[0] == message.format(yaml=own_dataset)
    assert ("split 'train': 1 image" in out) == ("train" in args)


def test_demo_reports_an_unreadable_data_yaml(tmp_path):
    code, out, err = run_script("demo.py", tmp_path / "missing.yaml", cwd=tmp_path)
    assert (code, out) == (1, "")
    assert err.startswith("error: [Errno 2] No such file or directory")
