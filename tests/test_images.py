"""_image_size decodes an image for its pixel size; _find_image finds a label's image by stem."""

import os
import subprocess
import sys
from pathlib import Path, PurePath

import numpy as np
import pytest
from conftest import write_image

UNREADABLE = ": cannot read image. YOLO labels are normalised, so the image is required to recover pixel coordinates."


@pytest.mark.parametrize(
    "name, channels, dtype",
    [
        ("colour.jpg", 3, np.uint8),
        ("colour.png", 3, np.uint8),
        ("gray.png", 1, np.uint8),
        ("deep.png", 1, np.uint16),
        ("deep3.png", 3, np.uint16),
        ("alpha.png", 4, np.uint8),
        ("colour.bmp", 3, np.uint8),
        ("colour.tiff", 3, np.uint8),
    ],
)
def test_size_is_width_then_height(m, tmp_path, name, channels, dtype):
    path = write_image(tmp_path / name, 640, 480, channels, dtype)
    size = m._image_size(str(path))
    assert size == (640, 480)
    assert type(size) is tuple and [type(v) for v in size] == [int, int]


@pytest.mark.parametrize(
    "name, content",
    [
        ("missing.jpg", None),
        ("empty.jpg", b""),
        ("a.jpg", b"not an image at all\n"),
        ("truncated.png", b"\x89PNG\r\n\x1a\n\x00\x00"),
        ("dir.png", "dir"),
    ],
)
def test_unreadable_image_is_one_error(m, tmp_path, name, content):
    path = tmp_path / name
    if content == "dir":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content)
    with pytest.raises(ValueError) as info:
        m._image_size(str(path))
    assert str(info.value) == f"{path}{UNREADABLE}"
    assert info.value.__cause__ is None and info.value.__context__ is None


class FakeCv2:
    """Stands in for cv2: records which attributes are fetched, and what imread gets."""

    IMREAD_COLOR = object()

    def __init__(self, result):
        self.result = result
        self.log = []

    def __getattribute__(self, name):
        if name in ("imread", "IMREAD_COLOR"):
            object.__getattribute__(self, "log").append(name)
        return object.__getattribute__(self, name)

    def imread(self, *args, **kwargs):
        self.log.append(("call", args, kwargs))
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class Img:
    def __init__(self, shape):
        self.shape = shape


def test_cv2_is_looked_up_and_read_at_every_call(m, monkeypatch):
    fake = FakeCv2(Img((480, 640, 3)))
    monkeypatch.setattr(m, "cv2", fake)
    path = PurePath("p.jpg")
    assert m._image_size(path) == (640, 480)
    assert m._image_size("q.jpg") == (640, 480)
    call = lambda p: ("call", (p, FakeCv2.IMREAD_COLOR), {})  # noqa: E731
    assert fake.log == [
        "imread",
        "IMREAD_COLOR",
        call(path),
        "imread",
        "IMREAD_COLOR",
        call("q.jpg"),
    ]
    assert fake.log[2][1][0] is path


def test_missing_cv2_is_a_name_error(m, monkeypatch):
    monkeypatch.delattr(m, "cv2")
    with pytest.raises(NameError, match="name 'cv2' is not defined"):
        m._image_size("a.jpg")


def test_imread_errors_pass_through(m, monkeypatch):
    monkeypatch.setattr(m, "cv2", FakeCv2(PermissionError("denied")))
    with pytest.raises(PermissionError, match="denied"):
        m._image_size("a.jpg")


class Where:
    def __str__(self):
        return "where/it/is.jpg"


@pytest.mark.parametrize("path, text", [(Where(), "where/it/is.jpg"), (PurePath("x/y.png"), "x/y.png"), (7, "7")])
def test_unreadable_message_uses_str_of_a_non_text_path(m, monkeypatch, path, text):
    monkeypatch.setattr(m, "cv2", FakeCv2(None))
    with pytest.raises(ValueError) as info:
        m._image_size(path)
    assert str(info.value) == f"{text}{UNREADABLE}"


# A file name whose bytes are not UTF-8, as archives from another locale carry
# them; the host names such a file with surrogate escapes. Run in a child
# process: a decoder binding handed that text would take the interpreter down.
NOT_UTF8_CHILD = r"""
import os, sys
from pathlib import Path, PurePath
import cv2, numpy as np
from velmor_rt.data.labelspace import LabelSpace
from velmor_rt.data.parsers import yolo_txt as m
from velmor_rt.data.parsers._yolo_txt_core import engine

root = Path(sys.argv[1])
image = root / "train" / "images" / os.fsdecode(b"caf\xe9 \xff.png")
image.parent.mkdir(parents=True)
image.write_bytes(cv2.imencode(".png", np.zeros((20, 40, 3), np.uint8))[1].tobytes())
(root / "train" / "labels").mkdir()
(root / "train" / "labels" / os.fsdecode(b"caf\xe9 \xff.txt")).write_bytes(b"0 0.5 0.5 0.5 0.5\n")
(root / "data.yaml").write_text("names: [cat]\ntrain: train/images\n")
print(m._image_size(str(image)), m._image_size(PurePath(image)), engine.Decoder().size(str(image)))
(record,) = m.parse_yolo(str(root / "data.yaml"), LabelSpace({"cat": 3}), "")
print(record.image_path == str(image), record.width, record.height)
print([(i.category_id, i.box.tolist()) for i in record.instances])
try:
    m._image_size(str(root / "\ud800.png"))  # no file-system bytes either
except UnicodeEncodeError as e:
    print("UnicodeEncodeError", e.reason)
"""


