"""yolo_txt_parallel.parse_yolo: yolo_txt.parse_yolo's outcome, with the decodes on
worker threads that are all gone when the call returns or raises."""

import errno
import importlib
import inspect
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import types
import typing
import warnings
from pathlib import Path

import cv2
import numpy as np
import pytest
from conftest import CORPUS, RecordingLabelSpace
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from test_walk import DIFFERENTIAL, UNREADABLE, bind_generic, build, random_labels

from velmor_rt.data.parsers._yolo_txt_core import engine

PARALLEL = "velmor_rt.data.parsers.yolo_txt_parallel"
CATS = {"cat": 1, "bird": 2, "fish": "fish"}  # "dog" has no category
REPO = Path(__file__).resolve().parents[1]


def tasks():
    """Threads of this process, native ones included."""
    return len(os.listdir("/proc/self/task"))


@pytest.fixture
def par():
    return importlib.import_module(PARALLEL)


@pytest.fixture(scope="module")
def libraries_started(tmp_path_factory):
    """The decoder's and NumPy's own thread pools, which start at their first use:
    started before any count, so that a test counts only the threads it made."""
    photo = tmp_path_factory.mktemp("warm") / "warm.jpg"
    cv2.imwrite(str(photo), np.random.default_rng(0).integers(0, 255, (480, 640, 3), dtype=np.uint8))
    cv2.imread(str(photo), cv2.IMREAD_COLOR)
    np.ones((64, 64)) @ np.ones((64, 64))


@pytest.fixture(autouse=True)
def no_thread_outlives_a_test(libraries_started):
    before = tasks()
    yield
    # A thread of another test in this worker (a cluster's, say) may still be
    # ending: what counts is that none is left over from this one.
    deadline = time.monotonic() + 2.0
    while tasks() > before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert tasks() <= before


@pytest.fixture
def threaded(par, monkeypatch):
    """Workers start at the first image and keep the work, however fast the test's
    small images decode."""
    monkeypatch.setattr(par, "_SLOW_DECODES_TO_START", 0)
    monkeypatch.setattr(par, "_CHEAP_DECODES_TO_GIVE_BACK", 0)
    return par


def rows(records):
    return [
        (r.image_path, r.width, type(r.width), r.height, r.image_id)
        + tuple((i.category_id, i.box.dtype.str, i.box.tobytes()) for i in r.instances)
        for r in records
    ]


def outcome(parse, yaml_path, labelspace=None, **kwargs):
    """Everything observable about one call, reduced to comparable values. Every call
    is made from the same line, so the warnings' attribution compares too."""
    labelspace = labelspace or RecordingLabelSpace(CATS)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            records = parse(yaml_path, labelspace, "ignored", **kwargs)
        except Exception as exc:
            result = (type(exc), str(exc))
        else:
            result = rows(records)
    # NumPy's own warnings point at the innermost Python frame: each module's own
    # parse_yolo. The module's warnings point at the caller.
    issued = [
        (w.category, str(w.message)) + ((w.filename, w.lineno) if w.category is UserWarning else ()) for w in caught
    ]
    return result, issued, getattr(labelspace, "calls", None)


def serial(yaml_path, labelspace=None):
    return outcome(importlib.import_module("velmor_rt.data.parsers.yolo_txt").parse_yolo, yaml_path, labelspace)


# --- the same outcome as yolo_txt.parse_yolo ------------------------------------------


@pytest.mark.parametrize("workers", [1, 2, 5])
@pytest.mark.parametrize("files, expected", DIFFERENTIAL.values(), ids=DIFFERENTIAL.keys())
def test_outcome_is_parse_yolos(threaded, tmp_path, files, expected, workers):
    yaml_path, _, _ = build(tmp_path, files)
    assert outcome(threaded.parse_yolo, yaml_path, workers=workers) == serial(yaml_path)


def test_decodes_run_on_worker_threads_while_the_walk_stays_on_the_caller(decodes, tmp_path):
    decodes.delay = 0.01  # long enough that no worker decodes them all
    files = {f"images/{k:02}.png": (20 + k, 10) for k in range(12)}
    files |= {f"labels/{k:02}.txt": "0 0.5 0.5 0.5 0.5\n" for k in range(12)}
    yaml_path, _, _ = build(tmp_path, files)
    callers = set()

    class Watching(RecordingLabelSpace):
        def category_id(self, name, context=None):
            callers.add(threading.get_ident())
            return super().category_id(name, context)

    parallel = importlib.import_module(PARALLEL).parse_yolo
    assert outcome(parallel, yaml_path, Watching(CATS), workers=4) == serial(yaml_path, Watching(CATS))
    assert callers == {threading.get_ident()}
    idents = set(decodes.threads.values())
    assert decodes.made == 4 and len(idents) > 1 and threading.get_ident() not in idents


def test_generic_bindings_walk_serially_with_the_same_outcome(threaded, monkeypatch, tmp_path):
    yaml_path, _, _ = build(tmp_path, DIFFERENTIAL["shapes"][0])
    expected = serial(yaml_path)
    bind_generic(importlib.import_module("velmor_rt.data.parsers.yolo_txt"), monkeypatch)
    assert outcome(threaded.parse_yolo, yaml_path, workers=3)[:2] == expected[:2]


