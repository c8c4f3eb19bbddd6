"""The checker where only this package is installed, as the quick start installs
it: the wheel with its plot and report extras in a fresh virtualenv, nothing of
the host package. Its reports are the ones the checker gives beside the host.

`make test` and `make wheel-test` name the wheel they built in YOLO_TXT_WHEEL;
pip takes the dependencies from wherever it is configured to."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import SANITIZED
from test_cli import SAMPLE, run

WHEEL = os.environ.get("YOLO_TXT_WHEEL", "")
REPO = SAMPLE.parents[2]


@pytest.fixture(scope="module")
def alone(tmp_path_factory):
    """The bin directory of a fresh virtualenv holding the wheel, its extras and their dependencies only."""
    if SANITIZED:
        pytest.skip("pip would run under the sanitizer runtime")
    if not WHEEL:
        if os.environ.get("CI") == "true":
            pytest.fail("YOLO_TXT_WHEEL names no wheel; make test and make wheel-test set it")
        pytest.skip("YOLO_TXT_WHEEL names no wheel (make test sets it)")
    venv = tmp_path_factory.mktemp("alone") / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=120)
    pip = [str(venv / "bin" / "python"), "-m", "pip", "install", "-q", "--disable-pip-version-check"]
    proc = subprocess.run([*pip, f"{WHEEL}[plot,report]"], timeout=300, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return venv / "bin"


def in_alone(alone, *args, cwd=REPO):
    return run(*args, cwd=cwd, command=(str(alone / "yolo-txt"),))


def test_nothing_of_the_host_is_installed(alone):
    # The parse itself still needs the host, exactly as before.
    proc = subprocess.run(
        [str(alone / "python"), "-c", "import velmor_rt.data.parsers.yolo_txt"], capture_output=True, text=True
    )
    assert proc.returncode == 1
    assert proc.stderr.endswith("ModuleNotFoundError: No module named 'velmor_rt.data.labelspace'\n")


def test_help(alone):
    code, out, err = in_alone(alone, "--help")
    assert (code, err) == (0, "")
    assert out == run("--help")[1]


@pytest.mark.parametrize("options", [[], ["--json"], ["val", "--json"]], ids=["text", "json", "one-split-json"])
def test_the_sample_is_reported_as_beside_the_host(alone, options):
    args = ["check", SAMPLE.relative_to(REPO), *options]
    assert in_alone(alone, *args) == run(*args, cwd=REPO)


def test_the_page_is_written_as_beside_the_host(alone, tmp_path):
    pages = {}
    for name, runner in (("alone", lambda *a: in_alone(alone, *a)), ("host", lambda *a: run(*a, cwd=REPO))):
        pages[name] = tmp_path / f"{name}.html"
        code, _, _ = runner("check", SAMPLE, "--html", pages[name], "--plot", tmp_path / f"{name}.png")
        assert code == 0
        assert (tmp_path / f"{name}.png").stat().st_size > 0
    assert pages["alone"].read_bytes() == pages["host"].read_bytes()


def test_a_non_finite_box_says_whose_test_it_failed(alone, dataset):
    # The one place the stand-ins differ from the host's in effect: require_finite's message.
    yaml_path = dataset(
        {"train/images/a.png": (20, 20), "train/labels/a.txt": "0 0.5 0.5 0.1 0.1\n0 0.5 0.5 inf 0.1\n"},
        {"names": ["cat"], "train": "train/images"},
    )
    place = f"{Path(yaml_path).parent.resolve()}/train/labels/a.txt:2"
    hosted = f"{place}: non-finite coordinates for 'cat' in a.png"
    code, out, err = in_alone(alone, "check", yaml_path, "--json")
    assert (code, err) == (1, "")
    [problem] = json.loads(out)["splits"]["train"]["problems"]
    assert problem["message"] == f"{hosted} (the checker's own test: no host package installed)"
    code, out, _ = run("check", yaml_path, "--json")
    assert json.loads(out)["splits"]["train"]["problems"][0]["message"] == hosted
