"""How often one genuine decode takes the interpreter lock, by form of the call.

OpenCV's binding releases the lock around imread; its NumPy allocator takes it
back (PyGILState_Ensure) whenever it allocates or releases an array's memory
inside that call. This runs engine.Decoder().size over the photo profile's
images in a child process under gdb, counting between two markers, per decode:

  taken     every PyEval_RestoreThread: each time the thread takes the lock;
  inside    PyGILState_Ensure while the thread does not hold it: a take from
            inside OpenCV's call, by its allocator;
  released  every PyEval_SaveThread.

for the output form imread(path, None, flags) and the forced plain call
imread(path, flags), on a thread other than the main one. Needs gdb.

    python bench/decode_lock.py [--images 20]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import generate

# The decodes run on a thread of their own: the main thread never calls the output form.
CHILD = """
import ctypes, sys, threading
from velmor_rt.data.parsers._yolo_txt_core import engine
form, paths = sys.argv[1], sys.argv[2:]
assert engine.output_form(form == "output") is (form == "output")
marker = ctypes.CDLL(None).getpid

def decodes():
    with engine.Decoder() as d:
        d.size(paths[0])  # the cache and the decoder's own first-use work, before counting
        marker()
        for p in paths:
            d.size(p)
        marker()

thread = threading.Thread(target=decodes)
thread.start()
thread.join()
"""

GDB = """
set pagination off
set breakpoint pending on
set $on = 0
set $taken = 0
set $inside = 0
set $released = 0
break getpid
commands
silent
set $on = 1 - $on
if $on == 0
printf "COUNTS taken=%d inside=%d released=%d\\n", $taken, $inside, $released
end
continue
end
break PyEval_RestoreThread if $on == 1
commands
silent
set $taken = $taken + 1
continue
end
break PyEval_SaveThread if $on == 1
commands
silent
set $released = $released + 1
continue
end
break PyGILState_Ensure if $on == 1
commands
silent
if (int)PyGILState_Check() == 0
set $inside = $inside + 1
end
continue
end
run
"""


def counts(gdb, script, form, paths):
    argv = [gdb, "-q", "-batch", "-x", script, "--args", sys.executable, "-c", CHILD, form, *paths]
    out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
    found = re.search(r"COUNTS taken=(\d+) inside=(\d+) released=(\d+)", out)
    if not found:
        sys.exit(f"decode_lock: no counts from gdb:\n{out[-2000:]}")
    taken, inside, released = map(int, found.groups())
    # The markers' own calls: ctypes takes the lock back after the first and
    # releases it before the second.
    return (taken - 1) / len(paths), inside / len(paths), (released - 1) / len(paths)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--images", type=int, default=20)
    args = ap.parse_args(argv)
    gdb = shutil.which("gdb")
    if not gdb:
        sys.exit("decode_lock: needs gdb")
    with tempfile.TemporaryDirectory(prefix="yolo-bench-") as tmp:
        ds = generate.generate("photo", Path(tmp) / "photo", args.images)
        paths = [str(ds.root / "train" / "images" / im.file) for im in ds.images]
        script = os.path.join(tmp, "count.gdb")
        Path(script).write_text(GDB)
        print(f"{len(paths)} JPEGs of the photo profile; per decode:")
        print(f"{'form':34} {'taken':>6} {'inside':>7} {'released':>9}")
        for form, name in (("output", "imread(path, None, flags)"), ("plain", "imread(path, flags)")):
            taken, inside, released = counts(gdb, script, form, paths)
            print(f"{name:34} {taken:6.2f} {inside:7.2f} {released:9.2f}")


if __name__ == "__main__":
    main()
