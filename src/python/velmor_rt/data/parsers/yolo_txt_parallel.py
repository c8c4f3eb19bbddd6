"""parse_yolo with every core: yolo_txt's own walk on the calling thread, image
decodes run ahead on worker threads.

The walk, its label reads, every host callback and the warnings stay on the
caller's thread in their usual order; only the decode that learns each image's
size moves to workers. The walk takes a decoded-ahead size only while
`_image_size`, `cv2`, `imread` and `IMREAD_COLOR` are yolo_txt's originals, so
the outcome is yolo_txt.parse_yolo's for the same arguments.
"""

from __future__ import annotations

import itertools
import os
import queue
import threading
import time
from collections.abc import Callable
from contextlib import AbstractContextManager, nullcontext
from typing import Protocol

# Imported at run time, not only for type checkers, so that typing.get_type_hints
# resolves parse_yolo's annotations as it does yolo_txt's (which imports both).
from ..labelspace import LabelSpace
from ..schema import ImageRecord
from ._yolo_txt_core import SizeSource, engine, positive_int
from ._yolo_txt_executor import SHARD_SIZE, Executor, ShardedSizes, check_shard_size

__all__ = ["parse_yolo", "size_source"]

# Decodes a worker may have done or started ahead of the walk: enough that no
# worker waits while the walk catches up, few enough that little is decoded past
# a failing image.
_AHEAD_PER_WORKER = 2
# Handing a size over from a worker costs the walk some tens of microseconds of
# thread switching; images that decode faster than this are decoded on the calling
# thread, and the workers start once this many decodes in a row took longer.
_SLOW_DECODE_SECONDS = 200e-6
_SLOW_DECODES_TO_START = 3


def parse_yolo(
    yaml_path: str | os.PathLike[str],
    labelspace: LabelSpace,
    images_root: str,
    split: str = "train",
    *,
    workers: int | None = None,
    executor: Executor | None = None,
    shard_size: int = SHARD_SIZE,
) -> list[ImageRecord]:
    """Parse one split of a YOLO dataset exactly as yolo_txt.parse_yolo does, decoding
    the images on `workers` threads (None: the cores this process may use; 1: on the
    calling thread, with no threads), or on `executor`'s workers (any object whose
    submit returns a future), in shards of `shard_size` paths."""
    records: list[ImageRecord]
    with size_source(workers, executor, shard_size) as sizes:
        # Called from this body, so that the walk's warnings point at our caller.
        records, _ = engine.walk(yaml_path, labelspace, split, sizes=sizes, count=False)
    return records


def size_source(
    workers: object = None,
    executor: Executor | None = None,
    shard_size: object = SHARD_SIZE,
    *,
    facts: Callable[[str], object] | None = None,
) -> AbstractContextManager[ThreadSizes | ShardedSizes | None]:
    """The source of image sizes that parse_yolo walks with (None: the walk's own
    decode of each image), as a context manager whose exit stops it, however the
    walk ended.

    `facts(path)`, when given, runs once per image right after its decode gave a
    size, on the thread that decoded it; `facts_of(i)` after `take(i)` returns its
    result (None for an image the decoder read nothing of), or raises what it
    raised. Such a source decodes every image it is asked for, on the calling
    thread with workers=1. Facts are computed on this process's threads only.
    """
    if executor is not None:
        if workers is not None:
            raise ValueError("workers and executor exclude each other: the executor's own workers decode")
        if facts is not None:
            raise ValueError("facts are computed on this process's threads: give workers, not an executor")
        return ShardedSizes(executor, shard_size)
    check_shard_size(shard_size)
    count = worker_count(workers)
    if facts is not None and not callable(facts):
        raise TypeError(f"facts must be callable or None, not {type(facts).__name__}")
    return nullcontext() if count == 1 and facts is None else ThreadSizes(count, facts)


def worker_count(workers: object) -> int:
    if workers is None:
        return os.process_cpu_count() or 1
    return positive_int("workers", workers, "an int or None")


class _Decoder(Protocol):
    def size(self, path: str, /) -> tuple[int, int] | None: ...
    def close(self) -> None: ...


# What a source's `facts` gave for one image: (its result, None) or (None, what it raised).
_Facts = tuple[object, Exception | None]

# One worker's decoder: the genuine imread, decoding into warm memory of its own.
_new_decoder = engine.Decoder


