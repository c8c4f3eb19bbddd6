"""The parallel parse with its decoding sent in shards to an executor: a process
pool and a local Dask cluster give exactly what yolo_txt.parse_yolo gives, a
worker that dies mid-shard is survived (Dask) or reported (process pool), and
shards not yet needed are cancelled when the walk stops."""

import multiprocessing
import os
import pickle
import random
import signal
import struct
import time
import warnings
import zlib
from concurrent.futures import Future, ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool

import numpy as np
import pytest
from conftest import CORPUS, SANITIZED, make_dataset

from velmor_rt.data.labelspace import LabelSpace
from velmor_rt.data.parsers import _yolo_txt_executor, yolo_txt, yolo_txt_parallel
from velmor_rt.data.parsers._yolo_txt_core import engine

# Forking beside Dask's event-loop thread can deadlock.
START = multiprocessing.get_context("forkserver")
CATEGORIES = {"cat": 1, "dog": 2}


def huge_png():
    """A PNG whose header claims more pixels than the decoder accepts: it raises."""

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", 100_000, 100_000, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"\0")) + chunk(b"IEND", b"")


# ---------------------------------------------------------------- outcomes


def outcome(parse, *args, **kwargs):
    """Records as plain values, or the exception's type and message; and the
    warnings, with the line they were attributed to."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            records = parse(*args, **kwargs)
        except Exception as exc:
            result = ("raised", type(exc), str(exc))
        else:
            result = [
                (
                    r.image_path,
                    r.width,
                    r.height,
                    r.image_id,
                    [(i.category_id, i.box.dtype, i.box.tobytes()) for i in r.instances],
                )
                for r in records
            ]
    # NumPy's own warnings point at the innermost Python frame, each module's own
    # parse_yolo; the parse's warnings point at the caller.
    return result, [
        (w.category, str(w.message)) + ((w.filename, w.lineno) if w.category is UserWarning else ()) for w in caught
    ]


def same_as_serial(executor, yaml_path, split="train", shard_size=None, labelspace=lambda: LabelSpace(CATEGORIES)):
    kwargs = {} if shard_size is None else {"shard_size": shard_size}
    expected = outcome(yolo_txt.parse_yolo, yaml_path, labelspace(), "", split)
    got = outcome(yolo_txt_parallel.parse_yolo, yaml_path, labelspace(), "", split, executor=executor, **kwargs)
    assert got == expected
    return got


# ---------------------------------------------------------------- executors


@pytest.fixture(scope="module")
def pool():
    with ProcessPoolExecutor(2, mp_context=START) as ex:
        # Both workers started now: a pool starts them on demand, and a fuzz
        # scenario that met the first submit would refuse the pipes they need.
        for started in [ex.submit(time.sleep, 0.2) for _ in range(2)]:
            started.result()
        yield ex


@pytest.fixture(scope="module")
def dask_client():
    if SANITIZED:
        pytest.skip("Dask workers would inherit the sanitizer runtime")
    distributed = pytest.importorskip("distributed")
    with warnings.catch_warnings():
        # The scheduler's HTTP server takes another port when parallel test
        # workers run clusters at once; that is no fault of the parse.
        warnings.filterwarnings("ignore", r"Port \d+ is already in use", UserWarning)
        cluster = distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            silence_logs=40,
        )
    with cluster, distributed.Client(cluster) as client:
        yield client


@pytest.fixture(params=["pool", "dask"])
def executor(request):
    if request.param == "pool":
        return request.getfixturevalue("pool")
    return request.getfixturevalue("dask_client").get_executor()


# ---------------------------------------------------------------- differential


def random_dataset(root, seed):
    """A few images of random sizes and formats, some unreadable, with label
    files of boxes, polygons, degenerate and unmapped lines, and now and then a
    line the parse rejects."""
    rng = random.Random(seed)
    files = {}
    for n in range(rng.randint(1, 9)):
        stem = f"im{n}"
        kind = rng.random()
        if kind < 0.08:
            files[f"train/images/{stem}.png"] = b""
        elif kind < 0.12:
            files[f"train/images/{stem}.png"] = huge_png()
        elif kind < 0.15:
            files[f"train/images/{stem}.jpg"] = b"\xff\xd8\xff\xe0 not a jpeg"
        else:
            files[f"train/images/{stem}.{rng.choice(['png', 'jpg', 'bmp'])}"] = (rng.randint(1, 40), rng.randint(1, 40))
        if rng.random() < 0.8:
            files[f"train/labels/{stem}.txt"] = "".join(random_line(rng) for _ in range(rng.randint(0, 6)))
    data_yaml = {"names": ["cat", "dog", "bird"], "train": "train/images"}
    return make_dataset(root, files, data_yaml)


def random_line(rng):
    cls = rng.randint(0, 2)
    r = rng.random()
    if r < 0.03:
        return f"{cls} 0.5 0.5\n"
    if r < 0.05:
        return "7 0.5 0.5 0.1 0.1\n"
    if r < 0.25:
        pts = " ".join(f"{rng.uniform(-0.1, 1.1):.4f}" for _ in range(2 * rng.randint(3, 6)))
        return f"{cls} {pts}\n"
    if r < 0.35:
        return f"{cls} {rng.uniform(0, 1):.3f} 0.5 0 0.2\n"
    return f"{cls} " + " ".join(f"{rng.uniform(0, 1):.5f}" for _ in range(4)) + "\n"


@pytest.mark.parametrize("shard_size", [1, 3, None])
@pytest.mark.parametrize("seed", range(10))
def test_random_datasets_parse_as_serial(executor, tmp_path, seed, shard_size):
    same_as_serial(executor, random_dataset(tmp_path, seed), shard_size=shard_size)


def test_a_decoder_exception_comes_back_as_raised(executor, tmp_path):
    files = {f"train/images/a{n}.png": (4, 4) for n in range(5)}
    files |= {"train/images/a3.png": huge_png(), "train/labels/a0.txt": "0 0.5 0.5 0.5 0.5\n"}
    yaml_path = make_dataset(tmp_path, files, {"train": "train/images", "names": ["cat"]})
    result, _ = same_as_serial(executor, yaml_path, shard_size=2)
    assert result[:2] == ("raised", yolo_txt.cv2.error)


def scenario(data):
    """The index into the fuzz targets' scenarios that the input's first byte picks."""
    return data[0] % 5 if data else 0


# The corpus inputs that lay out a dataset (label text, data.yaml text, image
# bytes) and parse it through the genuine namespace.
DATASET_INPUTS = [p for p in CORPUS if scenario(p.read_bytes()) < 3]


@pytest.mark.parametrize("path", DATASET_INPUTS, ids=[p.name for p in DATASET_INPUTS])
def test_fuzz_corpus_parses_as_serial(executor, fuzz_targets, monkeypatch, path):
    targets = fuzz_targets

    def parse(action, yaml_path, labelspace=None, split="train"):
        same_as_serial(executor, yaml_path, split, shard_size=1, labelspace=lambda: LabelSpace(targets.CATEGORIES))

    monkeypatch.setattr(targets, "parse", parse)
    targets.one_input(path.read_bytes())


# ---------------------------------------------------------------- faults


def die_once(marker, fn, *args):
    """Kill this worker process, the first time any worker runs this."""
    try:
        os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    except FileExistsError:
        return fn(*args)
    os.kill(os.getpid(), signal.SIGKILL)


class KillsSecondTask:
    """An executor whose second task kills its own worker process, once."""

    def __init__(self, inner, marker):
        self.inner, self.marker, self.tasks = inner, str(marker), 0

    def submit(self, fn, *args):
        self.tasks += 1
        if self.tasks == 2:
            return self.inner.submit(die_once, self.marker, fn, *args)
        return self.inner.submit(fn, *args)


def six_images(root):
    files = {f"train/images/a{n}.png": (3 + n, 5) for n in range(6)}
    files |= {f"train/labels/a{n}.txt": "0 0.5 0.5 0.5 0.5\n" for n in range(6)}
    return make_dataset(root, files, {"train": "train/images", "names": ["cat"]})


def test_dask_retries_a_shard_whose_worker_died(dask_client, tmp_path):
    marker = tmp_path / "killed"
    executor = KillsSecondTask(dask_client.get_executor(), marker)
    result, _ = same_as_serial(executor, six_images(tmp_path / "ds"), shard_size=2)
    assert marker.exists() and len(result) == 6


def test_a_dead_pool_worker_fails_the_call(tmp_path):
    marker = tmp_path / "killed"
    with ProcessPoolExecutor(2, mp_context=START) as pool:
        executor = KillsSecondTask(pool, marker)
        with pytest.raises(RuntimeError, match="shard of 2 images that starts here failed on the executor") as info:
            yolo_txt_parallel.parse_yolo(
                six_images(tmp_path / "ds"), LabelSpace(CATEGORIES), "", executor=executor, shard_size=2
            )
    assert marker.exists()
    assert isinstance(info.value.__cause__, BrokenProcessPool)


class HeldFuture(Future):
    def result(self, timeout=None):
        if not self.done():
            raise self.on_wait()
        return super().result(timeout)

    @staticmethod
    def on_wait():
        return AssertionError("the walk waited for a shard it should not need")


class Interrupted(HeldFuture):
    """Ctrl-C while the walk waits for this shard."""

    on_wait = KeyboardInterrupt


class Holding:
    """Runs its first `run` shards at once in this process, their results coming
    back pickled as from a worker, and holds every later one."""

    def __init__(self, run, future=HeldFuture):
        self.run, self.future, self.futures = run, future, []

    def submit(self, fn, *args):
        future = self.future()
        if len(self.futures) < self.run:
            future.set_result(pickle.loads(pickle.dumps(fn(*args))))
        self.futures.append(future)
        return future


class Interrupts(LabelSpace):
    def category_id(self, name, context=""):
        raise KeyboardInterrupt


class RebindsImageSize(LabelSpace):
    """Rebinds the decoder the walk looks up, at the first label line."""

    def __init__(self, mapping, monkeypatch):
        super().__init__(mapping)
        self.monkeypatch = monkeypatch

    def category_id(self, name, context=""):
        self.monkeypatch.setattr(yolo_txt, "_image_size", lambda path: (7, 5))
        return super().category_id(name, context)


@pytest.mark.parametrize("case", ["unreadable", "bad line", "interrupt", "rebound"])
def test_shards_past_the_walk_are_cancelled(tmp_path, monkeypatch, case):
    # 40 images in shards of 2; the first label is on image 0, image 1 is the one that fails.
    files = {f"train/images/a{n:02}.png": (4, 4) for n in range(40)}
    files["train/labels/a00.txt"] = "0 0.5 0.5 0.5 0.5\n"
    if case == "unreadable":
        files["train/images/a01.png"] = b""
    if case == "bad line":
        files["train/labels/a01.txt"] = "0 0.5\n"
    yaml_path = make_dataset(tmp_path, files, {"train": "train/images", "names": ["cat"]})
    labelspace = {
        "interrupt": lambda: Interrupts(CATEGORIES),
        "rebound": lambda: RebindsImageSize(CATEGORIES, monkeypatch),
    }.get(case, lambda: LabelSpace(CATEGORIES))
    executor = Holding(run=1)
    if case == "interrupt":
        with pytest.raises(KeyboardInterrupt):
            yolo_txt_parallel.parse_yolo(yaml_path, labelspace(), "", executor=executor, shard_size=2)
    else:
        expected = outcome(yolo_txt.parse_yolo, yaml_path, labelspace(), "")
        monkeypatch.undo()
        assert (
            outcome(yolo_txt_parallel.parse_yolo, yaml_path, labelspace(), "", executor=executor, shard_size=2)
            == expected
        )
    assert 1 < len(executor.futures) < 8
    assert all(f.cancelled() for f in executor.futures[1:])


def test_an_interrupt_while_waiting_cancels_every_shard(tmp_path):
    executor = Holding(run=0, future=Interrupted)
    with pytest.raises(KeyboardInterrupt):
        yolo_txt_parallel.parse_yolo(six_images(tmp_path), LabelSpace(CATEGORIES), "", executor=executor, shard_size=1)
    assert executor.futures and all(f.cancelled() for f in executor.futures)


# ---------------------------------------------------------------- arguments


class Counting:
    def __init__(self):
        self.submitted = 0

    def submit(self, fn, *args):
        self.submitted += 1
        raise AssertionError("no work expected")


class EmptyShards:
    """Runs each shard here and answers None for every image, as a worker whose
    decoder could open no file would."""

    def __init__(self):
        self.shards = []

    def submit(self, fn, paths, *args):
        self.shards.append(len(paths))
        future = Future()
        future.set_result(_yolo_txt_executor.Entries([None] * len(paths)))
        return future


def test_a_shards_empty_results_are_decoded_by_the_walk(tmp_path):
    """None from a shard proves nothing about the image: the outcome is the serial
    one, unreadable images included; any integer operator.index takes is a size."""
    yaml_path = six_images(tmp_path)
    executor = EmptyShards()
    same_as_serial(executor, yaml_path, shard_size=np.int64(4))
    assert executor.shards == [4, 2]
    (tmp_path / "train/images/a3.png").write_bytes(b"")
    same_as_serial(EmptyShards(), yaml_path, shard_size=2)


class ForwardingCv2:
    """cv2 as a caller's own object: the walk calls it, never the genuine decoder."""

    def __getattr__(self, name):
        return getattr(yolo_txt.cv2, name)


