"""The genuine decoder is called in its output form, imread(path, None, flags),
off the main thread, so that the image is allocated by NumPy (into warm memory)
and decoded into with no copy. Every outcome is the two-argument call's: an
image's shape, dtype and bytes, the error it raises, what it prints, and None
as the unreadable-image error."""

import json
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import cv2
import numpy as np
import pytest
from conftest import RecordingLabelSpace, make_dataset
from PIL import Image

from velmor_rt.data.parsers._yolo_txt_core import engine

UNREADABLE = "cannot read image. YOLO labels are normalised, so the image is required to recover pixel coordinates."
NAMES = {"names": ["cat"], "train": "train/images"}


def pixels(height, width, channels=3, dtype=np.uint8, seed=0):
    rng = np.random.default_rng(seed)
    shape = (height, width, channels) if channels else (height, width)
    return rng.integers(0, np.iinfo(dtype).max, size=shape, dtype=dtype, endpoint=True)


def jpeg_with_orientation(path, orientation):
    exif = Image.Exif()
    exif[0x0112] = orientation
    Image.fromarray(pixels(24, 40)).save(path, "JPEG", exif=exif)


def first_of_several(path, fmt):
    """A multi-page TIFF or an animated GIF whose pages differ in size and content."""
    pages = [Image.fromarray(pixels(16 + 8 * k, 20 + 4 * k, seed=k)) for k in range(3)]
    if fmt == "GIF":
        pages = [Image.fromarray(pixels(16, 20, seed=k)).convert("P") for k in range(3)]
    pages[0].save(path, fmt, save_all=True, append_images=pages[1:], duration=50, loop=0)


def truncated_jpeg(path):
    Image.fromarray(pixels(64, 64)).save(path, "JPEG", quality=90)
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


# Each case writes one file (or none) at the path it is given.
CASES = {
    "exif-6.jpg": lambda p: jpeg_with_orientation(p, 6),
    "exif-8.jpg": lambda p: jpeg_with_orientation(p, 8),
    "grey.png": lambda p: Image.fromarray(pixels(30, 20, 0)).save(p),
    "grey-16.png": lambda p: Image.fromarray(pixels(30, 20, 0, np.uint16)).save(p),
    "colour-16.png": lambda p: cv2.imwrite(str(p), pixels(30, 20, 3, np.uint16)),
    "rgba.png": lambda p: Image.fromarray(pixels(30, 20, 4)).save(p),
    "one-bit.png": lambda p: Image.fromarray(pixels(30, 21, 0) > 127).convert("1").save(p),
    "pages.tiff": lambda p: first_of_several(p, "TIFF"),
    "animated.gif": lambda p: first_of_several(p, "GIF"),
    "truncated.jpg": truncated_jpeg,
    "zero-byte.png": lambda p: p.write_bytes(b""),
    "text.jpg": lambda p: p.write_text("not an image\n"),
    "missing.png": lambda p: None,
    "directory.png": lambda p: p.mkdir(),
}
UNDECODABLE = {"zero-byte.png", "text.jpg", "missing.png", "directory.png"}


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("images")
    for name, write in CASES.items():
        write(root / name)
    return root


def decoded(img):
    return None if img is None else (img.shape, img.dtype.str, img.tobytes())


def printed(capfd):
    """What the decoder printed since the last call, its time stamps left out."""
    return re.sub(r"\[ *(\w+):\d+@[\d.]+\]", r"[\1]", capfd.readouterr().err)


def outcome(call, *args):
    try:
        return call(*args)
    except Exception as exc:
        return type(exc), str(exc)


def test_the_output_form_is_on_where_the_decoder_offers_it():
    assert engine.output_form() is True


@pytest.mark.parametrize("name", CASES)
def test_the_output_form_decodes_what_the_plain_call_decodes(files, capfd, name):
    path = str(files / name)
    capfd.readouterr()
    plain = outcome(cv2.imread, path, cv2.IMREAD_COLOR)
    plain_printed = printed(capfd)
    into = outcome(cv2.imread, path, None, cv2.IMREAD_COLOR)
    assert printed(capfd) == plain_printed
    assert (plain is None) == (name in UNDECODABLE)
    assert decoded(into) == decoded(plain)


@pytest.mark.parametrize("name", CASES)
def test_image_size_and_decoder_under_both_forms(m, files, capfd, decoder_form, name):
    path = str(files / name)
    capfd.readouterr()
    img = cv2.imread(path, cv2.IMREAD_COLOR)
    plain_printed = printed(capfd)
    size = None if img is None else (img.shape[1], img.shape[0])
    expected = (ValueError, f"{path}: {UNREADABLE}") if size is None else size
    assert outcome(m._image_size, path) == expected
    assert printed(capfd) == plain_printed
    with engine.Decoder() as decoder:
        assert decoder.size(path) == size
    assert printed(capfd) == plain_printed


