"""`yolo-txt check` with few file descriptors left (a lowered RLIMIT_NOFILE): every
--workers gives the report and page of an unlimited run, and what cannot be read
for want of a descriptor, even alone, ends the check or the page with one line."""

import os
import subprocess
import sys
import textwrap

import cv2
import numpy as np
import pytest
from conftest import make_dataset
from test_cli import run

# A fresh interpreter that runs `argv` with leave(free) called where `setup`
# says. The workers decode every image from the first on, however cheap, so
# that their descriptors meet the walk's. A first check with no limit leaves
# nothing to be done for the first time under it (the sanitized build's
# runtime checks each object type once, with a pipe).
CHILD = """
import contextlib, io, itertools, os, resource, sys
from velmor_rt.data.parsers import yolo_txt_cli, yolo_txt_parallel
from velmor_rt.data.parsers.yolo_txt_check.output import page

yolo_txt_parallel._SLOW_DECODES_TO_START = yolo_txt_parallel._CHEAP_DECODES_TO_GIVE_BACK = 0
with contextlib.redirect_stdout(io.StringIO()):
    yolo_txt_cli.main(["check", {warm!r}, "--json", "--workers", "2"])


def leave(free):
    '''The limit lowered so that `free` descriptor numbers below it are unused,
    whatever the process holds (the sanitized build holds more at start).'''
    def is_open(fd):
        try:
            os.fstat(fd)
        except OSError:
            return False
        return True

    held = {{fd for fd in map(int, os.listdir("/proc/self/fd")) if is_open(fd)}}  # not the listing's own
    unused = (n for n in itertools.count() if n not in held)
    limit = [next(unused) for _ in range(free + 1)][-1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))


{setup}
sys.exit(yolo_txt_cli.main({argv!r}))
"""


@pytest.fixture(scope="module")
def child(tmp_path_factory):
    """child(argv, setup): CHILD run for them, (status, stdout, stderr)."""
    files = {"train/images/a.png": (10, 10), "train/images/b.png": (12, 10), "train/labels/a.txt": "0 .5 .5 .2 .2\n"}
    warm = make_dataset(tmp_path_factory.mktemp("warm"), files, {"train": "train/images", "names": ["a"]})

    def run_child(argv, setup):
        code = CHILD.format(warm=warm, setup=textwrap.dedent(setup), argv=[str(a) for a in argv])
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
        return proc.returncode, proc.stdout, proc.stderr

    return run_child


def noise(rng, suffix):
    """A 96x72 image of noise, encoded: no two alike."""
    return cv2.imencode(suffix, rng.integers(0, 255, (72, 96, 3), dtype=np.uint8))[1].tobytes()


@pytest.fixture(scope="module")
def export(tmp_path_factory):
    """300 small images with labels, a copy of one, a JPEG cut short and a label
    file of no image: every fact of the report is read while the walk goes or after."""
    rng = np.random.default_rng(0)
    files = {f"train/images/{k:03}.png": noise(rng, ".png") for k in range(300)}
    files |= {f"train/labels/{k:03}.txt": f"{k % 2} 0.5 0.5 0.2 0.2\n" for k in range(300)}
    files["train/images/copy.png"] = files["train/images/005.png"]
    files["train/images/cut.jpg"] = noise(rng, ".jpg")[:-2]
    files["train/labels/orphan.txt"] = "0 0.5 0.5 0.2 0.2\n"
    return make_dataset(tmp_path_factory.mktemp("export"), files, {"train": "train/images", "names": ["a", "b"]})


@pytest.mark.serial
@pytest.mark.parametrize("workers", [1, 8])
def test_three_descriptors_left_give_an_unlimited_runs_report_and_page(child, export, tmp_path, workers):
    """Eight workers may hold the last descriptors just when the walk opens a label
    file, or one of them an image for its facts, or a thumbnail thread its image:
    each is done again where no other thread holds one, and nothing is missing."""
    expected_page, page = tmp_path / "expected.html", tmp_path / "report.html"
    expected = run("check", export, "--json", "--html", expected_page)
    assert expected[0] == 0 and '"duplicate-image"' in expected[1] and '"truncated-image"' in expected[1]
    status, out, err = child(["check", export, "--json", "--workers", workers, "--html", page], "leave(3)")
    assert (status, out) == expected[:2], err[-2000:]
    assert page.read_bytes() == expected_page.read_bytes()


@pytest.mark.serial
def test_a_byte_comparison_with_no_descriptor_for_it_ends_the_check(child, dataset):
    """Identical bytes are confirmed with both files open: with one descriptor to
    spare the comparison cannot be made, which ends the check, never a 'not alike'."""
    yaml_path = dataset(
        {"train/images/a.png": (10, 10), "train/images/b.png": (10, 10), "train/labels/a.txt": "0 0.5 0.5 0.2 0.2\n"},
        {"names": ["cat"], "train": "train/images"},
    )
    images = os.path.join(os.path.dirname(yaml_path), "train", "images")
    status, out, err = child(["check", yaml_path, "--json", "--workers", 1], "leave(1)")
    assert (status, out) == (1, ""), err
    a, b = os.path.join(images, "a.png"), os.path.join(images, "b.png")
    assert err.splitlines()[-1] == f"yolo-txt: cannot compare {a} with {b} byte by byte: Too many open files"


@pytest.mark.serial
def test_a_thumbnail_with_no_descriptor_to_open_its_image_fails_the_page(child, dataset, tmp_path):
    """Its decode gives nothing, which says nothing about the image: no placeholder,
    no page, the page's status and why."""
    yaml_path = dataset(
        {"train/images/a.png": (10, 10), "train/labels/a.txt": "0 0.5 0.5 0.2 0.2\n"},
        {"names": ["cat"], "train": "train/images"},
    )
    starved = """
        thumbnails = page.Pictures.thumbnails

        def starved(self, workers):
            limits = resource.getrlimit(resource.RLIMIT_NOFILE)
            leave(0)
            try:
                return thumbnails(self, workers)
            finally:
                resource.setrlimit(resource.RLIMIT_NOFILE, limits)

        page.Pictures.thumbnails = starved
        """
    target = tmp_path / "report.html"
    status, out, err = child(["check", yaml_path, "--html", target], starved)
    image = os.path.join(os.path.dirname(yaml_path), "train", "images", "a.png")
    assert (status, out) == (2, run("check", yaml_path)[1]), err
    assert err.splitlines()[-1] == f"yolo-txt: cannot write the page: [Errno 24] Too many open files: '{image}'"
    assert not target.exists()
