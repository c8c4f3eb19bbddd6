"""What `yolo-txt check` promises about its output files (`--html`, `--plot`):
no output is one of its inputs, the target's kind and mode are kept, and a file
is written whole or not at all, through the installed console script."""

import contextlib
import json
import os
import signal
import stat
import subprocess
import threading
import time
from pathlib import Path

import pytest
from conftest import make_dataset
from test_cli import SCRIPT, UNREADABLE, KeepEveryClass, run

from velmor_rt.data.parsers._yolo_txt_core import engine

# A walk of the export prints the unreadable image's problem: a run that stops
# before the walk shows nothing of it.
FILES = {
    "train/images/a.png": (10, 10),
    "train/labels/a.txt": "0 0.5 0.5 0.2 0.2\n",
    "train/images/bad.png": b"not an image",
    "valid/images/v.png": (12, 10),  # and no valid/labels: the split's walk stops at its images directory
}


@pytest.fixture
def export(tmp_path):
    """An export under tmp/export, and an empty tmp/out for the outputs."""
    make_dataset(tmp_path / "export", FILES, {"names": ["cat"], "train": "train/images", "val": "valid/images"})
    (tmp_path / "out").mkdir()
    return tmp_path


def snapshot(root):
    """Every file and link under `root` with its bytes (or its link's text) and mode."""
    found = {}
    for path in sorted(Path(root).rglob("*")):
        st = path.lstat()
        if stat.S_ISLNK(st.st_mode):
            found[path] = ("link", os.readlink(path))
        elif stat.S_ISREG(st.st_mode):
            found[path] = (path.read_bytes(), stat.S_IMODE(st.st_mode))
        else:
            found[path] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode))
    return found


def refused_before_the_walk(result, option, path, reason):
    code, out, err = result
    lines = err.splitlines()
    assert (code, out, len(lines)) == (2, "", 2), err
    assert lines[0].startswith("usage: yolo-txt check DATA_YAML")
    assert lines[1].startswith(f"yolo-txt: error: {option} {path}: cannot be written: ") and reason in lines[1]
    assert UNREADABLE not in err


def hard_link_to_data_yaml(root):
    os.link(root / "export" / "data.yaml", root / "out" / "page.html")


def link_to_an_image(root):
    (root / "out" / "page.html").symlink_to(root / "export" / "train" / "images" / "a.png")


def link_to_the_labels(root):
    (root / "out" / "labels").symlink_to(root / "export" / "train" / "labels")


# (option, path from the tmp directory, what is set up first, a word of the reason)
COLLISIONS = {
    "data_yaml": ("--html", "export/data.yaml", None, "data.yaml"),
    "data_yaml_spelled_otherwise": ("--html", "export/train/../data.yaml", None, "data.yaml"),
    "hard_link_to_data_yaml": ("--html", "out/page.html", hard_link_to_data_yaml, "data.yaml"),
    "plot_at_data_yaml": ("--plot", "export/data.yaml", None, "data.yaml"),
    "an_image": ("--html", "export/train/images/a.png", None, "images directory of split 'train'"),
    "a_label_file": ("--plot", "export/train/labels/a.txt", None, "labels directory of split 'train'"),
    "new_file_among_the_images": ("--html", "export/train/images/new.html", None, "images directory"),
    "link_to_an_image": ("--html", "out/page.html", link_to_an_image, "images directory of split 'train'"),
    "through_a_link_to_the_labels": ("--html", "out/labels/new.html", link_to_the_labels, "labels directory"),
    "images_of_a_split_without_labels": ("--html", "export/valid/images/v.png", None, "split 'val'"),
}


@pytest.mark.parametrize("case", COLLISIONS.values(), ids=COLLISIONS.keys())
def test_an_output_that_is_an_input_is_a_usage_error_that_changes_nothing(export, case):
    option, path, setup, reason = case
    if setup is not None:
        setup(export)
    before = snapshot(export)
    # Relative to the working directory, as a user types them.
    refused_before_the_walk(run("check", "export/data.yaml", option, path, cwd=export), option, path, reason)
    assert snapshot(export) == before