def test_the_walk_sizes_every_image_alike_under_both_forms(m, tmp_path, decoder_form):
    files = {}
    for name, write in CASES.items():
        if name not in UNDECODABLE and Path(name).suffix in m.IMAGE_EXTS:
            path = tmp_path / "train" / "images" / name
            path.parent.mkdir(parents=True, exist_ok=True)
            write(path)
            files[f"train/labels/{Path(name).stem}.txt"] = "0 .5 .5 .5 .5\n"
    records = m.parse_yolo(make_dataset(tmp_path, files, NAMES), RecordingLabelSpace({"cat": 1}), "")
    sizes = {Path(r.image_path).name: (r.width, r.height) for r in records}
    expected = {}
    for name in sizes:
        img = cv2.imread(str(tmp_path / "train" / "images" / name), cv2.IMREAD_COLOR)
        expected[name] = (img.shape[1], img.shape[0])
    assert len(sizes) == len(CASES) - len(UNDECODABLE) - 1 and sizes == expected  # no .gif listed
    assert sizes["exif-6.jpg"] == sizes["exif-8.jpg"] == (24, 40)  # turned as the plain call turns them


def contract_image_size(path):
    """_image_size as described: the two-argument call, None an error."""
    img = cv2.imread(path, cv2.IMREAD_COLOR)
    if img is None:
        raise ValueError(f"{path if isinstance(path, str) else str(path)}: {UNREADABLE}")
    return int(img.shape[1]), int(img.shape[0])


@pytest.mark.parametrize("kind", ["bytes", "Path", "int", "None", "str-subclass", "missing bytes", "missing Path"])
def test_paths_of_other_types_are_called_plainly(m, files, decoder_form, kind):
    class Text(str):
        pass

    image = files / "grey.png"
    path = {
        "bytes": os.fsencode(image),
        "Path": image,
        "int": 7,
        "None": None,
        "str-subclass": Text(image),
        "missing bytes": os.fsencode(files / "missing.png"),
        "missing Path": files / "missing.png",
    }[kind]
    expected = outcome(contract_image_size, path)
    assert outcome(m._image_size, path) == expected
    if kind == "int":
        assert expected[0] is cv2.error
    elif kind.startswith("missing") or kind == "None":
        assert expected[0] is ValueError


# A stand-in for the decoder, put in place of cv2 before the module is imported,
# so that it is the decoder import captures: it records the form of each call.
FAKE_DECODER = """
import json, sys, types
import cv2 as real
import numpy as np

fake = types.ModuleType("cv2")
fake.IMREAD_COLOR = real.IMREAD_COLOR
fake.error = real.error
calls = []

def imread(*args):
    calls.append([type(a).__name__ + (f"{a.size}" if isinstance(a, np.ndarray) else "") for a in args])
    return real.imread(*args)

imread.__doc__ = DOC
fake.imread = imread
sys.modules["cv2"] = fake
from velmor_rt.data.parsers import yolo_txt as m
from velmor_rt.data.parsers._yolo_txt_core import engine
from pathlib import Path
import threading

offered = engine.output_form()
out = []

def off_main_thread():
    for path in [IMAGE, MISSING, Path(IMAGE)]:
        try:
            out.append(list(m._image_size(path)))
        except ValueError as exc:
            out.append(str(exc))
    out.append(engine.Decoder().size(MISSING))
    engine.output_form(False)
    m._image_size(IMAGE)

thread = threading.Thread(target=off_main_thread)
thread.start()
thread.join()
after = engine.output_form(True)
m._image_size(IMAGE)  # the main thread: always plain
print(json.dumps({"offered": offered, "calls": calls, "out": out, "after": after}))
"""
TWO_ARGUMENTS = "imread(filename[, flags]) -> retval\n.   @brief Loads an image from a file.\n"
THREE_ARGUMENTS = TWO_ARGUMENTS + "\n\n\nimread(filename[, img[, flags]]) -> img\n.   @brief Loads into img.\n"


@pytest.mark.parametrize(
    "doc, offered",
    [(TWO_ARGUMENTS, False), (THREE_ARGUMENTS, True), (None, False), ("imread(filename[, [, flags]]) -> ", False)],
)
def test_import_tells_whether_the_decoder_offers_the_output_form(files, doc, offered):
    image, missing = str(files / "grey.png"), str(files / "missing.png")
    script = f"DOC = {doc!r}\nIMAGE = {image!r}\nMISSING = {missing!r}\n" + textwrap.dedent(FAKE_DECODER)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    result = json.loads(done.stdout.splitlines()[-1])
    three = ["str", "NoneType", "int"]
    two = ["str", "int"]
    assert result == {
        "offered": offered,
        # the image, the missing file, the Path (always plain), the Decoder's missing file, the forced
        # fallback, then the image on the main thread
        "calls": [three if offered else two] * 2 + [["PosixPath", "int"], three if offered else two, two, two],
        "out": [[20, 30], f"{missing}: {UNREADABLE}", [20, 30], None],
        "after": offered,
    }


