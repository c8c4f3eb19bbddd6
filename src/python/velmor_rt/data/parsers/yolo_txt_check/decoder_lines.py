"""The decoder's own lines during a check, each after the image it is about.

OpenCV's JPEG library writes its warnings ("Premature end of JPEG file") to the
C library's stderr, naming no file. OpenCV offers no switch for them: its log
level (cv2.utils.logging.setLogLevel, OPENCV_LOG_LEVEL at load) governs its
own log only, and cv2.redirectError its errors. So the engine takes over that
stream while `named_lines` lasts and hands each decode's lines over with its
image; they are shown on stderr, each once per image, as `<image>: <line>`.
Whatever else writes to the stream goes through as before."""

import sys
import threading
from contextlib import contextmanager

from tqdm import tqdm

from .host import engine
from .model import escaped

_shown = None  # the (image, line) pairs shown while the outermost named_lines lasts


@contextmanager
def named_lines():
    """The decoder's lines named with their images, within the block; its hook as it was after."""
    global _shown
    if _shown is not None:
        yield
        return
    # The bars' lock, which tqdm.write makes when it first needs it: a Ctrl-C
    # while it is made would leave it half made, inside a decode.
    tqdm.get_lock()
    _shown = set()
    previous = engine.decoder_lines(_show)
    try:
        yield
    finally:
        engine.decoder_lines(previous)
        _shown = None


# On a cluster's worker: the decoder's lines of the shards being checked, as
# (image, text), and how many shards are; the hook as it was before the first.
_told, _keeping, _before = [], 0, None
_keeping_lock = threading.Lock()


@contextmanager
def kept():
    """The decoder's lines of the block's walk, for another process to show (a
    cluster's driver, with shown). The block calls the yielded function with the
    image paths it walked and gets their (image, text) lines, in order: a worker
    may run several shards at once, each with decodes on threads of its own."""
    global _keeping, _before
    with _keeping_lock:
        if not _keeping:
            _before = engine.decoder_lines(_told_append)
        _keeping += 1
    try:
        yield _taken
    finally:
        with _keeping_lock:
            _keeping -= 1
            if not _keeping:
                engine.decoder_lines(_before)
                _told.clear()


def _told_append(path, text):
    _told.append((path, text))


def _taken(paths):
    """The kept lines of the images `paths`, taken out of those kept."""
    with _keeping_lock:
        mine = [pair for pair in _told if pair[0] in paths]
        _told[:] = [pair for pair in _told if pair[0] not in paths]
    return mine


def shown(told):
    """The lines kept() kept, shown as this process's decodes' own."""
    for path, text in told:
        _show(path, text)


def _show(path, text):
    for line in text.splitlines():
        if _shown is None or (path, line) not in _shown:
            if _shown is not None:
                _shown.add((path, line))
            try:
                # Above the progress bar, which stays where it was.
                tqdm.write(escaped(f"{path}: {line}"), file=sys.stderr)
            except Exception as exc:
                # tqdm's lock, left half taken by a Ctrl-C, fails as it is let
                # go: the Ctrl-C is what happened.
                if isinstance(exc.__context__, KeyboardInterrupt):
                    raise exc.__context__ from None
                raise