@pytest.mark.parametrize("made", [False, True], ids=["new", "existing_under_two_names"])
def test_the_page_and_the_plot_at_one_file_is_a_usage_error(export, made):
    out = export / "out"
    target, spelled = out / "both", out / "both"
    if made:
        target.write_bytes(b"old")
        spelled = out / "other"
        os.link(target, spelled)
    before = snapshot(out)
    result = run("check", export / "export" / "data.yaml", "--html", target, "--plot", spelled)
    refused_before_the_walk(result, "--plot", spelled, "it is the --html file too")
    assert snapshot(out) == before


# No test names /dev/stdout itself: a checker that renamed its page over the path
# would replace the machine's /dev/stdout with a file. A link to it shows the same.
@pytest.mark.parametrize("form", [[], ["--json"]], ids=["text", "json"])
@pytest.mark.parametrize("option", ["--html", "--plot"])
@pytest.mark.parametrize("stdout", ["a_pipe", "a_file"])
def test_an_output_at_the_reports_own_stdout_is_a_usage_error(export, form, option, stdout):
    if stdout == "a_pipe":
        target, command = export / "out" / "stdout", (str(SCRIPT),)
        target.symlink_to("/dev/stdout")
    else:
        target = export / "out" / "report"
        command = ("sh", "-c", f'exec "$0" "$@" >"{target}"', str(SCRIPT))
    result = run("check", export / "export" / "data.yaml", *form, option, target, command=command)
    refused_before_the_walk(result, option, target, "standard output")
    assert stdout == "a_pipe" or target.read_bytes() == b""


def test_an_output_beside_the_export_is_written(export):
    """Not an input, though its directory holds data.yaml: only the splits' directories are refused."""
    outputs = ("--html", "export/page.html", "--plot", "export/p.png")
    code, out, err = run("check", "export/data.yaml", *outputs, cwd=export)
    assert (code, err) == (1, "") and UNREADABLE in out
    assert (export / "export" / "page.html").read_bytes().startswith(b"<!DOCTYPE html>")
    assert (export / "export" / "p.png").read_bytes().startswith(b"\x89PNG")


def dangling_into_nowhere(out):
    (out / "page.html").symlink_to("nowhere/page.html")


def link_to_a_directory(out):
    (out / "page.html").symlink_to(out)


def link_loop(out):
    (out / "page.html").symlink_to("page.html")


def existing_file(out):
    (out / "page.html").write_text("old")


# (path from out/, what is set up first, the reason)
UNWRITABLE = {
    "missing_directory": ("missing/page.html", None, "no directory"),
    "trailing_slash": ("page.html/", None, "a file name cannot end in '/'"),
    "trailing_slash_on_a_file": ("page.html/", existing_file, "a file name cannot end in '/'"),
    "a_directory": (".", None, "it is a directory"),
    "link_to_a_directory": ("page.html", link_to_a_directory, "it is a directory"),
    "dangling_link_into_a_missing_directory": ("page.html", dangling_into_nowhere, "no directory"),
    "link_loop": ("page.html", link_loop, "symbolic links"),
}


@pytest.mark.parametrize("option", ["--html", "--plot"])
@pytest.mark.parametrize("case", UNWRITABLE.values(), ids=UNWRITABLE.keys())
def test_an_output_that_cannot_be_written_is_a_usage_error_before_the_walk(export, option, case):
    path, setup, reason = case
    out = export / "out"
    if setup is not None:
        setup(out)
    before = snapshot(export)
    result = run("check", export / "export" / "data.yaml", option, path, cwd=out)
    refused_before_the_walk(result, option, path, reason)
    assert snapshot(export) == before


def check_writes(export, option, path, **kwargs):
    code, out, err = run("check", export / "export" / "data.yaml", option, path, **kwargs)
    assert (code, err) == (1, "") and UNREADABLE in out


HEADS = {"--html": b"<!DOCTYPE html>", "--plot": b"\x89PNG"}