@pytest.mark.parametrize("method", ["exists", "read_text", "iterdir"])
def test_patched_path_methods_walk_serially_with_the_same_outcome(threaded, monkeypatch, tmp_path, method):
    # The directories are still of the genuine path type, but they are listed by
    # the patched methods, so no image's path is known ahead of the walk.
    yaml_path, _, _ = build(tmp_path, DIFFERENTIAL["shapes"][0])
    original = getattr(Path, method)
    monkeypatch.setattr(Path, method, lambda self, *a, **k: original(self, *a, **k))
    expected = serial(yaml_path)
    assert outcome(threaded.parse_yolo, yaml_path, workers=3) == expected


# Random splits: image sizes, unreadable images, label files with good and bad lines.
datasets = st.lists(
    st.tuples(
        st.sampled_from([(1, 1), (7, 3), (40, 30), (64, 64), None, b"", b"\x89PNG\r\n"]),
        st.none() | st.integers(0, 2**32),
        st.sampled_from(["", "0 1 2 3\n", "9 .5 .5 .5 .5\n", "0 x .5 .5 .5\n"]),
    ),
    min_size=1,
    max_size=10,
)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(images=datasets, workers=st.integers(1, 6))
def test_random_splits_give_parse_yolos_outcome(threaded, images, workers):
    files = {}
    for k, (image, seed, bad) in enumerate(images):
        files[f"images/{k:03}.png"] = (9, 9) if image is None else image
        if seed is not None:
            files[f"labels/{k:03}.txt"] = random_labels(seed, seed % 7) + "\n" + (bad if seed % 3 == 0 else "")
    with tempfile.TemporaryDirectory() as root:
        yaml_path, _, _ = build(root, files)
        assert outcome(threaded.parse_yolo, yaml_path, workers=workers) == serial(yaml_path)


@pytest.mark.parametrize("path", CORPUS, ids=[p.name for p in CORPUS])
def test_fuzz_corpus_gives_parse_yolos_outcome(fuzz_targets, threaded, monkeypatch, path):
    """Each saved input's dataset, parsed both ways under its warning filter: the
    outcomes match while the namespace is yolo_txt's own; with names rebound, the
    parallel call still raises nothing but ordinary exceptions."""
    t, parse = fuzz_targets, fuzz_targets.parse

    def both(action, yaml_path, labelspace=None, split="train"):
        untouched = t.m.__dict__ == t.NAMESPACE and labelspace is None

        def run(fn):
            with warnings.catch_warnings(record=True) as caught:
                if action == "record":
                    warnings.simplefilter("always")
                else:
                    warnings.simplefilter(action)
                result, raised = t.checked(fn, yaml_path, labelspace or t.LabelSpace(t.CATEGORIES), None, split)
            rows = None if result is None else [(r.image_path, r.width, r.height, len(r.instances)) for r in result]
            return rows, type(raised), str(raised), [str(w.message) for w in caught]

        got = run(lambda *a: threaded.parse_yolo(*a, workers=3))
        if untouched:
            assert got == run(t.m.parse_yolo)
        return parse(action, yaml_path, labelspace, split)

    monkeypatch.setattr(t, "parse", both)
    t.one_input(path.read_bytes())


# --- errors: the first in walk order ------------------------------------------------------

FIRST_ERRORS = {
    # (image files in walk order: size, or bytes that do not decode; label texts by index)
    "three-unreadable": ([(8, 8), b"", (8, 8), b"x", b""] + [(8, 8)] * 20, {}, "01.png" + UNREADABLE),
    "unreadable-after-a-bad-line": (
        [(8, 8), (8, 8), b""] + [(8, 8)] * 10,
        {1: "0 .5 .5 .5\n"},
        "01.txt:1: expected 'cls cx cy w h' or 'cls x1 y1 ... xn yn' (odd field count), got 4 fields",
    ),
    "bad-line-after-unreadable": (
        [(8, 8)] * 6 + [b"\x89PNG"] + [(8, 8)] * 6,
        {9: "0 .5 .5 .5\n"},
        "06.png" + UNREADABLE,
    ),
    "last-only": ([(8, 8)] * 30 + [b""], {}, "30.png" + UNREADABLE),
}


@pytest.mark.parametrize("workers", [2, 4, 16])
@pytest.mark.parametrize("images, labels, message", FIRST_ERRORS.values(), ids=FIRST_ERRORS.keys())
def test_first_error_in_walk_order(threaded, tmp_path, images, labels, message, workers):
    files = {f"images/{k:02}.png": im for k, im in enumerate(images)}
    files |= {f"labels/{k:02}.txt": text for k, text in labels.items()}
    yaml_path, _, _ = build(tmp_path, files)
    (kind, text), issued, calls = outcome(threaded.parse_yolo, yaml_path, workers=workers)
    assert kind is ValueError and text.endswith(message)
    assert ((kind, text), issued, calls) == serial(yaml_path)


class CountingDecoder:
    """Wraps the module's decoder: logs the decodes begun and ended, and each close
    with the images it decoded; raises OSError for paths ending in `failing`."""

    def __init__(self, inner, log, failing=None, delay=0.0):
        self.inner, self.log, self.failing, self.delay = inner, log, failing, delay
        self.decoded = []

    def size(self, path):
        self.log.threads[Path(path).name] = threading.get_ident()
        self.decoded.append(Path(path).name)
        self.log.events.append(("begun", Path(path).name))
        self.log.begun.append(path)
        try:
            time.sleep(self.delay)
            if self.failing and path.endswith(self.failing):
                raise OSError(5, "decoder failed", path)
            return self.inner.size(path)
        finally:
            self.log.ended.append(path)

    def close(self):
        self.log.events.append(("closed", tuple(self.decoded)))
        self.inner.close()


