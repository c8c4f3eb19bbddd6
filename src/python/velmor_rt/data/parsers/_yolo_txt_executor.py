"""Image sizes decoded in shards on an executor, for the one walk on the caller.

An executor is any object whose ``submit(fn, *args)`` returns a future: a
process pool, the executor of a Dask client, a wrapper of either. Only paths
go out and sizes come back; the label space, the records and every host
callback stay on the caller.

``decode_shard`` is what runs on the executor's workers. It is a module-level
function so that any engine ships it by name: the workers need this package
installed, and the images at the same paths as the caller sees them.
"""

from __future__ import annotations

import pickle
import uuid
from collections.abc import Callable
from concurrent.futures import Future
from typing import Protocol

from ._yolo_txt_core import SizeSource, engine, positive_int

SourceError = engine.SourceError

SHARD_SIZE = 256
# Shards in flight: a few at the start, so that an early failure wastes little;
# doubled each time the walk has to wait for one. The walk itself tops out at a
# few dozen cores' worth of decoding, so more in flight would only queue.
_FIRST_AHEAD = 2
_MOST_AHEAD = 64

Size = tuple[int, int] | None


class Executor(Protocol):
    # fn is typed as callable, so that the standard executors' generic submit matches.
    def submit(self, fn: Callable[..., Entries], /, *args: object) -> Future[Entries]: ...


class DecodeOnCaller:
    """A shard's entry for a decode whose exception would not come back as it was
    raised: the caller decodes that image itself, and so raises it first-hand."""


Entry = Size | BaseException | DecodeOnCaller


class Entries(list[Entry]):
    """A shard's entries, in a list type of its own: an engine that serializes a
    plain list entry by entry (Dask does, at some 20 µs each) pickles this in one
    piece."""


def decode_shard(paths: list[str], call: object = None) -> Entries:
    """One entry per path: (width, height), None when the genuine decoder read
    nothing, or the exception its decode raised.

    `call` names the parse the shard belongs to and is not read: it keeps the
    same paths of two parses apart on an engine that reuses the result of an
    equal task (a Dask client does, by default), since the files may have
    changed in between."""
    with engine.Decoder() as decoder:
        return Entries(_decode(decoder, path) for path in paths)


def _decode(decoder: engine.Decoder, path: str) -> Entry:
    try:
        return decoder.size(path)
    except Exception as exc:
        return exc if _travels(exc) else DecodeOnCaller()


def _travels(exc: Exception) -> bool:
    """Does the exception survive pickling with its type and message?"""
    try:
        back = pickle.loads(pickle.dumps(exc))
    except Exception:
        return False
    return type(back) is type(exc) and str(back) == str(exc)


def check_shard_size(shard_size: object) -> int:
    return positive_int("shard_size", shard_size)


class ShardedSizes(SizeSource):
    """The walk's size source over an executor: start(paths), take(i), stop().

    The walk takes sizes in order, so shards are submitted in order, a few ahead
    of the one being taken, and each is dropped once taken.
    """

    def __init__(self, executor: Executor, shard_size: object) -> None:
        if not callable(getattr(executor, "submit", None)):
            raise TypeError(f"executor must have a submit method, not {type(executor).__name__}")
        self._shard_size = check_shard_size(shard_size)
        self._executor = executor
        self._call = uuid.uuid4().hex
        self._paths: list[str] = []
        self._pending: dict[int, Future[Entries]] = {}  # submitted and not yet taken
        self._submitted = 0
        self._ahead = _FIRST_AHEAD
        self._current: tuple[int, list[Entry]] = (-1, [])  # the shard being taken
        self._decoder: engine.Decoder | None = None  # the caller's own, for DecodeOnCaller
        self._refused: Exception | None = None  # what submit raised; no shard is submitted after it

    def start(self, paths: list[str]) -> None:
        self._paths = paths
        self._submit_ahead_of(0)

    def take(self, i: int) -> Size:
        k, n = divmod(i, self._shard_size)
        if self._current[0] != k:
            self._current = (k, self._entries(k))
        entry = self._current[1][n]
        if isinstance(entry, BaseException):
            raise entry
        if isinstance(entry, DecodeOnCaller):
            if self._decoder is None:
                self._decoder = engine.Decoder()
            return self._decoder.size(self._paths[i])
        return entry

    def stop(self) -> None:
        for future in self._pending.values():
            future.cancel()
        self._pending.clear()
        self._current = (-1, [])
        if self._decoder is not None:
            self._decoder.close()
            self._decoder = None

    def _entries(self, k: int) -> list[Entry]:
        # Left pending until it is in hand, so that stop() cancels it after an
        # interrupt while waiting for it.
        future = self._pending.get(k)
        if future is None:
            raise SourceError(f"{self._shard(k)[0]}: the executor took no shard from here on") from self._refused
        if not future.done():
            self._ahead = min(2 * self._ahead, _MOST_AHEAD)
        self._submit_ahead_of(k + 1)
        shard = self._shard(k)
        try:
            entries = future.result()
        except Exception as exc:
            raise SourceError(
                f"{shard[0]}: the shard of {len(shard)} images that starts here failed on the executor: "
                f"{type(exc).__name__}: {exc}"
            ) from exc
        if not isinstance(entries, list) or len(entries) != len(shard):
            raise SourceError(f"{shard[0]}: the executor returned {entries!r:.80} for a shard of {len(shard)} images")
        del self._pending[k]
        return entries

    def _submit_ahead_of(self, k: int) -> None:
        end = min(k + self._ahead, -(-len(self._paths) // self._shard_size))
        while self._submitted < end and self._refused is None:
            shard = self._shard(self._submitted)
            try:
                self._pending[self._submitted] = self._executor.submit(decode_shard, shard, self._call)
            except Exception as exc:  # raised when the walk reaches this shard, not before
                self._refused = exc
                return
            self._submitted += 1

    def _shard(self, k: int) -> list[str]:
        return self._paths[k * self._shard_size : (k + 1) * self._shard_size]
