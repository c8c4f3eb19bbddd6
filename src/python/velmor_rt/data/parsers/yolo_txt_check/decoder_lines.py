"""The decoder's own lines during a check, each after the image it is about.

OpenCV's JPEG library writes its warnings ("Premature end of JPEG file") to the
C library's stderr, naming no file. OpenCV offers no switch for them: its log
level (cv2.utils.logging.setLogLevel, OPENCV_LOG_LEVEL at load) governs its
own log only, and cv2.redirectError its errors. So the engine takes over that
stream while `named_lines` lasts and hands each decode's lines over with its
image; they are shown on stderr, each once per image, as `<image>: <line>`.
Whatever else writes to the stream goes through as before."""

import sys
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