@pytest.fixture
def decodes(threaded, monkeypatch):
    """Counts the workers' decodes; set .failing or .delay before the call."""
    log = types.SimpleNamespace(begun=[], ended=[], events=[], threads={}, made=0, failing=None, delay=0.0)
    make = threaded._new_decoder

    def counting():
        log.made += 1
        return CountingDecoder(make(), log, log.failing, log.delay)

    monkeypatch.setattr(threaded, "_new_decoder", counting)
    return log


def test_what_a_decode_raises_reaches_the_walk_at_that_image(threaded, decodes, tmp_path):
    decodes.failing = "05.png"
    files = {f"images/{k:02}.png": (8, 8) for k in range(40)} | {"images/09.png": b""}
    yaml_path, images, _ = build(tmp_path, files)
    with pytest.raises(OSError) as raised:
        threaded.parse_yolo(yaml_path, RecordingLabelSpace(CATS), "", workers=3)
    assert raised.value.args == (5, "decoder failed") and raised.value.filename == str(images / "05.png")


@pytest.mark.parametrize("workers", [2, 3, 8])
def test_decodes_run_a_bounded_number_ahead_of_the_walk(threaded, decodes, tmp_path, workers):
    files = {f"images/{k:03}.png": (8, 8) for k in range(120)} | {"images/070.png": b""}
    files |= {f"labels/{k:03}.txt": "0 .5 .5 .5 .5\n" for k in range(120)}
    yaml_path, _, _ = build(tmp_path, files)
    ahead = []

    class Watching(RecordingLabelSpace):
        def category_id(self, name, context=None):
            walked = int(Path(context).stem)
            ahead.append(max(int(Path(p).stem) for p in decodes.begun) - walked)
            return super().category_id(name, context)

    with pytest.raises(ValueError, match="070.png: cannot read image"):
        threaded.parse_yolo(yaml_path, Watching(CATS), "", workers=workers)
    per_worker = threaded._AHEAD_PER_WORKER
    assert max(ahead) <= per_worker * workers
    # The unreadable image is decoded once more, alone, before it is declared so.
    again = [p for p in decodes.begun if p.endswith("070.png")]
    assert len(again) == 2 and len(decodes.begun) - 1 == len(set(decodes.begun)) <= 71 + per_worker * workers
    assert sorted(decodes.begun) == sorted(decodes.ended)


def test_a_decoder_that_cannot_be_made_fails_the_call_and_joins_the_started(threaded, monkeypatch, tmp_path):
    made, decoder = [], threaded._new_decoder

    def make():
        if len(made) == 2:
            raise MemoryError
        made.append(decoder())
        return made[-1]

    monkeypatch.setattr(threaded, "_new_decoder", make)
    yaml_path, _, _ = build(tmp_path, {f"images/{k}.png": (8, 8) for k in range(9)})
    with pytest.raises(MemoryError):
        threaded.parse_yolo(yaml_path, RecordingLabelSpace(CATS), "", workers=4)
    assert len(made) == 2


# --- interrupts -----------------------------------------------------------------------------


def many_images(tmp_path, count=60, lines=3):
    files = {f"images/{k:03}.png": (16, 16) for k in range(count)}
    files |= {f"labels/{k:03}.txt": "0 .5 .5 .5 .5\n" * lines for k in range(count)}
    return build(tmp_path, files)[0]


def test_interrupt_from_a_callback_stops_and_joins_the_workers(threaded, decodes, tmp_path):
    yaml_path = many_images(tmp_path)

    class Interrupting(RecordingLabelSpace):
        def category_id(self, name, context=None):
            if context.endswith("010.txt"):
                raise KeyboardInterrupt
            return super().category_id(name, context)

    with pytest.raises(KeyboardInterrupt):
        threaded.parse_yolo(yaml_path, Interrupting(CATS), "", workers=4)
    ahead = threaded._AHEAD_PER_WORKER * 4
    assert sorted(decodes.begun) == sorted(decodes.ended) and len(decodes.begun) <= 11 + ahead


def interrupt_when(event, delay=0.0):
    """A thread that sends this process SIGINT once `event` is set (after `delay`)."""

    def send():
        event.wait()
        time.sleep(delay)
        os.kill(os.getpid(), signal.SIGINT)

    thread = threading.Thread(target=send)
    thread.start()
    return thread