@pytest.mark.parametrize("existing", [True, False], ids=["link", "dangling_link"])
@pytest.mark.parametrize("option", ["--html", "--plot"])
def test_a_link_is_written_through_and_kept(export, option, existing):
    out = export / "out"
    (out / "sub").mkdir()
    if existing:
        (out / "sub" / "target").write_bytes(b"old")
    (out / "page").symlink_to("sub/target")
    check_writes(export, option, out / "page")
    assert os.readlink(out / "page") == "sub/target"
    assert (out / "sub" / "target").read_bytes().startswith(HEADS[option])
    assert sorted(os.listdir(out)) == ["page", "sub"] and os.listdir(out / "sub") == ["target"]


@pytest.mark.parametrize("option", ["--html", "--plot"])
def test_a_fifo_is_written_as_a_stream_and_stays_a_fifo(export, option):
    fifo = export / "out" / "pipe"
    os.mkfifo(fifo)
    read = []
    # A daemon: should the check replace the FIFO, nothing would ever let its reader go.
    reader = threading.Thread(target=lambda: read.append(fifo.read_bytes()), daemon=True)
    reader.start()
    try:
        check_writes(export, option, fifo)
    finally:
        with contextlib.suppress(OSError):  # the check never opened it: let the reader go
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        reader.join(timeout=10)
    assert read[0].startswith(HEADS[option]) and stat.S_ISFIFO(fifo.lstat().st_mode)
    assert os.listdir(export / "out") == ["pipe"]


@pytest.mark.parametrize("option", ["--html", "--plot"])
def test_a_link_to_the_stderr_pipe_is_written_as_a_stream(export, option):
    """/dev/stderr links to /proc's link to a pipe, whose text is no path to follow."""
    link = export / "out" / "stderr"
    link.symlink_to("/dev/stderr")
    proc = subprocess.run([SCRIPT, "check", export / "export" / "data.yaml", option, link], capture_output=True)
    assert proc.returncode == 1 and UNREADABLE.encode() in proc.stdout
    assert proc.stderr.startswith(HEADS[option]) and os.listdir(export / "out") == ["stderr"]


@pytest.mark.serial
def test_ctrl_c_while_a_fifo_has_no_reader_ends_the_check_with_130(export):
    fifo = export / "out" / "pipe"
    os.mkfifo(fifo)
    proc = subprocess.Popen(
        [str(SCRIPT), "check", export / "export" / "data.yaml", "--json", "--html", fifo],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    report = b""
    while chunk := os.read(proc.stdout.fileno(), 65536):  # printed and flushed before the page is written
        report += chunk
        try:
            json.loads(report)
            break
        except ValueError:
            continue
    assert json.loads(report)["splits"]
    time.sleep(0.5)  # the page is made, then the open waits for a reader
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=120)
    assert (proc.returncode, err) == (130, b"yolo-txt: interrupted\n")
    assert stat.S_ISFIFO(fifo.lstat().st_mode) and os.listdir(export / "out") == ["pipe"]


def umask(mask):
    """The console script run under `mask`."""
    return {"command": ("sh", "-c", f'umask {mask:03o} && exec "$0" "$@"', str(SCRIPT))}


@pytest.mark.parametrize(
    "old, mask, mode",
    [(0o600, 0o022, 0o600), (0o640, 0o077, 0o640), (0o755, 0o022, 0o755), (None, 0o022, 0o644), (None, 0o027, 0o640)],
    ids=["existing_0600", "existing_0640", "existing_0755", "new_under_022", "new_under_027"],
)
@pytest.mark.parametrize("option", ["--html", "--plot"])
def test_an_existing_file_keeps_its_mode_and_a_new_one_takes_the_umask(export, option, old, mask, mode):
    target = export / "out" / "file"
    if old is not None:
        target.write_bytes(b"old")
        target.chmod(old)
    check_writes(export, option, target, **umask(mask))
    assert target.read_bytes().startswith(HEADS[option]) and stat.S_IMODE(target.stat().st_mode) == mode
    assert os.listdir(export / "out") == ["file"]


