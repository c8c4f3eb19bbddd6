"""The genuine decoder decodes into warm memory: a cache of the caller's, in
force around the decoder's own call only, bounded, and gone when the call ends.
The Decoder of the engine does the same for one thread."""

import os
import random
import re
import signal
import struct
import sys
import threading
import time
import tracemalloc
import types
import warnings
from pathlib import Path

import cv2
import numpy as np
import pytest
from conftest import CORPUS, make_dataset, write_image
from test_leaks import assert_no_leak

from velmor_rt.data.parsers._yolo_txt_core import engine

# The tracemalloc domain in which a cache traces the blocks it holds.
WARM_DOMAIN = 0x79747874
DEFAULT = "default_allocator"
NAMES = {"names": ["cat", "dog", "bird"], "train": "train/images"}


def handler(array=None):
    return np.lib.get_handler_name(array) if hasattr(np.lib, "get_handler_name") else _handler_name(array)


def _handler_name(array):
    from numpy._core.multiarray import get_handler_name

    return get_handler_name() if array is None else get_handler_name(array)


def cached_blocks():
    """Sizes of the blocks some cache holds right now (tracemalloc must be tracing)."""
    snapshot = tracemalloc.take_snapshot().filter_traces([tracemalloc.DomainFilter(True, WARM_DOMAIN)])
    return sorted(t.size for t in snapshot.traces)


@pytest.fixture
def traced():
    tracemalloc.start()
    yield
    tracemalloc.stop()


def huge_bmp():
    """A BMP header the decoder rejects by raising, not by returning None."""
    info = struct.pack("<IiiHHIIiiII", 40, 40000, 40000, 1, 24, 0, 0, 0, 0, 0, 0)
    return b"BM" + struct.pack("<IHHI", 0, 0, 0, 54) + info


class Proxy(types.ModuleType):
    """A thin stand-in for cv2 that forwards every attribute: not the genuine module."""

    def __getattr__(self, name):
        return getattr(cv2, name)


class Watching:
    """A label space that records, at each call, the handler in force and the cached blocks."""

    def __init__(self):
        self.seen = []

    def category_id(self, name, context=None):
        self.seen.append((handler(), cached_blocks() if tracemalloc.is_tracing() else None))
        return {"cat": 1, "dog": 2}.get(name)


def rows(records):
    return [
        (r.image_path, r.width, r.height, r.image_id, [(i.category_id, i.box.tobytes()) for i in r.instances])
        for r in records
    ]


# ---- the walk


def test_walk_keeps_at_most_the_two_largest_blocks_and_frees_them_at_the_end(m, dataset, traced, decoder_form):
    sizes = [(200, 150), (320, 240), (200, 150), (400, 300), (64, 64)]
    files = {f"train/images/{c}.png": s for c, s in zip("abcde", sizes, strict=True)}
    files.update({f"train/labels/{c}.txt": "0 .5 .5 .5 .5\n" for c in "abcde"})
    ls = Watching()
    m.parse_yolo(dataset(files, NAMES), ls, "")
    bigger = [w * h * 3 for w, h in sizes if w * h * 3 >= 64 * 1024]
    expected = [sorted(sorted(set(bigger[: k + 1]))[-2:]) for k in range(len(bigger))]
    expected += expected[-1:]  # the small image leaves the cache as it was
    assert [blocks for _, blocks in ls.seen] == expected
    assert {name for name, _ in ls.seen} == {DEFAULT}
    assert cached_blocks() == [] and handler() == DEFAULT


