"""yolo_txt's walk engine, for the parallel parse and the dataset checker.

The engine is a second module made by yolo_txt's own shared object, loaded from
that same file under its own name. So it walks with yolo_txt's code, against
yolo_txt's namespace and the state its import captured, never a copy of them.
"""

import operator
import sys
from importlib.machinery import ExtensionFileLoader
from importlib.util import module_from_spec, spec_from_loader
from types import TracebackType
from typing import Self, SupportsIndex

from . import yolo_txt


def _load_engine():
    name = f"{__package__}._yolo_txt_engine"
    if name in sys.modules:
        return sys.modules[name]
    loader = ExtensionFileLoader(name, yolo_txt.__file__)
    module = module_from_spec(spec_from_loader(name, loader))
    sys.modules[name] = module
    try:
        loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    return module


engine = _load_engine()


class SizeSource:
    """A walk's source of image sizes decoded ahead: start(paths), take(i), stop().
    As a context manager, its exit stops it however the walk ended."""

    def start(self, paths: list[str]) -> None:
        raise NotImplementedError

    def take(self, i: int) -> tuple[int, int] | None:
        raise NotImplementedError

    def stop(self) -> None:
        raise NotImplementedError

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.stop()


def positive_int(name: str, value: object, kinds: str = "an int") -> int:
    """`value` as an int of at least 1: a count of the callers' own (workers, a
    shard's images), checked before any work, bools refused."""
    if isinstance(value, bool) or not isinstance(value, SupportsIndex):
        raise TypeError(f"{name} must be {kinds}, not {type(value).__name__}")
    count = operator.index(value)
    if count < 1:
        raise ValueError(f"{name} must be at least 1, got {count}")
    return count