@pytest.mark.parametrize("name, value", [("_image_size", lambda path: (7, 5)), ("cv2", ForwardingCv2())])
def test_a_decoder_rebound_before_the_call_sends_no_work(tmp_path, monkeypatch, name, value):
    """Sizes decoded ahead would not be taken, so none are asked for."""
    monkeypatch.setattr(yolo_txt, name, value)
    executor = Counting()
    same_as_serial(executor, six_images(tmp_path), shard_size=2)
    assert executor.submitted == 0


BAD_SHARD_SIZES = [
    (0, ValueError, "shard_size must be at least 1, got 0"),
    (-3, ValueError, "shard_size must be at least 1, got -3"),
    (2.0, TypeError, "shard_size must be an int, not float"),
    ("8", TypeError, "shard_size must be an int, not str"),
    (True, TypeError, "shard_size must be an int, not bool"),
    (np.True_, TypeError, "shard_size must be an int, not bool"),
    (np.int64(0), ValueError, "shard_size must be at least 1, got 0"),
    (None, TypeError, "shard_size must be an int, not NoneType"),
]


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"workers": 2}, ValueError, "workers and executor exclude each other"),
        ({"workers": 1}, ValueError, "workers and executor exclude each other"),
        *(({"shard_size": size}, exc, message) for size, exc, message in BAD_SHARD_SIZES),
        # Checked without an executor too, where it has no effect.
        *(({"shard_size": size, "executor": None}, exc, message) for size, exc, message in BAD_SHARD_SIZES),
    ],
)
def test_bad_arguments_fail_before_any_work(kwargs, exc, message):
    executor = Counting()
    # The data.yaml does not exist: reading it first would raise FileNotFoundError.
    with pytest.raises(exc, match=f"^{message}"):
        yolo_txt_parallel.parse_yolo(
            "/nonexistent/data.yaml", LabelSpace(CATEGORIES), "", **{"executor": executor} | kwargs
        )
    assert executor.submitted == 0