def test_every_array_the_host_sees_comes_from_the_default_handler(m, monkeypatch, dataset):
    files = {"train/images/a.jpg": (320, 240), "train/images/b.png": (300, 200)}
    files.update({"train/labels/a.txt": "0 .5 .5 .5 .5\n1 .1 .1 .2 .2\n", "train/labels/b.txt": "0 .2 .2 .1 .1\n"})
    seen = []

    def require_finite(vals, **kwargs):
        seen.append((handler(vals), handler()))

    def record(**kwargs):
        seen.append((handler(),))
        return types.SimpleNamespace(instances=[], **kwargs)

    monkeypatch.setattr(m, "require_finite", require_finite)
    monkeypatch.setattr(m, "ImageRecord", record)
    ls = Watching()
    records = m.parse_yolo(dataset(files, NAMES), ls, "")
    boxes = [i.box for r in records for i in r.instances]
    assert len(boxes) == 3 and {handler(b) for b in boxes} == {DEFAULT}
    assert len(seen) == 5 and {name for names in seen for name in names} == {DEFAULT}
    assert {name for name, _ in ls.seen} == {DEFAULT}


def wrapped_imread(calls, real=cv2.imread):
    def imread(*args):
        calls.append(handler())
        return real(*args)

    return imread


def wrapped_image_size(m, calls):
    original = m._image_size

    def image_size(path):
        calls.append(handler())
        return original(path)

    return image_size


@pytest.mark.parametrize("rebound", ["cv2", "imread", "_image_size"])
def test_a_rebound_decoder_is_called_plainly(m, monkeypatch, dataset, traced, rebound):
    files = {
        "train/images/a.png": (200, 150),
        "train/images/b.png": (220, 160),
        "train/labels/b.txt": "0 .5 .5 .5 .5\n",
    }
    yaml_path = dataset(files, NAMES)
    expected = rows(m.parse_yolo(yaml_path, Watching(), ""))
    calls = []
    if rebound == "cv2":
        proxy = Proxy("cv2")
        proxy.imread = wrapped_imread(calls)
        monkeypatch.setattr(m, "cv2", proxy)
    elif rebound == "imread":
        monkeypatch.setattr(cv2, "imread", wrapped_imread(calls))
    else:
        monkeypatch.setattr(m, "_image_size", wrapped_image_size(m, calls))
    ls = Watching()
    assert rows(m.parse_yolo(yaml_path, ls, "")) == expected
    assert calls == [DEFAULT, DEFAULT]
    assert ls.seen == [(DEFAULT, [])]  # nothing cached between images either


def random_dataset(root, seed):
    """Images of random sizes, formats and depths (some unreadable), with random label lines."""
    rng = random.Random(seed)
    files = {}
    for k in range(rng.randint(3, 8)):
        ext = rng.choice([".png", ".jpg", ".bmp", ".tiff", ".webp"])
        w, h = rng.randint(1, 400), rng.randint(1, 300)
        files[f"train/images/im{k}{ext}"] = (w, h)
        if rng.random() < 0.8:
            lines = []
            for _ in range(rng.randint(0, 6)):
                count = rng.choice([4, 4, 6, 8, 3])
                lines.append(
                    " ".join([str(rng.randrange(4))] + [f"{rng.uniform(-0.2, 1.2):.4f}" for _ in range(count)])
                )
            files[f"train/labels/im{k}.txt"] = "\n".join(lines)
    if rng.random() < 0.3:
        files["train/images/zz.png"] = rng.choice([b"", b"\x89PNG\r\n\x1a\n", huge_bmp()])
    names = {"names": ["cat", "dog", "bird", "fish"], "train": "train/images"}
    return make_dataset(root, files, names)


def outcome(m, yaml_path):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = rows(m.parse_yolo(yaml_path, Watching(), ""))
        except Exception as exc:
            result = (type(exc), str(exc))
    return result, [(w.category, str(w.message), w.lineno) for w in caught]


@pytest.mark.parametrize("seed", range(8))
def test_random_datasets_give_the_same_outcome_without_the_cache(m, monkeypatch, tmp_path, seed):
    yaml_path = random_dataset(tmp_path, seed)
    warm = outcome(m, yaml_path)
    monkeypatch.setattr(m, "cv2", Proxy("cv2"))
    assert outcome(m, yaml_path) == warm