@pytest.mark.serial
@pytest.mark.parametrize("where", ["waiting for a decode", "stopping the workers"])
def test_ctrl_c_arrives_once_the_decodes_in_flight_have_returned(threaded, decodes, monkeypatch, tmp_path, where):
    """A real SIGINT while the walk waits for a slow decode, or while it waits for the
    workers to end after a first interrupt (the same Ctrl-C: neither raised again
    nor reported): either way no decode is left in flight."""
    # Decodes long enough that those begun after the first image's are still in
    # flight when the signal comes, however slowly a sanitized build runs the walk.
    decodes.delay = 0.3
    yaml_path = many_images(tmp_path)
    started = threading.Event()
    received, unraisable = [], []

    class Starting(RecordingLabelSpace):
        def category_id(self, name, context=None):
            started.set()
            if where == "stopping the workers":
                raise KeyboardInterrupt("first")
            return super().category_id(name, context)

    def on_sigint(signum, frame):
        received.append(len(decodes.begun) - len(decodes.ended))
        raise KeyboardInterrupt("signal")

    monkeypatch.setattr(sys, "unraisablehook", lambda u: unraisable.append(u.exc_value))
    previous = signal.signal(signal.SIGINT, on_sigint)
    try:
        sender = interrupt_when(started, 0.01)
        try:
            threaded.parse_yolo(yaml_path, Starting(CATS), "", workers=4)
        except KeyboardInterrupt as exc:
            raised = exc
        in_flight = len(decodes.begun) - len(decodes.ended)
        late = None
        try:
            sender.join()
            time.sleep(0.01)
        except KeyboardInterrupt as exc:  # the parse ended before the signal came
            late = exc
    finally:
        signal.signal(signal.SIGINT, previous)
    assert late is None and len(received) == 1
    assert in_flight == 0 and len(decodes.begun) < 20 + threaded._AHEAD_PER_WORKER * 4
    if where == "stopping the workers":
        # Handled once the workers have ended, and then not raised again.
        assert str(raised) == "first" and received == [0]
    else:
        assert str(raised) == "signal" and received[0] > 0
    assert unraisable == []


# --- names rebound before and during the call -----------------------------------------------


def decoders_found(monkeypatch, m, name):
    """A recording stand-in for `name` in yolo_txt's namespace, answering 33x44."""
    seen = []

    def image_size(path):
        seen.append(Path(path).name)
        return (33, 44)

    def imread(path, flag):
        seen.append(Path(path).name)
        return None if cv2.imread(path, flag) is None else np.zeros((44, 33, 3), np.uint8)

    proxy = types.SimpleNamespace(imread=imread, IMREAD_COLOR=cv2.IMREAD_COLOR)
    return seen, lambda: monkeypatch.setattr(m, name, image_size if name == "_image_size" else proxy)


@pytest.mark.parametrize("name", ["_image_size", "cv2"])
@pytest.mark.parametrize("when", ["before", "from a callback"])
def test_a_rebound_decoder_takes_effect_from_that_image_on(threaded, monkeypatch, tmp_path, name, when):
    m = importlib.import_module("velmor_rt.data.parsers.yolo_txt")
    files = {f"images/{k:02}.png": (8, 8) for k in range(20)} | {"labels/05.txt": "0 .5 .5 .5 .5\n"}
    yaml_path, _, _ = build(tmp_path, files)

    def run(parse):
        seen, rebind = decoders_found(monkeypatch, m, name)
        if when == "before":
            rebind()

        class Rebinding(RecordingLabelSpace):
            def category_id(self, name, context=None):
                rebind()
                return super().category_id(name, context)

        got = outcome(parse, yaml_path, Rebinding(CATS))
        monkeypatch.undo()
        monkeypatch.setattr(threaded, "_SLOW_DECODES_TO_START", 0)
        return got, seen

    got, seen = run(lambda *a: threaded.parse_yolo(*a, workers=4))
    assert (got, seen) == run(m.parse_yolo)
    first = 0 if when == "before" else 6
    assert seen == [f"{k:02}.png" for k in range(first, 20)]
    assert [row[1:4:2] for row in got[0]] == [(8, 8)] * first + [(33, 44)] * (20 - first)


# --- callers in parallel -------------------------------------------------------------------


@pytest.mark.filterwarnings("ignore::UserWarning")  # the filters are process-wide: not caught per thread
def test_concurrent_callers_get_their_own_results(threaded, tmp_path):
    yamls = []
    for k in range(4):
        files = {f"images/{i:02}.png": (10 + k, 10 + i) for i in range(15)}
        files |= {f"labels/{i:02}.txt": random_labels(k * 100 + i, 5) for i in range(15)}
        if k == 3:
            files["images/07.png"] = b""
        yamls.append(build(tmp_path / str(k), files)[0])
    expected = [serial(y) for y in yamls]
    got = {}
    barrier = threading.Barrier(8)

    def caller(n):
        barrier.wait()
        for r in range(3):
            k = (n + r) % 4
            try:
                records = threaded.parse_yolo(yamls[k], RecordingLabelSpace(CATS), "", workers=1 + n % 4)
            except ValueError as exc:
                got.setdefault(n, []).append((k, (ValueError, str(exc))))
            else:
                got.setdefault(n, []).append((k, rows(records)))

    callers = [threading.Thread(target=caller, args=(n,)) for n in range(8)]
    for c in callers:
        c.start()
    for c in callers:
        c.join()
    assert sum(len(v) for v in got.values()) == 24
    for results in got.values():
        for k, result in results:
            assert result == expected[k][0]


# --- the call ------------------------------------------------------------------------------


