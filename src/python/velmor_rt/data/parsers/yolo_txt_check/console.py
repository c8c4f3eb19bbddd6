"""The console script `yolo-txt` (and `python -m ...yolo_txt_cli`): the process
around `cli.main`, with Ctrl-C handled from before the checker's first import to
the exit. This module imports nothing the checker needs, so a Ctrl-C while
numpy, OpenCV, PyYAML, tqdm, matplotlib or jinja2 load ends the run as one
during the walk does: `yolo-txt: interrupted` on stderr, status 130."""

import _thread
import os
import signal
import sys
import threading
from importlib.machinery import ExtensionFileLoader

INTERRUPTED = 130  # the shell's status for a command ended by Ctrl-C
# How soon a Ctrl-C that could not be raised where it came is tried again.
RETRY_SECONDS = 0.02
_retry = None  # the timer that will, while one is pending
_raised = False  # whether a Ctrl-C was raised as KeyboardInterrupt


def main(argv=None):
    """Run `yolo-txt` on `argv` (by default the command line's) and exit the process with its status."""
    # Python's own handler, unless SIGINT was ignored when the process started
    # (a shell's `&` job, which is to go on ignoring it).
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, _interrupt)
        sys.unraisablehook = _dropped
    try:
        try:
            from .cli import main as run

            status = run(argv)
        except SystemExit as exit:  # the help, or a usage error
            status = exit.code
        # The run is over: a Ctrl-C now comes too late to stop anything, and
        # would otherwise kill the interpreter at its exit.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    except KeyboardInterrupt:
        _interrupted()
    except Exception:
        # A library that catches the interrupt in its own code raises an error
        # of its own in its place (matplotlib's compiled transforms: TypeError).
        if _raised:
            _interrupted()
        raise
    sys.exit(status)


def _interrupted():
    """What the report had printed, one line on stderr, and status 130, at once.
    Python's own exit is no way out here: once a KeyboardInterrupt has passed
    through code compiled from a string (the methods a namedtuple or a dataclass
    makes at import), the interpreter counts it unhandled, and `python -m` then
    kills itself with SIGINT at its exit, whatever the status."""
    for stream, text in ((sys.stdout, ""), (sys.stderr, "yolo-txt: interrupted\n")):
        try:
            stream.write(text)
            stream.flush()
        except BrokenPipeError:  # the reader went with the rest of the pipeline (`yolo-txt check ... | head`)
            pass
    os._exit(INTERRUPTED)


def _interrupt(signum, frame):
    if _initialising_extension(frame):
        # An extension module stopped in its initialisation may be left half
        # made (one turns the interrupt into an ImportError, and the exit then
        # crashes on what it left): it is let finish first.
        _try_later()
        return
    # Only the first Ctrl-C counts. One held down would interrupt the run's
    # unwinding (the decode pool stopping its threads, a bar closing).
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    global _raised
    _raised = True
    raise KeyboardInterrupt


def _dropped(unraisable):
    """sys.unraisablehook: an interrupt raised within a callback whose exceptions
    are dropped (a weakref's, a __del__) would be lost, and the run go on."""
    if not issubclass(unraisable.exc_type, KeyboardInterrupt):
        sys.__unraisablehook__(unraisable)
        return
    signal.signal(signal.SIGINT, _interrupt)
    _try_later()


def _try_later():
    global _retry
    if _retry is None:
        _retry = threading.Timer(RETRY_SECONDS, _try_again)
        _retry.daemon = True
        _retry.start()


def _try_again():
    global _retry
    _retry = None
    _thread.interrupt_main()  # as if the signal came again


def _initialising_extension(frame):
    """Whether the main thread, at `frame`, is within an extension module's initialisation."""
    while frame is not None:
        if frame.f_code.co_name in ("create_module", "exec_module") and isinstance(
            frame.f_locals.get("self"), ExtensionFileLoader
        ):
            return True
        frame = frame.f_back
    return False
