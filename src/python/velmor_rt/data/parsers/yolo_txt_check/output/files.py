"""Output files: where one may be written, and the one way every writer writes one.

An output path names the file its links lead to. A regular file there (or none
yet) is replaced whole by a rename, keeping its mode; a FIFO or a character
device is written in place, as a stream."""

import errno
import os
import stat
import tempfile
from pathlib import Path

# Short, so that a target name of the longest length allowed still has a temporary beside it.
TEMP_PREFIX, TEMP_SUFFIX = ".yolo-txt-", ".tmp"


def identity(path):
    """What tells the file at `path` from any other: its device and inode where it
    exists (so hard links and other spellings of it count), else the path it
    would be made at, its links followed."""
    try:
        st = os.stat(path)
    except OSError:
        return os.path.realpath(path)
    return st.st_dev, st.st_ino


def within(path, directory):
    """Whether the file `path` names lies in `directory`, at any depth."""
    wanted = identity(directory)
    here = os.path.dirname(os.path.realpath(path))
    while True:
        if identity(here) == wanted:
            return True
        up = os.path.dirname(here)
        if up == here:
            return False
        here = up


def _is_stream(st):
    return stat.S_ISFIFO(st.st_mode) or stat.S_ISCHR(st.st_mode)


def unwritable(path):
    """Why no output file can be written at `path`, or None: asked before the
    check, so that a long check does not end in a failure to save its result."""
    text = os.fspath(path)
    try:
        st = os.stat(text)
    except OSError as exc:
        if exc.errno not in (errno.ENOENT, errno.ENOTDIR):  # a loop of links, say
            return exc.strerror
        st = None
    if st is not None and stat.S_ISDIR(st.st_mode):
        return "it is a directory"
    if text.endswith(os.sep):
        return f"a file name cannot end in {os.sep!r}"
    if st is not None and _is_stream(st):
        return None if os.access(text, os.W_OK) else "the file is not writable"
    if st is not None and not stat.S_ISREG(st.st_mode):
        return "it is not a regular file, a FIFO or a character device"
    # The file is replaced by a new one made in its directory: a link's target's.
    parent = Path(os.path.realpath(text) if os.path.islink(text) else text).parent
    if not parent.is_dir():
        return f"no directory {str(parent)!r}"
    if st is not None and not os.access(text, os.W_OK):
        return "the file is not writable"
    if not os.access(parent, os.W_OK | os.X_OK):
        return f"the directory {str(parent)!r} is not writable"
    return None


def write_file(path, data):
    """`data` (bytes) written to the file `path` names: a stream in place, any
    other file whole or not at all."""
    try:
        st = os.stat(path)
    except FileNotFoundError:  # none yet, or a link to none: made
        st = None
    if st is not None and _is_stream(st):
        # Opened by the path given: a link of /proc's (/dev/stderr) names no path its text could.
        with open(os.open(path, os.O_WRONLY), "wb") as f:
            f.write(data)
    else:
        _replace(os.path.realpath(path), data, stat.S_IMODE(st.st_mode) if st is not None else _new_file_mode())


def _new_file_mode():
    # The umask is read only by setting it: set back at once.
    umask = os.umask(0o022)
    os.umask(umask)
    return 0o666 & ~umask


def _replace(target, data, mode):
    """`target` replaced by a file of `data` with `mode`, by a rename: its old
    contents stay until the new ones are whole on disk. The temporary beside it
    is made afresh, never through a link planted at its name (mkstemp)."""
    fd, tmp = tempfile.mkstemp(prefix=TEMP_PREFIX, suffix=TEMP_SUFFIX, dir=os.path.dirname(target))
    try:
        with open(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fchmod(f.fileno(), mode)
            os.fsync(f.fileno())
        os.replace(tmp, target)
    except BaseException:
        os.unlink(tmp)
        raise