def test_signature_and_binding_are_parse_yolos_with_workers(par):
    m = importlib.import_module("velmor_rt.data.parsers.yolo_txt")
    params = list(inspect.signature(par.parse_yolo).parameters.values())
    assert [p.name for p in params] == [
        "yaml_path",
        "labelspace",
        "images_root",
        "split",
        "workers",
        "executor",
        "shard_size",
    ]
    assert params[3].default == "train" and params[4].kind is inspect.Parameter.KEYWORD_ONLY
    assert params[4].default is None
    # Resolvable at run time, as yolo_txt's are: tools that read hints see the same types.
    hints, serial = typing.get_type_hints(par.parse_yolo), typing.get_type_hints(m.parse_yolo)
    shared = ("labelspace", "images_root", "split", "return")
    assert {name: hints[name] for name in shared} == {name: serial[name] for name in shared}
    for fn in (m.parse_yolo, par.parse_yolo):
        with pytest.raises(TypeError, match=r"^parse_yolo\(\) missing 1 required positional argument: 'images_root'$"):
            fn("data.yaml", None)


@pytest.mark.parametrize(
    "workers, error, message",
    [
        (0, ValueError, "workers must be at least 1, got 0"),
        (-3, ValueError, "workers must be at least 1, got -3"),
        (True, TypeError, "workers must be an int or None, not bool"),
        (np.True_, TypeError, "workers must be an int or None, not bool"),
        (np.int64(0), ValueError, "workers must be at least 1, got 0"),
        (2.0, TypeError, "workers must be an int or None, not float"),
        ("4", TypeError, "workers must be an int or None, not str"),
    ],
)
def test_a_bad_worker_count_fails_before_any_work(par, tmp_path, workers, error, message):
    labelspace = RecordingLabelSpace(CATS)
    with pytest.raises(error) as raised:
        par.parse_yolo(tmp_path / "missing.yaml", labelspace, "", workers=workers)
    assert str(raised.value) == message and labelspace.calls == []


@pytest.mark.parametrize(
    "workers, cores, threads",
    [
        (None, None, 0),
        (None, 1, 0),
        (None, 2, 1),
        (None, 4, 3),
        (None, 64, 6),
        (np.int64(2), 8, 2),
        (np.uint8(3), 8, 3),
        (9, 8, 6),
    ],
)
def test_workers_none_leaves_the_walk_a_core(decodes, monkeypatch, tmp_path, workers, cores, threads):
    """None: one decoder fewer than the cores this process may use, with a single core
    the serial walk; never more threads than images; any integer operator.index takes."""
    monkeypatch.setattr(os, "process_cpu_count", lambda: cores)
    yaml_path, _, _ = build(tmp_path, {f"images/{k}.png": (8, 8) for k in range(6)})
    importlib.import_module(PARALLEL).parse_yolo(yaml_path, RecordingLabelSpace({}), "", workers=workers)
    assert decodes.made == threads and (threads or decodes.begun == [])


def test_workers_start_only_once_decodes_are_slow(par, monkeypatch, tmp_path):
    """Fast decodes stay on the calling thread; from three slow ones in a row, the rest
    go to the workers, and the calling thread's decoder is closed first."""
    yaml_path = many_images(tmp_path, count=8, lines=1)
    log = types.SimpleNamespace(begun=[], ended=[], events=[], threads={})
    make = par._new_decoder
    monkeypatch.setattr(par, "_new_decoder", lambda: CountingDecoder(make(), log))
    monkeypatch.setattr(par, "_SLOW_DECODE_SECONDS", 10.0)  # however loaded the machine
    par.parse_yolo(yaml_path, RecordingLabelSpace({}), "", workers=4)
    assert set(log.threads.values()) == {threading.get_ident()} and len(log.threads) == 8
    monkeypatch.setattr(par, "_SLOW_DECODE_SECONDS", 0.0)
    log.events.clear()
    par.parse_yolo(yaml_path, RecordingLabelSpace({}), "", workers=4)
    on = [log.threads[f"{k:03}.png"] == threading.get_ident() for k in range(8)]
    assert on == [True] * 3 + [False] * 5
    assert log.events.index(("closed", ("000.png", "001.png", "002.png"))) < log.events.index(("begun", "003.png"))


def test_the_module_and_host_code_type_check(tmp_path):
    pytest.importorskip("mypy")
    code = textwrap.dedent(
        """\
        from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
        from pathlib import Path
        from typing import assert_type

        from velmor_rt.data.labelspace import LabelSpace
        from velmor_rt.data.parsers.yolo_txt_parallel import parse_yolo
        from velmor_rt.data.schema import ImageRecord

        space = LabelSpace({"cat": 0})
        assert_type(parse_yolo("data.yaml", space, "", "val", workers=4), list[ImageRecord])
        assert_type(parse_yolo(Path("data.yaml"), space, images_root="", workers=None), list[ImageRecord])
        parse_yolo("data.yaml", space, "", workers="4")  # E: wrong type
        parse_yolo("data.yaml", space, "", "train", 4)  # E: workers is keyword-only
        with ProcessPoolExecutor() as pool, ThreadPoolExecutor() as threads:
            assert_type(parse_yolo("data.yaml", space, "", executor=pool), list[ImageRecord])
            assert_type(parse_yolo("data.yaml", space, "", executor=threads, shard_size=8), list[ImageRecord])
        """
    )
    (tmp_path / "use.py").write_text(code)

    def mypy(*args):
        config = str(REPO / "pyproject.toml")
        command = [sys.executable, "-m", "mypy", "--config-file", config, *args]
        proc = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=600)
        return [line.split(":")[:2] for line in proc.stdout.splitlines() if ": error:" in line], proc.stdout

    errors, out = mypy("use.py")
    assert errors == [["use.py", "12"], ["use.py", "13"]], out
    assert mypy("-m", PARALLEL) == ([], "Success: no issues found in 1 source file\n")


