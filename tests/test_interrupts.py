"""Ctrl-C as a terminal sends it to `yolo-txt check`: whenever it comes, once or
held down, the run ends with status 130, one line on stderr and no traceback."""

import os
import signal
import subprocess
import sys
import sysconfig
import threading
import time
from pathlib import Path

import pytest
from test_cli import DECODER_NOTE, SAMPLE, SCRIPT

INTERRUPTED = "yolo-txt: interrupted\n"
COMMANDS = pytest.mark.parametrize(
    "command",
    [(str(SCRIPT),), (sys.executable, "-m", "velmor_rt.data.parsers.yolo_txt_cli")],
    ids=["console_script", "python_m"],
)
# Where the environment's packages live: once a child maps a compiled module
# from there, its interpreter has started and the checker's imports are under way.
PACKAGES = sysconfig.get_paths()["purelib"]


def start(argv, env=None, sigint=signal.SIG_DFL):
    """A run of argv with SIGINT's default action, or `sigint`: a job started with
    `&` by a shell that is not interactive has SIGINT ignored, which the child
    would inherit."""
    return subprocess.Popen(
        list(map(str, argv)),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
        preexec_fn=lambda: signal.signal(signal.SIGINT, sigint),
    )


def importing(proc):
    return PACKAGES in Path(f"/proc/{proc.pid}/maps").read_text()


def wait_for_imports(proc):
    while not importing(proc):
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.001)


def interrupted_after(argv, delays, at_once=4):
    """Runs of argv, a few at a time, each sent SIGINT `delay` seconds after its
    imports got under way (never, for None): (status, stdout, stderr) of each."""
    ended = []
    for first in range(0, len(delays), at_once):
        runs = [(start(argv), delay) for delay in delays[first : first + at_once]]
        due, waiting = {}, list(runs)
        while waiting:
            now = time.monotonic()
            for proc, delay in list(waiting):
                if proc not in due and importing(proc):
                    due[proc] = now + (float("inf") if delay is None else delay)
                if proc.poll() is not None:  # ended before its signal
                    waiting.remove((proc, delay))
                elif now >= due.get(proc, float("inf")):
                    proc.send_signal(signal.SIGINT)
                    waiting.remove((proc, delay))
            time.sleep(0.001)
        for proc, _ in runs:
            out, err = proc.communicate(timeout=120)
            ended.append((proc.returncode, out.decode(), err.decode()))
    return ended


def hold_ctrl_c(proc):
    """SIGINT every 20 ms, as a key held down sends it, until stop() is called;
    the pid is held as a descriptor, so no other process gets one once it ends."""
    pidfd, stopped = os.pidfd_open(proc.pid), threading.Event()

    def send():
        while True:
            try:
                signal.pidfd_send_signal(pidfd, signal.SIGINT)
            except ProcessLookupError:
                return
            if stopped.wait(0.02):
                return

    thread = threading.Thread(target=send)
    thread.start()

    def stop():
        stopped.set()
        thread.join()
        os.close(pidfd)

    return stop


def messages(err):
    """stderr's lines but the decoder's own note on the sample's truncated image."""
    return [line for line in err.splitlines(keepends=True) if line != DECODER_NOTE]


@pytest.mark.serial
@COMMANDS
def test_ctrl_c_at_any_moment_ends_with_130_and_one_line(command, tmp_path):
    """From the checker's imports (numpy, OpenCV, then matplotlib and jinja2 for
    --plot and --html) through its options, the walk, the report, the plot and
    the page, to the exit: runs sent SIGINT at delays spread over a whole run.
    One whose signal came after its end has ended as an uninterrupted run does."""
    argv = [*command, "check", SAMPLE, "--workers", "2", "--plot", tmp_path / "p.png", "--html", tmp_path / "p.html"]
    started = time.monotonic()
    ((status, out, err),) = interrupted_after(argv, [None])
    whole = time.monotonic() - started
    assert (status, messages(err)) == (0, [])
    runs = 32
    ended = interrupted_after(argv, [0.75 * whole * k / runs for k in range(runs)])
    for ended_status, ended_out, ended_err in ended:
        if ended_status == 130:
            assert messages(ended_err) == [INTERRUPTED]
        else:
            assert (ended_status, ended_out, messages(ended_err)) == (0, out, [])
    # The spread is within the runs, a later run being quicker than the first
    # one at most so much: a good part of them are interrupted, not finished first.
    assert sum(status == 130 for status, _, _ in ended) >= runs // 4