def test_an_image_past_the_pixel_limit_raises_alike(files):
    # The limit is read once per process, so it is set for a child of its own.
    script = textwrap.dedent(f"""
        import json, threading, cv2, numpy as np
        from velmor_rt.data.parsers import yolo_txt as m
        from velmor_rt.data.parsers._yolo_txt_core import engine
        path = {str(files / "rgba.png")!r}
        def outcome(call, *args):
            try:
                r = call(*args)
                return repr(r.shape) if isinstance(r, np.ndarray) else repr(r)
            except Exception as exc:
                return [type(exc).__name__, str(exc)]
        out = {{"plain": outcome(cv2.imread, path, cv2.IMREAD_COLOR),
                "into": outcome(cv2.imread, path, None, cv2.IMREAD_COLOR)}}
        def off_main_thread():
            for on in (True, False):
                engine.output_form(on)
                out[f"module {{on}}"] = outcome(m._image_size, path)
        thread = threading.Thread(target=off_main_thread)
        thread.start()
        thread.join()
        print(json.dumps(out))
    """)
    env = dict(os.environ, OPENCV_IO_MAX_IMAGE_PIXELS="100")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, check=True)
    out = json.loads(done.stdout.splitlines()[-1])
    assert out["plain"][0] == "error"
    assert out == dict.fromkeys(out, out["plain"])


# The decoder's binding fails its two-argument overload before it takes the
# output form, and uses str() of that failure unchecked: NULL, and a crash, when
# that str() runs a signal handler that raises or finds no recursion depth left.
INTERRUPTED = """
import os, random, signal, time, threading
from pathlib import Path
import cv2, numpy as np
from velmor_rt.data.parsers import yolo_txt as m
from velmor_rt.data.parsers._yolo_txt_core import engine

root = Path(ROOT)
images = root / "train" / "images"
images.mkdir(parents=True)
(root / "train" / "labels").mkdir()
# Small images, so that much of the walk's time falls between two decodes.
cv2.imwrite(str(images / "a0.png"), (np.arange(16 * 16 * 3) % 251).astype(np.uint8).reshape(16, 16, 3))
for k in range(1, 2000):
    os.link(images / "a0.png", images / f"a{k}.png")
(root / "data.yaml").write_text("names: [cat]\\ntrain: train/images\\n")

class Labels:
    def category_id(self, name, context=None):
        return 1

def parse():
    return m.parse_yolo(str(root / "data.yaml"), Labels(), "")

assert engine.output_form()
whole = float("inf")
for _ in range(3):  # the fastest walk, so that most timers go off during one
    start = time.perf_counter()
    parse()
    whole = min(whole, time.perf_counter() - start)

def interrupt(signum, frame):
    raise KeyboardInterrupt

signal.signal(signal.SIGALRM, interrupt)
rng = random.Random(0)
interrupted = 0
for _ in range(40):
    try:
        try:
            signal.setitimer(signal.ITIMER_REAL, whole * rng.uniform(0.05, 0.95))
            parse()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    except KeyboardInterrupt:
        interrupted += 1
print(interrupted)
"""


@pytest.mark.serial
def test_interrupts_during_walks_on_the_main_thread(tmp_path):
    script = f"ROOT = {str(tmp_path / 'd')!r}\n" + INTERRUPTED
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert int(done.stdout) >= 10  # walks were interrupted, not only the time between them


SHALLOW = """
import json, sys, threading
from velmor_rt.data.parsers import yolo_txt as m
from velmor_rt.data.parsers._yolo_txt_core import engine

def at_depth(depth):
    # _image_size beneath `depth` levels of calls through C (map), each taking recursion depth
    if depth == 0:
        return m._image_size(IMAGE)
    return list(map(lambda _: at_depth(depth - 1), [0]))[0]

def outcome(depth):
    try:
        return list(at_depth(depth))
    except RecursionError:
        return "RecursionError"

def sweep():
    engine.output_form(False)
    low, high = 0, 1
    while outcome(high) != "RecursionError":
        low, high = high, high * 2
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (middle, high) if outcome(middle) != "RecursionError" else (low, middle)
    depths = range(high - 12, high + 2)
    plain = [outcome(d) for d in depths]
    engine.output_form(True)
    print(json.dumps({"plain": plain, "output form": [outcome(d) for d in depths]}))

sys.setrecursionlimit(10**6)  # so that the C depth runs out first
threading.stack_size(1 << 30)
thread = threading.Thread(target=sweep)
thread.start()
thread.join()
"""


def test_a_decode_with_little_recursion_depth_left_is_called_plainly(files):
    script = f"IMAGE = {str(files / 'grey.png')!r}\n" + SHALLOW
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout)
    assert out["output form"] == out["plain"]
    assert [20, 30] in out["plain"] and "RecursionError" in out["plain"]