@pytest.mark.serial
def test_a_process_that_can_start_no_thread_decodes_on_the_calling_thread(tmp_path):
    """The checker records problems and goes on, so a failed start must not stall it:
    with no address space left for a thread's stack, the calling thread decodes."""
    yaml_path = many_images(tmp_path, count=8, lines=1)
    status, out, err = run_child(
        f"""
        import importlib, resource
        from conftest import RecordingLabelSpace
        from velmor_rt.data.parsers._yolo_txt_core import engine
        par = importlib.import_module({PARALLEL!r})
        par._SLOW_DECODES_TO_START = 0
        found = []
        engine.walk({yaml_path!r}, RecordingLabelSpace({{}}), "train", problems=found)  # everything loaded
        size = [line for line in open("/proc/self/status") if line.startswith("VmSize")][0].split()[1]
        resource.setrlimit(resource.RLIMIT_AS, (int(size) * 1024 + (4 << 20), resource.RLIM_INFINITY))
        sizes = par.ThreadSizes(4)
        records, _ = engine.walk({yaml_path!r}, RecordingLabelSpace({{}}), "train", sizes=sizes, problems=found)
        stats = sizes.stats()
        print(found, [(r.width, r.height) for r in records], stats["worker_decodes"], stats["caller_decodes"])
        """
    )
    assert status == 0, err
    assert out == f"[] {[(16, 16)] * 8} 0 8\n"


def test_images_skipped_by_a_recorded_problem_leave_no_worker_waiting(m, par, monkeypatch, tmp_path):
    """A lookup that fails mid-walk stops the source; later images decode plainly."""
    yaml_path = many_images(tmp_path, count=40, lines=1)
    monkeypatch.setattr(par, "_SLOW_DECODE_SECONDS", 0.0)
    genuine = m.cv2

    class Unbinding(RecordingLabelSpace):
        def category_id(self, name, context=None):
            calls = len(self.calls)
            if calls in (4, 20):
                monkeypatch.setattr(m, "cv2", object() if calls == 4 else genuine)
            return super().category_id(name, context)

    found, done = [], []
    walker = threading.Thread(
        target=lambda: done.append(
            engine.walk(yaml_path, Unbinding({}), "train", sizes=par.ThreadSizes(2), problems=found)
        ),
        daemon=True,
    )
    walker.start()
    walker.join(60)
    assert done, "the walk hung"
    assert [p[0] for p in found] == ["image"] * 16 and len(done[0][0]) == 24


# --- never slower than serial ---------------------------------------------------------------


@pytest.mark.serial
def test_workers_give_cheap_decodes_back_to_the_calling_thread(par, decodes, monkeypatch, tmp_path):
    """Started at the first image, workers whose decodes prove cheap hand the rest of
    the split back to the calling thread; the outcome stays the serial one."""
    monkeypatch.setattr(par, "_SLOW_DECODES_TO_START", 0)
    monkeypatch.setattr(par, "_CHEAP_DECODES_TO_GIVE_BACK", 4)
    monkeypatch.setattr(par, "_SLOW_DECODE_SECONDS", 0.05)  # cheap however loaded the machine
    yaml_path = many_images(tmp_path, count=80, lines=1)
    assert outcome(par.parse_yolo, yaml_path, workers=4) == serial(yaml_path)
    here = [decodes.threads[f"{k:03}.png"] == threading.get_ident() for k in range(80)]
    assert not any(here[:4]) and all(here[40:])


@pytest.mark.serial
def test_decodes_slowed_by_other_work_stay_on_the_calling_thread(par, decodes, monkeypatch, tmp_path):
    """Slow in wall time (a loaded machine) but cheap in CPU time: handing them over
    would gain nothing, so no worker starts."""
    monkeypatch.setattr(par, "_SLOW_DECODES_TO_START", 3)
    # Far above a small PNG's CPU time on a loaded machine, far below the sleep.
    monkeypatch.setattr(par, "_SLOW_DECODE_SECONDS", 0.001)
    decodes.delay = 0.003
    yaml_path = many_images(tmp_path, count=12, lines=1)
    assert outcome(par.parse_yolo, yaml_path, workers=4) == serial(yaml_path)
    assert set(decodes.threads.values()) == {threading.get_ident()}


# --- a failed decode ahead proves nothing about the image ---------------------------------------


