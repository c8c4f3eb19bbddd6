"""Shared fixtures: the installed module, and small datasets built on disk."""

import importlib
import importlib.util
import os
import threading
from pathlib import Path

import cv2
import numpy as np
import pytest
import yaml

MODULE = "velmor_rt.data.parsers.yolo_txt"
FUZZ = Path(__file__).resolve().parent.parent / "fuzz"
# The fuzzer's saved inputs, which the suite replays through its oracle.
CORPUS = sorted((FUZZ / "corpus").iterdir())
# The suite runs under the sanitized build, whose runtime is preloaded.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def pytest_configure(config):
    config.addinivalue_line("markers", "serial: times, sends signals or lowers a limit; runs in one serial group")


def pytest_collection_modifyitems(config, items):
    # Under pytest-xdist (--dist loadgroup) one worker runs every serial test,
    # one after the other, so no two of them compete for the clock or a signal.
    if not config.pluginmanager.hasplugin("xdist"):
        return
    for item in items:
        if item.get_closest_marker("serial"):
            item.add_marker(pytest.mark.xdist_group("serial"))


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    """A test of both decoder forms runs on a thread of its own: the module calls
    the output form only off the main thread, which runs the signal handlers."""
    if "decoder_form" not in pyfuncitem.fixturenames:
        return None
    args = {name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames}
    raised = []

    def run():
        try:
            pyfuncitem.obj(**args)
        except BaseException as exc:  # noqa: BLE001 (re-raised on the test's own thread)
            raised.append(exc)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if raised:
        raise raised[0]
    return True


@pytest.fixture(scope="session")
def fuzz_targets():
    """The fuzzer's scenarios and oracle, loaded once: tests patch it with monkeypatch."""
    spec = importlib.util.spec_from_file_location("fuzz_targets", FUZZ / "targets.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def m(monkeypatch):
    """The installed module; attributes a test rebinds with monkeypatch are restored."""
    return importlib.import_module(MODULE)


@pytest.fixture(params=[True, False], ids=["output-form", "fallback"])
def decoder_form(request):
    """Both forms of the genuine decoder's call: imread(path, empty, flags), and
    imread(path, flags) forced through the engine's switch (the test runs off
    the main thread)."""
    from velmor_rt.data.parsers._yolo_txt_core import engine

    previous = engine.output_form()
    assert engine.output_form(request.param) is request.param
    yield request.param
    engine.output_form(previous)


def write_image(path, width, height, channels=3, dtype=np.uint8):
    """Write a real, decodable image of the given size."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    shape = (height, width) if channels == 1 else (height, width, channels)
    pixels = (np.arange(np.prod(shape)) % 251).astype(dtype).reshape(shape)
    assert cv2.imwrite(str(path), pixels), path
    return path


def make_dataset(root, files, data_yaml=None):
    """Lay out a dataset under `root`.

    `files` maps a relative path to: a (width, height) tuple for an image, str for
    UTF-8 text, or bytes written as they are. `data_yaml` (a mapping, dumped as
    YAML, or str) becomes root/data.yaml. Returns the data.yaml path as str.
    """
    root = Path(root)
    for rel, content in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, tuple):
            write_image(path, *content)
        elif isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_bytes(content.encode("utf-8"))
    if data_yaml is not None:
        text = data_yaml if isinstance(data_yaml, str) else yaml.safe_dump(data_yaml)
        (root / "data.yaml").write_bytes(text.encode("utf-8"))
    return str(root / "data.yaml")


class RecordingLabelSpace:
    """A label space that maps names through a dict and records every call."""

    def __init__(self, mapping):
        self.mapping = dict(mapping)
        self.calls = []

    def category_id(self, name, context=None):
        self.calls.append((name, context))
        return self.mapping.get(name)


@pytest.fixture
def dataset(tmp_path):
    """Factory: dataset(files, data_yaml) under a fresh temporary directory."""
    return lambda files, data_yaml=None: make_dataset(tmp_path, files, data_yaml)