def test_an_executor_without_submit_is_a_type_error():
    with pytest.raises(TypeError, match="submit"):
        yolo_txt_parallel.parse_yolo("/nonexistent/data.yaml", LabelSpace(CATEGORIES), "", executor=object())


# ---------------------------------------------------------------- the shard function


class Unpicklable(Exception):
    def __init__(self, path, code):
        super().__init__(f"{path}: code {code}")


def test_an_exception_that_would_not_travel_is_raised_on_the_caller(tmp_path, monkeypatch):
    """The shard sends back a marker; the caller decodes that image itself."""

    class Decoder:
        def __init__(self):
            self.calls = []

        def size(self, path):
            raise Unpicklable(path, 3)

        def close(self):
            pass

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.close()

    yaml_path = six_images(tmp_path)
    monkeypatch.setattr(_yolo_txt_executor, "engine", type("engine", (), {"Decoder": Decoder}))
    with pytest.raises(Unpicklable, match=r"a0\.png: code 3"):
        yolo_txt_parallel.parse_yolo(yaml_path, LabelSpace(CATEGORIES), "", executor=Holding(run=3), shard_size=2)


def test_a_parse_right_after_a_failed_one_on_the_same_files(executor, tmp_path):
    # A Dask client hands back what it holds for an equal task: here the shards
    # the failed parse just cancelled, or sizes from before the files changed.
    yaml_path = six_images(tmp_path)
    for width in (9, 4, 9, 4):
        make_dataset(tmp_path, {"train/labels/a0.txt": "0 0.5\n", "train/images/a1.png": (width, 5)})
        same_as_serial(executor, yaml_path, shard_size=1)
        make_dataset(tmp_path, {"train/labels/a0.txt": "0 0.5 0.5 0.5 0.5\n"})
        result, _ = same_as_serial(executor, yaml_path, shard_size=1)
        assert result[1][1] == width


class RefusesAfter(Holding):
    """Takes `run` shards, then refuses every later one, as a pool shut down would."""

    def submit(self, fn, *args):
        if len(self.futures) >= self.run:
            raise RuntimeError("cannot schedule new futures after shutdown")
        return super().submit(fn, *args)


def test_a_refused_shard_fails_the_walk_there_and_records_no_problem(tmp_path):
    files = {f"train/images/a{n:02}.png": (4, 4) for n in range(12)} | {"train/labels/a00.txt": ""}
    yaml_path = make_dataset(tmp_path, files, {"train": "train/images"})
    sizes = _yolo_txt_executor.ShardedSizes(RefusesAfter(3), 2)
    with pytest.raises(_yolo_txt_executor.SourceError, match=r"a06\.png: the executor took no shard from here on"):
        engine.walk(yaml_path, LabelSpace(CATEGORIES), "train", sizes=sizes, problems=(found := []))
    assert found == []
