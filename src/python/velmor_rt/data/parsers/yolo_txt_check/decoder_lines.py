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
            # Above the progress bar, which stays where it was.
            tqdm.write(escaped(f"{path}: {line}"), file=sys.stderr)
