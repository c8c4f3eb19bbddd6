"""parse_yolo with every core: yolo_txt's own walk on the calling thread, image
decodes run ahead on worker threads.

The walk, its label reads, every host callback and the warnings stay on the
caller's thread in their usual order; only the decode that learns each image's
size moves to workers. The walk takes a decoded-ahead size only while
`_image_size`, `cv2`, `imread` and `IMREAD_COLOR` are yolo_txt's originals, so
the outcome is yolo_txt.parse_yolo's for the same arguments.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from contextlib import AbstractContextManager, nullcontext
from typing import Protocol, Self

# Imported at run time, not only for type checkers, so that typing.get_type_hints
# resolves parse_yolo's annotations as it does yolo_txt's (which imports both).
from ..labelspace import LabelSpace
from ..schema import ImageRecord
from ._yolo_txt_core import engine, positive_int
from ._yolo_txt_executor import SHARD_SIZE, Executor, ShardedSizes, check_shard_size

__all__ = ["parse_yolo", "size_source"]

# Decodes a worker may have done or started ahead of the walk: enough that no
# worker waits while the walk catches up, few enough that little is decoded past
# a failing image. A decode done ahead holds only its size: its image is freed
# on the worker.
_AHEAD_PER_WORKER = 4
# Handing a size over from a worker costs the walk some microseconds; images that
# take less CPU time than this to decode are decoded on the calling thread. The
# workers start once this many decodes in a row took longer, and hand the work
# back once this many of theirs in a row took less (then start again only after
# twice as many slow ones). CPU time, not wall time: other work on the machine
# slows a decode down without making it worth handing over.
_SLOW_DECODE_SECONDS = 200e-6
_SLOW_DECODES_TO_START = 3
_CHEAP_DECODES_TO_GIVE_BACK = 16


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
    the images on `workers` threads (None: one fewer than the cores this process may
    use, at least one; 1: on the calling thread, with no threads), or on `executor`'s
    workers (any object whose submit returns a future), in shards of `shard_size`
    paths."""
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
    phash: bool = False,
) -> AbstractContextManager[DecodePool | ShardedSizes | None]:
    """The source of image sizes that parse_yolo walks with (None: the walk's own
    decode of each image), as a context manager whose exit stops it, however the
    walk ended.

    `facts(path)`, when given, runs once per image right after its decode gave a
    size, on the thread that decoded it; `facts_of(i)` after `take(i)` returns its
    result (None for an image the decoder read nothing of), or raises what it
    raised. Such a source decodes every image it is asked for, with workers=1
    too. Facts are computed on this process's threads only. With `phash` and the
    engine's own image_facts, each image's facts also hold its perceptual hash,
    computed from the decoded pixels before they are let go (engine.ImageFacts).
    """
    if phash and facts is None:
        raise ValueError("phash travels with the image facts: give facts too")
    if executor is not None:
        if workers is not None:
            raise ValueError("workers and executor exclude each other: the executor's own workers decode")
        if facts is not None:
            raise ValueError("facts are computed on this process's threads: give workers, not an executor")
        return ShardedSizes(executor, shard_size)
    check_shard_size(shard_size)
    count = worker_count(workers)
    # One decoder beside the walk is worth it; one explicit worker is the serial walk.
    serial = count == 1 and (workers is not None or (os.process_cpu_count() or 1) == 1)
    return nullcontext() if serial and facts is None else ThreadSizes(count, facts=facts, phash=phash)


def worker_count(workers: object) -> int:
    """The decoding threads for `workers`. None: one fewer than the cores this
    process may use, since the walk on the calling thread needs one of its own,
    and at least one."""
    if workers is None:
        return max(1, (os.process_cpu_count() or 1) - 1)
    return positive_int("workers", workers, "an int or None")


# One worker's decoder, when not the genuine one decoding into warm memory of its
# own (a stand-in, for tests and measurements).
_new_decoder = engine.Decoder


class DecodePool(Protocol):
    """The engine's native pool of decoding threads, a walk's size source."""

    def start(self, paths: list[str], /) -> None: ...
    def take(self, i: int, /) -> tuple[int, int] | None: ...
    def stop(self) -> None: ...
    def facts_of(self, i: int, /) -> object: ...
    def stats(self) -> dict[str, float]: ...
    def __enter__(self) -> Self: ...
    def __exit__(self, *exc_info: object) -> bool: ...


def ThreadSizes(workers: int, *, facts: Callable[[str], object] | None = None, phash: bool = False) -> DecodePool:
    """Image sizes decoded ahead of the walk by native worker threads, each with its
    own decoder: the engine's DecodePool with this module's settings.

    The walk calls start(paths) once, then take(i) in walk order, and stop() when it
    wants no more sizes; the walk reads a pool's sizes natively. A worker decodes
    an image only while it lies less than `_AHEAD_PER_WORKER` per worker ahead of
    the one the walk waits for, so memory stays bounded and little is decoded past
    a failing image. `facts`, when given, is called as facts(path) right after each
    image's decode, on the thread that decoded it; facts_of(i) returns its result
    after take(i); with `phash`, the engine's own facts hold each image's hash.
    """
    pool: DecodePool = engine.DecodePool(
        workers,
        decoder=None if _new_decoder is engine.Decoder else _new_decoder,
        facts=facts,
        phash=phash,
        slow=_SLOW_DECODE_SECONDS,
        slow_to_start=_SLOW_DECODES_TO_START,
        cheap_to_give_back=_CHEAP_DECODES_TO_GIVE_BACK,
        ahead=_AHEAD_PER_WORKER,
    )
    return pool