# The run as a library inside it meets Ctrl-C: catching the interrupt in its own
# code, it raises an error of its own in its place.
CONVERTED = """
import os, signal, time
from velmor_rt.data.parsers.yolo_txt_check import cli, console

def run(argv):
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(60)
    except KeyboardInterrupt:
        raise TypeError("incompatible function arguments") from None

cli.main = run
console.main([])
"""


def test_ctrl_c_a_library_turned_into_its_own_error_still_ends_with_130():
    proc = start([sys.executable, "-c", CONVERTED])
    out, err = proc.communicate(timeout=120)
    assert (proc.returncode, out, err) == (130, b"", INTERRUPTED.encode())


@pytest.fixture
def blocked_walk(dataset):
    """A split whose first label file is a FIFO, which the walk blocks on until
    it is held open, with more images decoding ahead on the pool's threads."""
    files = {f"train/images/{i:03}.png": (64, 64) for i in range(60)}
    files.update({f"train/labels/{i:03}.txt": "0 0.5 0.5 0.2 0.2\n" for i in range(1, 60)})
    yaml_path = dataset(files, {"names": ["cat"], "train": "train/images"})
    fifo = Path(yaml_path).parent / "train" / "labels" / "000.txt"
    os.mkfifo(fifo)
    return yaml_path, fifo


@pytest.mark.serial
@pytest.mark.parametrize("moment", ["imports", "walk"])
def test_ctrl_c_held_down_ends_once_with_130(moment, blocked_walk, tmp_path):
    """A second Ctrl-C while the first unwinds (the decode pool stopping its
    threads, the interpreter's exit, longer with matplotlib and jinja2 loaded)
    is ignored: five runs, each held down."""
    yaml_path, fifo = blocked_walk
    outputs = ["--workers", "2", "--plot", tmp_path / "p.png", "--html", tmp_path / "p.html"]
    for _ in range(5):
        if moment == "imports":
            proc = start([SCRIPT, "check", SAMPLE, *outputs])
            wait_for_imports(proc)
            stop = hold_ctrl_c(proc)
        else:
            proc = start([SCRIPT, "check", yaml_path, *outputs])
            with open(fifo, "w"):  # returns once the walk has opened it
                stop = hold_ctrl_c(proc)
                time.sleep(0.2)  # then the end of the file lets it go on, should another thread have caught the signal
        out, err = proc.communicate(timeout=120)
        stop()
        assert (proc.returncode, out, err) == (130, b"", INTERRUPTED.encode())


@pytest.mark.serial
def test_a_run_started_with_sigint_ignored_goes_on_ignoring_it(blocked_walk):
    """A shell's `&` job: the terminal's Ctrl-C is not for it."""
    yaml_path, fifo = blocked_walk
    proc = start([SCRIPT, "check", yaml_path, "--workers", "2"], sigint=signal.SIG_IGN)
    with open(fifo, "w"):  # returns once the walk has opened it
        proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=120)
    assert (proc.returncode, err) == (0, b"")
    assert out.endswith(b"data.yaml: no problems, 1 finding\n")


@pytest.mark.serial
def test_ctrl_c_while_the_report_prints_to_a_pipeline_that_goes(dataset):
    """`yolo-txt check ... | head`: Ctrl-C reaches the whole pipeline, so the reader
    is gone while the report still holds text for stdout, which the exit flushes.
    The signal comes once train's problems are written, while val's long list is made."""
    files = {"train/images/a.png": (10, 10), "train/labels/a.txt": "0 0.5\n" * 1000}
    files.update({"val/images/a.png": (10, 10), "val/labels/a.txt": "0 0.5\n" * 50000})
    yaml_path = dataset(files, {"names": ["cat"], "train": "train/images", "val": "val/images"})
    # stdout buffered as it is by default, whatever this environment says.
    env = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    proc = start([SCRIPT, "check", yaml_path, "--all"], env)
    written = b""
    while b"/train/labels/a.txt:1000" not in written:  # its newline waits with what comes next
        written += os.read(proc.stdout.fileno(), 1 << 16) or pytest.fail(f"the report ended: {written[-200:]!r}")
    proc.send_signal(signal.SIGINT)
    proc.stdout.close()
    assert (proc.wait(timeout=120), proc.stderr.read()) == (130, INTERRUPTED.encode())
    proc.stderr.close()