def reduced(value):
    """A call's result or exception as plain comparable values."""
    if isinstance(value, (list, tuple)):
        return [type(value).__name__, *map(reduced, value)]
    if hasattr(value, "instances"):
        return (
            value.image_path,
            value.width,
            value.height,
            value.image_id,
            [(reduced(i.category_id), reduced(i.box)) for i in value.instances],
        )
    if isinstance(value, np.ndarray):
        return (value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, BaseException):
        return (type(value), str(value))
    return re.sub(" at 0x[0-9a-f]+", "", repr(value))


def test_the_fuzz_corpus_gives_the_same_outcomes_without_the_cache(m, fuzz_targets, monkeypatch):
    targets = fuzz_targets
    checked, seen = targets.checked, []

    def recording(fn, *args, **kwargs):
        result, raised = checked(fn, *args, **kwargs)
        seen.append((getattr(fn, "__name__", "?"), reduced(result), reduced(raised)))
        return result, raised

    monkeypatch.setattr(targets, "checked", recording)
    runs = {}
    for path in CORPUS:
        for plain in (False, True):
            seen.clear()
            if plain:
                m.cv2 = Proxy("cv2")  # one_input restores the namespace afterwards
            targets.one_input(path.read_bytes())
            runs[plain] = list(seen)
        assert runs[True] == runs[False], path.name
    assert m.cv2 is cv2


def unreadable(path, kind):
    if kind == "missing":
        path.symlink_to(path.parent / "nowhere.png")  # listed, then missing
    else:
        path.write_bytes({"empty": b"", "truncated": b"\x89PNG\r\n\x1a\n\x00\x00", "rejected": huge_bmp()}[kind])


@pytest.mark.parametrize("kind", ["missing", "empty", "truncated", "rejected"])
def test_a_failing_decode_leaves_no_block_and_the_handler_restored(m, dataset, traced, kind, decoder_form):
    files = {"train/images/a.png": (300, 200), "train/labels/a.txt": "0 .5 .5 .5 .5\n"}
    yaml_path = dataset(files, NAMES)
    bad = Path(yaml_path).parent / "train" / "images" / "b.bmp"
    unreadable(bad, kind)
    error = cv2.error if kind == "rejected" else ValueError
    with pytest.raises(error):
        m._image_size(str(bad))
    assert cached_blocks() == [] and handler() == DEFAULT
    ls = Watching()
    with pytest.raises(error):
        m.parse_yolo(yaml_path, ls, "")
    assert ls.seen == [(DEFAULT, [300 * 200 * 3])]  # a block was cached before b failed
    assert cached_blocks() == [] and handler() == DEFAULT


@pytest.mark.serial
def test_an_interrupt_leaves_no_block_and_the_handler_restored(m, tmp_path, traced):
    images = tmp_path / "train" / "images"
    write_image(images / "a000.png", 200, 150)
    for k in range(1, 400):
        os.link(images / "a000.png", images / f"a{k:03d}.png")
    (tmp_path / "train" / "labels").mkdir()
    yaml_path = make_dataset(tmp_path, {}, NAMES)
    start = time.perf_counter()
    m.parse_yolo(yaml_path, Watching(), "")
    whole = time.perf_counter() - start

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, whole / 3)
        with pytest.raises(KeyboardInterrupt):
            m.parse_yolo(yaml_path, Watching(), "")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert cached_blocks() == [] and handler() == DEFAULT


# ---- threads and the engine's Decoder


@pytest.fixture
def images(tmp_path):
    """Paths of decodable images of several sizes and formats, and of unreadable files."""
    paths = [
        write_image(tmp_path / f"i{k}{ext}", w, h)
        for k, (ext, w, h) in enumerate(
            [(".png", 300, 200), (".jpg", 640, 480), (".bmp", 17, 5), (".png", 640, 480), (".webp", 120, 90)]
        )
    ]
    for name, content in [("empty.png", b""), ("text.jpg", b"not an image")]:
        (tmp_path / name).write_bytes(content)
        paths.append(tmp_path / name)
    return [str(p) for p in paths]


def expected_sizes(m, paths):
    out = []
    for p in paths:
        try:
            out.append(m._image_size(p))
        except ValueError:
            out.append(None)
    return out