def run_child(code, timeout=120):
    """`code` run in a fresh interpreter from the tests directory: (status, stdout, stderr)."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=Path(__file__).parent,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    return proc.returncode, proc.stdout, proc.stderr


@pytest.mark.serial
def test_a_descriptor_limit_never_blames_a_healthy_image(tmp_path):
    """With a few descriptors to spare, eight workers run out of them while the
    serial parse never does: each call is the serial outcome, or the honest
    OSError of the exhausted descriptors, never 'cannot read image'."""
    status, out, err = run_child(
        f"""
        import errno, os, resource, importlib
        from conftest import RecordingLabelSpace
        from test_walk import build
        from velmor_rt.data.parsers._yolo_txt_core import engine
        par = importlib.import_module({PARALLEL!r})
        m = importlib.import_module("velmor_rt.data.parsers.yolo_txt")
        par._SLOW_DECODES_TO_START, par._CHEAP_DECODES_TO_GIVE_BACK = 0, 0
        # Large enough that decodes overlap, each holding a descriptor.
        yaml_path, _, _ = build({str(tmp_path)!r}, {{f"images/{{k:03}}.png": (640, 480) for k in range(60)}})
        rows = lambda rs: [(r.image_path, r.width, r.height) for r in rs]
        expected = rows(m.parse_yolo(yaml_path, RecordingLabelSpace({{}}), ""))
        par.parse_yolo(yaml_path, RecordingLabelSpace({{}}), "", workers=8)  # everything loaded
        limit = len(os.listdir("/proc/self/fd")) + 2
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        assert rows(m.parse_yolo(yaml_path, RecordingLabelSpace({{}}), "")) == expected
        seen = []
        for _ in range(15):
            try:
                got = rows(par.parse_yolo(yaml_path, RecordingLabelSpace({{}}), "", workers=8))
            except OSError as exc:
                seen.append("emfile" if exc.errno == errno.EMFILE else repr(exc))
            except Exception as exc:
                seen.append(repr(exc))
            else:
                seen.append("serial" if got == expected else "different")
        # The workers did run out: some decodes ahead gave nothing.
        retried = 0
        for _ in range(5):
            with par.ThreadSizes(8) as sizes:
                try:
                    engine.walk(yaml_path, RecordingLabelSpace({{}}), "train", sizes=sizes)
                except OSError:
                    pass
                retried += sizes.stats()["retries"]
        print(sorted(set(seen)), retried > 0)
        """
    )
    assert status == 0, err
    seen, retried = out.rsplit(" ", 1)
    assert set(eval(seen)) <= {"serial", "emfile"} and retried == "True\n", out


# --- Ctrl-C, however often ----------------------------------------------------------------------


@pytest.mark.serial
@pytest.mark.parametrize("presses", [1, 4])
def test_repeated_ctrl_c_while_decodes_are_in_flight_is_one_interrupt(tmp_path, presses):
    """SIGINT sent `presses` times while slow decodes are in flight: one
    KeyboardInterrupt, nothing reported as ignored, no thread left."""
    yaml_path = many_images(tmp_path, count=40)
    code = f"""
        import importlib, os, signal, sys, time
        from conftest import RecordingLabelSpace
        # Ctrl-C as an interactive session has it, whatever this process inherited.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        par = importlib.import_module({PARALLEL!r})
        par._SLOW_DECODES_TO_START, par._CHEAP_DECODES_TO_GIVE_BACK = 0, 0
        genuine = par._new_decoder

        class Slow:
            def __init__(self):
                self.inner = genuine()
            def size(self, path):
                os.write(1, b"decoding\\n")
                time.sleep(0.4)
                return self.inner.size(path)
            def close(self):
                self.inner.close()

        par._new_decoder = Slow
        tasks = lambda: len(os.listdir("/proc/self/task"))
        before = tasks()
        interrupts = 0
        try:
            par.parse_yolo({yaml_path!r}, RecordingLabelSpace({{}}), "", workers=4)
        except KeyboardInterrupt:
            interrupts += 1
        left = tasks() - before
        try:
            time.sleep(1.0)  # a second interrupt, were one still pending, lands here
        except KeyboardInterrupt:
            interrupts += 1
        print("result", interrupts, left, flush=True)
        """
    proc = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=Path(__file__).parent,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert proc.stdout.readline() == "decoding\n"
        time.sleep(0.1)
        for _ in range(presses):
            proc.send_signal(signal.SIGINT)
            time.sleep(0.03)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert "result 1 0\n" in out, (out, err)
    assert err == "", err


# --- facts per image ------------------------------------------------------------------------------


@pytest.mark.parametrize("start, give_back", [(0, 0), (0, 3), (100, 0)], ids=["workers", "given back", "caller"])
def test_facts_run_once_per_image_on_the_thread_that_decoded_it(par, monkeypatch, tmp_path, start, give_back):
    monkeypatch.setattr(par, "_SLOW_DECODES_TO_START", start)
    monkeypatch.setattr(par, "_CHEAP_DECODES_TO_GIVE_BACK", give_back)
    monkeypatch.setattr(par, "_SLOW_DECODE_SECONDS", 0.05)  # every decode cheap, even sanitized
    yaml_path, images, _ = build(tmp_path, {f"images/{k:02}.png": (8 + k, 8) for k in range(30)})
    calls = []

    def facts(path):
        calls.append((path, threading.get_ident()))
        if path.endswith("07.png"):
            raise OSError(5, "unreadable facts", path)
        return len(path)

    with par.ThreadSizes(4, facts=facts) as sizes:
        records, _ = engine.walk(yaml_path, RecordingLabelSpace({}), "train", sizes=sizes)
        paths = [str(images / f"{k:02}.png") for k in range(30)]
        assert sorted(p for p, _ in calls) == paths
        assert [(r.width, r.height) for r in records] == [(8 + k, 8) for k in range(30)]
        assert [sizes.facts_of(i) for i in range(30) if i != 7] == [len(p) for p in paths if not p.endswith("07.png")]
        with pytest.raises(OSError, match="unreadable facts"):
            sizes.facts_of(7)
    threads = {t for _, t in calls}
    assert (threading.get_ident() in threads) == (start > 0 or give_back > 0)
    assert (threads != {threading.get_ident()}) == (start == 0)


def test_what_a_worker_met_short_of_descriptors_the_calling_thread_does_again(threaded, monkeypatch, tmp_path):
    """A worker's decoder read nothing of 03.png and a worker's facts of 05.png
    failed, each for want of a descriptor: the calling thread decodes the one
    again and reads the facts of both itself, as the serial walk would."""
    yaml_path, _, _ = build(tmp_path, {f"images/{k:02}.png": (8 + k, 8) for k in range(12)})
    caller, genuine = threading.get_ident(), threaded._new_decoder

    class Starved:
        def __init__(self):
            self.inner = genuine()

        def size(self, path):
            if path.endswith("03.png") and threading.get_ident() != caller:
                return None  # what the decoder gives for a file it could not open
            return self.inner.size(path)

        def close(self):
            self.inner.close()

    def facts(path):
        if path.endswith("05.png") and threading.get_ident() != caller:
            raise OSError(errno.EMFILE, "Too many open files", path)
        return Path(path).name, threading.get_ident() == caller

    monkeypatch.setattr(threaded, "_new_decoder", Starved)
    with threaded.ThreadSizes(3, facts=facts) as sizes:
        records, _ = engine.walk(yaml_path, RecordingLabelSpace({}), "train", sizes=sizes)
    assert [(r.width, r.height) for r in records] == [(8 + k, 8) for k in range(12)]
    got = [sizes.facts_of(i) for i in range(12)]
    assert [name for name, _ in got] == [f"{k:02}.png" for k in range(12)]
    assert got[3] == ("03.png", True) and got[5] == ("05.png", True)


class TakingFacts:
    """The walk's size source wrapped as the checker wraps it: each image's facts
    asked for right after its size is taken."""

    def __init__(self, source):
        self.source, self.paths, self.facts = source, [], {}

    def start(self, paths):
        self.paths = paths
        self.source.start(paths)

    def take(self, i):
        size = self.source.take(i)
        try:
            self.facts[Path(self.paths[i]).name] = self.source.facts_of(i)
        except Exception as exc:
            self.facts[Path(self.paths[i]).name] = exc
        return size

    def stop(self):
        self.source.stop()


def test_engine_facts_asked_for_after_each_take_are_the_files_own(par, monkeypatch, tmp_path):
    """The workers read the engine's own facts in batches, after the sizes went
    to the walk: asked for right after a take, each waits for its file's read."""
    yaml_path = many_images(tmp_path, count=40, lines=1)
    images = sorted((Path(yaml_path).parent / "train" / "images").iterdir())
    (images[5]).write_bytes(b"not an image")  # the decoder reads nothing of it: no facts
    monkeypatch.setattr(par, "_SLOW_DECODE_SECONDS", 0.0)
    with par.size_source(3, facts=engine.image_facts) as source:
        feed = TakingFacts(source)
        engine.walk(yaml_path, RecordingLabelSpace({}), "train", sizes=feed, problems=[])
    assert feed.facts.pop(images[5].name) is None
    assert feed.facts == {p.name: engine.image_facts(str(p)) for p in images if p != images[5]}