class ThreadSizes(SizeSource):
    """Image sizes decoded ahead of the walk by worker threads, each with its own decoder.

    The walk calls start(paths) once, then take(i) in walk order, and stop() when it
    wants no more sizes. Until decodes prove slow, take decodes on the calling
    thread. Then a worker claims the next image only with a ticket, of which
    `_AHEAD_PER_WORKER * threads` circulate: each taken size hands one back. So no
    image is claimed that far ahead of the one the walk waits for, and little is
    decoded past a failing image. Tickets and results pass through the
    interpreter's own queues, which wait without holding its lock.
    """

    def __init__(self, workers: int, facts: Callable[[str], object] | None = None) -> None:
        self._workers = workers
        self._facts = facts
        self._facts_taken: dict[int, _Facts] = {}  # by image, from take(i) until facts_of(i)
        self._paths: list[str] = []
        self._tickets: queue.SimpleQueue[None] = queue.SimpleQueue()
        self._claims = itertools.count()
        self._done: queue.SimpleQueue[tuple[int, tuple[int, int] | None, BaseException | None, _Facts]] = (
            queue.SimpleQueue()
        )
        self._results: dict[int, tuple[tuple[int, int] | None, BaseException | None, _Facts]] = {}  # from _done
        self._decoders: list[_Decoder] = []  # every decoder made, closed by stop()
        self._here: _Decoder | None = None  # the calling thread's, until decodes prove slow
        self._slow = 0  # decodes in a row on the calling thread that took long
        self._threads: list[threading.Thread] = []
        self._stopped = False

    def start(self, paths: list[str]) -> None:
        self._paths = paths
        if _SLOW_DECODES_TO_START or not self._start_workers(0):
            self._here = self._new_decoder()

    def take(self, i: int) -> tuple[int, int] | None:
        if self._here is not None:
            t0 = time.perf_counter()
            size = self._here.size(self._paths[i])
            self._slow = self._slow + 1 if time.perf_counter() - t0 >= _SLOW_DECODE_SECONDS else 0
            if self._facts is not None:
                self._facts_taken[i] = self._facts_for(self._paths[i], size)
            # One worker would only move the decode off this thread, not add one.
            if self._slow == _SLOW_DECODES_TO_START and self._workers > 1:
                self._here.close()  # its warm memory, which no worker shares
                self._here = None if self._start_workers(i + 1) else self._new_decoder()
            return size
        while i not in self._results:
            j, size, exc, facts = self._done.get()
            self._results[j] = size, exc, facts
        size, exc, facts = self._results.pop(i)
        self._tickets.put(None)
        if exc is not None:
            raise exc
        if self._facts is not None:
            self._facts_taken[i] = facts
        return size

    def facts_of(self, i: int) -> object:
        """What `facts` gave for image `i`, once it is taken; raises what it raised."""
        value, exc = self._facts_taken.pop(i)
        if exc is not None:
            raise exc
        return value

    def _facts_for(self, path: str, size: tuple[int, int] | None) -> _Facts:
        if self._facts is None or size is None:
            return None, None
        try:
            return self._facts(path), None
        except Exception as exc:  # raised by facts_of, where the caller asks for them
            return None, exc

    def stop(self) -> None:
        """End the workers and wait for each, since a decode in flight cannot be cut
        short. Interrupted while waiting, it is called again on the way out."""
        self._stopped = True
        for _ in self._threads:
            self._tickets.put(None)
        while self._threads:
            try:
                self._threads[-1].join()
            except RuntimeError:  # its start() was cut short before it ran; it ends on its ticket
                pass
            self._threads.pop()
        while self._decoders:
            self._decoders.pop().close()

    def _new_decoder(self) -> _Decoder:
        decoder: _Decoder = _new_decoder()
        self._decoders.append(decoder)
        return decoder

    def _start_workers(self, first: int) -> bool:
        """Whether workers now decode from image `first` on. As many as can be
        started are; with none (the process may start no more threads), the
        calling thread goes on decoding."""
        self._claims = itertools.count(first)
        for _ in range(min(self._workers, len(self._paths) - first)):
            thread = threading.Thread(target=self._work, args=(self._new_decoder(),), name="yolo_txt decoder")
            # Known to stop() before it starts: an interrupt inside start() can
            # leave it running.
            self._threads.append(thread)
            try:
                thread.start()
            except RuntimeError:
                self._threads.pop()
                break
            for _ in range(_AHEAD_PER_WORKER):
                self._tickets.put(None)
        return bool(self._threads)

    def _work(self, decoder: _Decoder) -> None:
        """Decode a claimed image per ticket until none is left or the walk stops."""
        count = len(self._paths)
        while True:
            self._tickets.get()
            i = next(self._claims)
            if self._stopped or i >= count:
                return
            path = self._paths[i]
            try:
                size = decoder.size(path)
            except BaseException as exc:  # handed to the walk, which raises it at this image
                self._done.put((i, None, exc, (None, None)))
                continue
            self._done.put((i, size, None, self._facts_for(path, size)))