def test_decoder_sizes_and_lifetime(m, monkeypatch, images, tmp_path, traced):
    expected = expected_sizes(m, images)
    monkeypatch.setattr(m, "cv2", None)  # a Decoder calls the decoder captured at import
    d = engine.Decoder()
    assert [d.size(p) for p in images] == expected
    assert [type(v) for v in d.size(images[0])] == [int, int]
    assert cached_blocks() == sorted({640 * 480 * 3, 300 * 200 * 3})
    (tmp_path / "huge.bmp").write_bytes(huge_bmp())
    with pytest.raises(cv2.error):
        d.size(str(tmp_path / "huge.bmp"))
    with pytest.raises(cv2.error):
        d.size(7)
    d.close()
    assert cached_blocks() == [] and handler() == DEFAULT
    with pytest.raises(ValueError, match="closed"):
        d.size(images[0])
    d.close()
    with engine.Decoder() as d:
        assert d.size(images[1]) == (640, 480) and cached_blocks() == [640 * 480 * 3]
    assert cached_blocks() == []
    d = engine.Decoder()
    d.size(images[1])
    del d
    assert cached_blocks() == []
    with pytest.raises(TypeError):
        engine.Decoder(1)

    # Closed from inside its own size() call, the decoder keeps nothing of it.
    d, calls = engine.Decoder(), []

    class ClosesOnce:
        def __fspath__(self):
            if not calls:
                d.close()
            calls.append(1)
            return images[1]

    assert d.size(ClosesOnce()) == (640, 480)
    assert cached_blocks() == []


def test_threads_decode_at_once_each_with_its_own_decoder(m, dataset, images):
    n = max(2, min(8, os.cpu_count() or 2))
    expected = expected_sizes(m, images)
    files = {
        "train/images/a.jpg": (640, 480),
        "train/images/b.png": (300, 200),
        "train/labels/a.txt": "0 .5 .5 .5 .5\n",
    }
    yaml_path = dataset(files, NAMES)
    expected_rows = rows(m.parse_yolo(yaml_path, Watching(), ""))
    barrier = threading.Barrier(n)
    results = [None] * n

    def work(k):
        barrier.wait()
        if k % 2:
            with engine.Decoder() as d:
                results[k] = [[d.size(p) for p in images] for _ in range(5)]
        else:
            out = []
            for _ in range(5):
                ls = Watching()
                records = m.parse_yolo(yaml_path, ls, "")
                boxes = {handler(i.box) for r in records for i in r.instances}
                out.append((rows(records), boxes, {name for name, _ in ls.seen}))
            results[k] = out

    threads = [threading.Thread(target=work, args=(k,)) for k in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k, result in enumerate(results):
        if k % 2:
            assert result == [expected] * 5
        else:
            assert result == [(expected_rows, {DEFAULT}, {DEFAULT})] * 5
    assert handler() == DEFAULT


@pytest.mark.skipif(sys.getallocatedblocks() == 0, reason="leak checks need the interpreter's own allocator")
@pytest.mark.parametrize("case", ["parse_yolo", "_image_size", "Decoder", "rejected"])
def test_no_block_or_reference_outlives_a_call(m, dataset, case):
    files = {
        "train/images/a.png": (300, 200),
        "train/images/b.jpg": (320, 240),
        "train/labels/a.txt": "0 .5 .5 .5 .5\n",
    }
    yaml_path = dataset(files, NAMES)
    image = str(Path(yaml_path).parent / "train" / "images" / "b.jpg")
    raises = None
    if case == "parse_yolo":
        call = lambda: m.parse_yolo(yaml_path, Watching(), "")  # noqa: E731
    elif case == "_image_size":
        call = lambda: m._image_size(image)  # noqa: E731
    elif case == "Decoder":

        def call():
            with engine.Decoder() as d:
                d.size(image)
                d.size(image)

    else:
        (Path(yaml_path).parent / "train" / "images" / "c.bmp").write_bytes(huge_bmp())
        call, raises = (lambda: m.parse_yolo(yaml_path, Watching(), "")), cv2.error
    assert_no_leak(call, raises)