@pytest.mark.parametrize("workers, slow", [(1, True), (3, True), (3, False)], ids=["calling", "workers", "cheap"])
def test_facts_run_once_per_decoded_image_on_the_thread_that_decoded_it(par, monkeypatch, tmp_path, workers, slow):
    yaml_path = many_images(tmp_path, count=12, lines=1)
    images = Path(yaml_path).parent / "train" / "images"
    (images / "005.png").write_bytes(b"not an image")
    monkeypatch.setattr(par, "_SLOW_DECODE_SECONDS", 0.0 if slow else 60.0)
    seen = []

    def facts(path):
        seen.append((Path(path).name, threading.current_thread().name))
        if path.endswith("007.png"):
            raise OSError("gone")
        return len(Path(path).read_bytes())

    with par.size_source(workers, facts=facts) as source:
        feed = TakingFacts(source)
        records, _ = engine.walk(yaml_path, RecordingLabelSpace({}), "train", sizes=feed, problems=(found := []))
    assert [p[1].rsplit("/", 1)[1] for p in found] == ["005.png"] and len(records) == 11
    names = [f"{k:03}.png" for k in range(12)]
    assert sorted(name for name, _ in seen) == [n for n in names if n != "005.png"]
    threads = {thread for _, thread in seen}
    on_workers = slow  # one worker too moves slow decodes off the calling thread
    assert bool(threads - {"MainThread"}) == on_workers
    assert ("MainThread" in threads) == (not on_workers or par._SLOW_DECODES_TO_START > 0)
    assert feed.facts.pop("005.png") is None  # the decoder read nothing: facts never ran
    gone = feed.facts.pop("007.png")
    assert isinstance(gone, OSError) and str(gone) == "gone"
    assert feed.facts == {n: len((images / n).read_bytes()) for n in names if n not in ("005.png", "007.png")}


def test_size_source_without_facts_is_the_parses_and_facts_need_threads(par):
    assert par.size_source(1) is not None and par.size_source(1).__enter__() is None
    assert isinstance(par.size_source(2), engine.DecodePool)
    with pytest.raises(ValueError, match="facts are computed on this process's threads"):
        par.size_source(executor=types.SimpleNamespace(submit=print), facts=len)
    with pytest.raises(TypeError, match="facts must be callable or None, not int"):
        par.size_source(2, facts=3)