@pytest.mark.parametrize("option", ["--html", "--plot"])
def test_links_planted_at_temporary_names_are_not_followed(export, option):
    """Links at every name a temporary beside the target could be given in advance,
    the process's id included: the shell plants them, then becomes the check."""
    out, victim = export / "out", export / "victim"
    victim.mkdir()
    (victim / "kept").write_bytes(b"kept")
    names = ["page.$$.tmp", "page.tmp", ".page.tmp", ".page.$$.tmp", "page~"]
    plant = " && ".join(f'ln -s "{victim}/kept" "{out}/{name}"' for name in names)
    before = snapshot(victim)
    command = ("sh", "-c", f'{plant} && exec "$0" "$@"', str(SCRIPT))
    check_writes(export, option, out / "page", command=command)
    assert snapshot(victim) == before
    assert (out / "page").read_bytes().startswith(HEADS[option])
    links = [p for p in out.iterdir() if p.name != "page"]
    assert len(links) == len(names) and all(os.readlink(p) == str(victim / "kept") for p in links)


@pytest.mark.parametrize("option", ["--html", "--plot"])
def test_a_write_that_fails_leaves_the_old_file_and_no_temporary(export, option):
    """A file size limit of 1 KiB: the output cannot be written whole."""
    target = export / "out" / "file"
    target.write_bytes(b"old")
    command = ("sh", "-c", 'ulimit -f 1 && exec "$0" "$@"', str(SCRIPT))
    code, out, err = run("check", export / "export" / "data.yaml", option, target, command=command)
    what = "page" if option == "--html" else "plot"
    assert (code, err.splitlines()[-1]) == (2, f"yolo-txt: cannot write the {what}: [Errno 27] File too large")
    assert UNREADABLE in out
    assert target.read_bytes() == b"old" and os.listdir(export / "out") == ["file"]


@pytest.mark.parametrize("option, suffix", [("--html", ".html"), ("--plot", ".png")])
def test_a_file_name_of_the_longest_length_allowed_is_written(export, option, suffix):
    target = export / "out" / ("p" * (255 - len(suffix)) + suffix)
    check_writes(export, option, target)
    assert target.read_bytes().startswith(HEADS[option]) and os.listdir(export / "out") == [target.name]


def test_resolve_gives_the_directories_the_walk_takes(tmp_path):
    """The engine's resolve, which lists nothing, against the walk's layout."""
    files = FILES | {"other/images/o.png": (8, 8), "other/labels/o.txt": ""}
    yaml_path = make_dataset(tmp_path, files, {"names": ["cat"], "train": "train/images"})
    (tmp_path / "linked").symlink_to(tmp_path / "other" / "images")
    root = tmp_path.resolve()
    specs = {
        "train": ({"train": "train/images"}, (f"{root}/train/images", f"{root}/train/labels")),
        "spelled": ({"train": "./other/../train/images/"}, (f"{root}/train/images", f"{root}/train/labels")),
        "linked": ({"train": "linked"}, (f"{root}/other/images", f"{root}/other/labels")),
        "val_as_valid": ({"valid": "train/images"}, (f"{root}/train/images", f"{root}/train/labels")),
        "no_labels": ({"train": "valid/images"}, (f"{root}/valid/images", None)),
        "no_images": ({"train": "nowhere"}, (None, None)),
        "no_split": ({"test": "train/images"}, (None, None)),
        "not_a_mapping": (["train"], (None, None)),
    }
    for name, (spec, expected) in specs.items():
        split = "val" if name == "val_as_valid" else "train"
        assert engine.resolve(yaml_path, split, spec=spec) == expected, name
        _, tally = engine.walk(yaml_path, KeepEveryClass(), split, problems=[], spec=spec, layout=True)
        layout = tally["layout"]
        assert (expected[1] is not None) == (layout is not None), name
        if layout is not None:
            assert (layout.images_dir, layout.labels_dir) == expected, name
    assert engine.resolve(yaml_path, "train") == (f"{root}/train/images", f"{root}/train/labels")