def test_a_name_that_is_not_utf8_decodes_and_finds_its_label(tmp_path):
    proc = subprocess.run([sys.executable, "-c", NOT_UTF8_CHILD, str(tmp_path)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "(40, 20) (40, 20) (40, 20)",
        "True 40 20",
        "[(3, [10.0, 5.0, 30.0, 15.0])]",
        "UnicodeEncodeError surrogates not allowed",
    ]


@pytest.mark.parametrize("path", [os.fsdecode(b"caf\xe9.png"), PurePath(os.fsdecode(b"caf\xe9.png"))])
def test_a_rebound_decoder_gets_a_name_that_is_not_utf8_unchanged(m, monkeypatch, path):
    fake = FakeCv2(Img((2, 3, 3)))
    monkeypatch.setattr(m, "cv2", fake)
    assert m._image_size(path) == (3, 2)
    assert fake.log[2][1][0] is path


class LenientShape:
    """A shape that is not a tuple: only slicing and iteration are used."""

    def __getitem__(self, key):
        assert key == slice(None, 2, None)
        return iter([np.int64(480), np.int32(640)])


@pytest.mark.parametrize(
    "shape",
    [
        (480, 640),
        (480, 640, 3, 9),
        [480, 640, 3],
        np.array([480, 640, 3]),
        (np.uint16(480), np.uint16(640)),
        (480.7, 640.2),
        LenientShape(),
    ],
)
def test_shape_entries_become_plain_ints(m, monkeypatch, shape):
    monkeypatch.setattr(m, "cv2", FakeCv2(Img(shape)))
    size = m._image_size("a.jpg")
    assert size == (640, 480) and [type(v) for v in size] == [int, int]


@pytest.mark.parametrize(
    "shape, exc, message",
    [
        ((480,), ValueError, "not enough values to unpack (expected 2, got 1)"),
        ((), ValueError, "not enough values to unpack (expected 2, got 0)"),
        (5, TypeError, "'int' object is not subscriptable"),
        (
            type("Wide", (), {"__getitem__": lambda s, k: [1, 2, 3]})(),
            ValueError,
            "too many values to unpack (expected 2)",
        ),
        (
            type("Flat", (), {"__getitem__": lambda s, k: 3})(),
            TypeError,
            "cannot unpack non-iterable int object",
        ),
    ],
)
def test_bad_shapes_raise_the_host_errors(m, monkeypatch, shape, exc, message):
    monkeypatch.setattr(m, "cv2", FakeCv2(Img(shape)))
    with pytest.raises(exc) as info:
        m._image_size("a.jpg")
    assert str(info.value) == message


def test_width_converts_before_height(m, monkeypatch):
    monkeypatch.setattr(m, "cv2", FakeCv2(Img(("tall", "wide"))))
    with pytest.raises(ValueError) as info:
        m._image_size("a.jpg")
    assert str(info.value) == "invalid literal for int() with base 10: 'wide'"


@pytest.fixture
def split(tmp_path):
    """A split with its labels and images directories; returns (labels_dir, images_dir)."""
    labels, images = tmp_path / "train" / "labels", tmp_path / "train" / "images"
    labels.mkdir(parents=True)
    images.mkdir()
    return labels, images


def touch(images, *names):
    for name in names:
        (images / name).write_bytes(b"")


@pytest.mark.parametrize(
    "present, stem, found",
    [
        (["a.jpg", "a.png"], "a", "a.jpg"),
        (["a.png", "a.jpeg"], "a", "a.jpeg"),
        (["a.webp", "a.tiff", "a.tif", "a.bmp"], "a", "a.bmp"),
        (["a.webp", "a.tiff"], "a", "a.tiff"),
        (["a.webp"], "a", "a.webp"),
        (["cat.left.png", "cat.jpg"], "cat.left", "cat.left.png"),
        (["a.txt", "a", "a.gif", "ab.jpg", "b.jpg"], "a", None),
        (["a.JPG", "a.Png"], "a", None),
        (["A.jpg"], "a", None),
        ([".jpg"], "", ".jpg"),
        ([], "a", None),
    ],
)
def test_find_image_tries_suffixes_in_order(m, split, present, stem, found):
    labels, images = split
    touch(images, *present)
    if any(p != p.lower() for p in present) and (images / present[0].lower()).exists():
        pytest.skip("case-insensitive file system")
    result = m._find_image(labels, stem)
    assert result == (None if found is None else images / found)


def test_find_image_accepts_directories_and_follows_links(m, split, tmp_path):
    labels, images = split
    (images / "d.png").mkdir()
    (images / "dangling.jpg").symlink_to(tmp_path / "nowhere.jpg")
    (images / "dangling.png").write_bytes(b"")
    touch(tmp_path, "real.bmp")
    (images / "linked.jpg").symlink_to(tmp_path / "real.bmp")
    assert m._find_image(labels, "d") == images / "d.png"
    assert m._find_image(labels, "dangling") == images / "dangling.png"
    assert m._find_image(labels, "linked") == images / "linked.jpg"


def test_find_image_returns_the_path_as_built(m, split, monkeypatch):
    labels, images = split
    touch(images, "a.jpg")
    monkeypatch.chdir(labels.parent)
    result = m._find_image(Path("labels"), "a")
    assert type(result) is type(Path()) and result == Path("images/a.jpg")
    roundabout = m._find_image(labels / ".." / "labels", "a")
    assert str(roundabout) == str(labels / ".." / "images" / "a.jpg")


def test_find_image_looks_beside_the_labels_dir_only(m, split):
    labels, images = split
    touch(labels, "a.jpg")
    touch(labels.parent, "a.jpg")
    assert m._find_image(labels, "a") is None


class Exts:
    def __iter__(self):
        yield ".bmp"
        yield ".jpg"


@pytest.mark.parametrize(
    "exts, found",
    [
        ([".png", ".jpg"], "a.png"),
        ((".jpg",), "a.jpg"),
        (Exts(), "a.bmp"),
        ((), None),
        ([".gif"], None),
        (["_x.png"], "a_x.png"),
        ([".JPG"], "a.JPG"),
    ],
)
def test_find_image_honours_rebound_image_exts(m, split, monkeypatch, exts, found):
    labels, images = split
    touch(images, "a.jpg", "a.png", "a.bmp", "a_x.png", "a.JPG")
    monkeypatch.setattr(m, "IMAGE_EXTS", exts)
    assert m._find_image(labels, "a") == (None if found is None else images / found)


def test_find_image_reads_image_exts_at_each_call(m, split, monkeypatch):
    labels, images = split
    touch(images, "a.jpg", "a.png")
    assert m._find_image(labels, "a") == images / "a.jpg"
    monkeypatch.setattr(m, "IMAGE_EXTS", (".png",))
    assert m._find_image(labels, "a") == images / "a.png"
    monkeypatch.setattr(m, "IMAGE_EXTS", 5)
    with pytest.raises(TypeError, match="not iterable"):
        m._find_image(labels, "a")


class Formatted:
    """f-string text differs from str(): the name is built as f"{stem}{ext}"."""

    def __format__(self, spec):
        return "a"

    def __str__(self):
        return "wrong"


@pytest.mark.parametrize("stem, found", [(Formatted(), "a.jpg"), (7, "7.png"), (Path("7"), "7.png")])
def test_find_image_formats_the_stem(m, split, stem, found):
    labels, images = split
    touch(images, "a.jpg", "7.png", "wrong.jpg")
    assert m._find_image(labels, stem) == images / found


class FakeDir:
    """A duck-typed labels_dir: records every join and existence check."""

    def __init__(self, text, log, hits=()):
        self.text, self.log, self.hits = text, log, hits

    @property
    def parent(self):
        self.log.append("parent")
        return FakeDir(self.text + "^", self.log, self.hits)

    def __truediv__(self, name):
        self.log.append(("join", self.text, name))
        return FakeDir(f"{self.text}/{name}", self.log, self.hits)

    def exists(self):
        self.log.append(("exists", self.text))
        return 1 if self.text in self.hits else ""


def test_find_image_stops_at_the_first_hit(m):
    log = []
    result = m._find_image(FakeDir("L", log, hits={"L^/images/s.png"}), "s")
    assert result.text == "L^/images/s.png"
    assert log == [
        "parent",
        ("join", "L^", "images"),
        ("join", "L^/images", "s.jpg"),
        ("exists", "L^/images/s.jpg"),
        ("join", "L^/images", "s.jpeg"),
        ("exists", "L^/images/s.jpeg"),
        ("join", "L^/images", "s.png"),
        ("exists", "L^/images/s.png"),
    ]


def test_find_image_path_errors_pass_through(m):
    with pytest.raises(AttributeError, match="parent"):
        m._find_image("train/labels", "a")
