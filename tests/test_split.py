"""Finding a split's directories from data.yaml, the first step of parse_yolo:
loading the file, val/valid aliasing, resolving the entry, the sibling labels
directory, and the errors of these steps."""

import io
import os
import pathlib
import types

import pytest
import yaml
from conftest import RecordingLabelSpace, make_dataset


@pytest.fixture(autouse=True)
def sizes(m, monkeypatch):
    """Image sizes come from a stand-in, so these tests depend only on the directories."""
    seen = []

    def fixed(path):
        seen.append(path)
        return (8, 6)

    monkeypatch.setattr(m, "_image_size", fixed)
    return seen


@pytest.fixture
def root(tmp_path):
    return tmp_path.resolve()


def split_dir(name, stem=None):
    """An images directory `name` holding one image, with an empty labels directory beside it."""
    stem = stem or name.split("/")[0]
    parent = name.rsplit("/", 1)[0] if "/" in name else "."
    return {f"{name}/{stem}.png": (8, 6), f"{parent}/labels/{stem}.txt": ""}


def data_yaml(directory, text):
    """Write `directory`/data.yaml, creating the directory; returns its path as str."""
    directory.mkdir(parents=True, exist_ok=True)
    return make_dataset(directory, {}, text)


def parse(m, yaml_path, *split, images_root="unused"):
    return m.parse_yolo(yaml_path, RecordingLabelSpace({}), images_root, *split)


def summary(records):
    return [(r.image_path, r.width, r.height, r.image_id, list(r.instances)) for r in records]


def stems(records):
    return [r.image_id for r in records]


class Where(os.PathLike):
    """A path-like yaml_path whose string form is not its path."""

    def __init__(self, path):
        self.path = str(path)

    def __fspath__(self):
        return self.path

    def __str__(self):
        return "<dataset>"


ALL_SPLITS = {
    **split_dir("t/images"),
    **split_dir("v/images"),
    **split_dir("vd/images"),
    **split_dir("x/images"),
}


@pytest.mark.parametrize(
    "entries, split, expected",
    [
        ({"train": "t/images"}, (), "t"),
        ({"valid": "vd/images"}, ("val",), "vd"),
        ({"val": "v/images"}, ("valid",), "v"),
        ({"val": "v/images", "valid": "vd/images"}, ("val",), "v"),
        ({"val": "v/images", "valid": "vd/images"}, ("valid",), "vd"),
        ({"val": "", "valid": "vd/images"}, ("val",), "vd"),
        ({"val": "v/images", "valid": None}, ("valid",), "v"),
        ({"train": "t/images", "extra": "x/images"}, ("extra",), "x"),
    ],
)
def test_split_entry_and_aliases(m, root, entries, split, expected):
    yaml_path = make_dataset(root, ALL_SPLITS, entries)
    records = parse(m, yaml_path, *split)
    assert stems(records) == [expected]
    assert records[0].image_path == str(root / expected / "images" / f"{expected}.png")


@pytest.mark.parametrize(
    "text, split, present",
    [
        ("val: v/images\n", "train", "['val']"),
        ("", "train", "[]"),
        ("{}", "train", "[]"),
        ("[]", "train", "[]"),
        ("0", "train", "[]"),
        ("''", "train", "[]"),
        ("false", "train", "[]"),
        ("null", "train", "[]"),
        ("train:\nval: v\n", "train", "['train', 'val']"),
        ("train: ''\n", "train", "['train']"),
        ("train: []\n", "train", "['train']"),
        ("train: 0\n", "train", "['train']"),
        ("val: null\nvalid: ''\n", "val", "['val', 'valid']"),
        ("valid: null\nval: ''\ntrain: t\n", "valid", "['train', 'val', 'valid']"),
        ("valid: a\ntest: b\ntrain:\nval: c\n", "train", "['test', 'train', 'val', 'valid']"),
        ("val: v\n", "Val", "['val']"),
        ("Train: t\nnames: [a]\npath: /data\n1: x\ntrue: y\nextra: z\n", "train", "[]"),
        ("train: t\n", "extra", "['train']"),
    ],
)
def test_missing_split_lists_the_present_split_keys(m, root, text, split, present):
    yaml_path = make_dataset(root, ALL_SPLITS, text)
    with pytest.raises(ValueError) as exc:
        parse(m, yaml_path, split)
    assert str(exc.value) == f"{yaml_path}: no '{split}' split. Present: {present}"


@pytest.mark.parametrize(
    "given",
    [
        pytest.param(lambda root: "ds/data.yaml", id="relative"),
        pytest.param(lambda root: "ds//./data.yaml", id="unnormalised"),
        pytest.param(lambda root: "ds/../ds/data.yaml", id="dotdot"),
        pytest.param(lambda root: root / "ds" / "data.yaml", id="pathlib"),
        pytest.param(lambda root: Where(root / "ds" / "data.yaml"), id="pathlike"),
    ],
)
def test_messages_show_yaml_path_as_given(m, root, monkeypatch, given):
    data_yaml(root / "ds", "val: v\ntest: nowhere\n")
    monkeypatch.chdir(root)
    yaml_path = given(root)
    with pytest.raises(ValueError) as exc:
        parse(m, yaml_path)
    assert str(exc.value) == f"{yaml_path}: no 'train' split. Present: ['test', 'val']"
    with pytest.raises(ValueError) as exc:
        parse(m, yaml_path, "test")
    assert str(exc.value) == f"{yaml_path}: split 'test' points at {root / 'ds' / 'nowhere'}, which does not exist"


@pytest.mark.parametrize("text", ["[1, 2]\n", "hello\n", "5\n", "3.5\n", "true\n"])
def test_top_level_without_get_raises_the_hosts_attribute_error(m, root, text):
    yaml_path = make_dataset(root, {}, text)
    with pytest.raises(AttributeError) as exc:
        parse(m, yaml_path)
    assert str(exc.value) == f"'{type(yaml.safe_load(text)).__name__}' object has no attribute 'get'"


@pytest.mark.parametrize(
    "entry, resolved",
    [
        ("train/images", "ds/train/images"),
        ("./train/./images/", "ds/train/images"),
        ("../up/images", "up/images"),
        ("missing/../gone", "ds/gone"),
        ("{root}/elsewhere/images", "elsewhere/images"),
        ("5", "ds/5"),
        ("1.5", "ds/1.5"),
        ("true", "ds/True"),
        ("[a, b]", "ds/['a', 'b']"),
        ("{a: 1}", "ds/{'a': 1}"),
    ],
)
def test_entry_resolves_against_the_yaml_directory(m, root, entry, resolved):
    yaml_path = data_yaml(root / "ds", f"train: {entry.replace('{root}', str(root))}\n")
    with pytest.raises(ValueError) as exc:
        parse(m, yaml_path)
    assert str(exc.value) == f"{yaml_path}: split 'train' points at {root / resolved}, which does not exist"


def test_relative_yaml_path_resolves_against_the_current_directory(m, root, monkeypatch):
    make_dataset(root / "ds", split_dir("train/images", "a"), "train: train/images\nval: gone\n")
    monkeypatch.chdir(root)
    assert summary(parse(m, "ds/data.yaml")) == [(str(root / "ds/train/images/a.png"), 8, 6, "a", [])]
    with pytest.raises(ValueError) as exc:
        parse(m, "ds/data.yaml", "val")
    assert str(exc.value) == f"ds/data.yaml: split 'val' points at {root / 'ds/gone'}, which does not exist"


@pytest.mark.parametrize(
    "entry, images",
    [
        ("../common/images", "common/images"),
        ("{root}/abs/images", "abs/images"),
        ("5", "ds/5"),
        ("ds_images/../ds_images", "ds/ds_images"),
    ],
)
def test_resolved_entry_is_where_images_are_listed(m, root, entry, images):
    make_dataset(root, split_dir(images, "a"))
    yaml_path = data_yaml(root / "ds", f"train: {entry.replace('{root}', str(root))}\n")
    assert summary(parse(m, yaml_path)) == [(str(root / images / "a.png"), 8, 6, "a", [])]


def test_symlinked_images_dir_finds_labels_beside_its_target(m, root):
    make_dataset(root, {**split_dir("store/imgs", "a"), "ds/train/labels/a.txt": ""})
    (root / "ds/train/images").symlink_to(root / "store/imgs")
    yaml_path = make_dataset(root / "ds", {}, "train: train/images\n")
    assert summary(parse(m, yaml_path)) == [(str(root / "store/imgs/a.png"), 8, 6, "a", [])]
    (root / "store/labels/a.txt").unlink()
    (root / "store/labels").rmdir()
    with pytest.raises(ValueError) as exc:
        parse(m, yaml_path)
    assert str(exc.value) == f"{root / 'store/imgs'}: no sibling 'labels' directory"


def test_entry_naming_a_regular_file_is_a_missing_directory(m, root):
    yaml_path = make_dataset(
        root,
        {"train/images": b"not a directory", "train/labels/a.txt": ""},
        "train: train/images\n",
    )
    with pytest.raises(ValueError) as exc:
        parse(m, yaml_path)
    assert str(exc.value) == f"{yaml_path}: split 'train' points at {root / 'train/images'}, which does not exist"


@pytest.mark.parametrize(
    "files, entry",
    [
        ({"pics/a.png": (8, 6)}, "pics"),
        ({"pics/a.png": (8, 6), "labels": "a regular file"}, "pics"),
        ({"pics/a.png": (8, 6), "pics/labels/a.txt": ""}, "pics"),
        ({"pics/a.png": (8, 6), "Labels/a.txt": ""}, "pics"),
        ({"pics/a.png": (8, 6), "other/labels/a.txt": ""}, "other/../pics/"),
    ],
)
def test_missing_labels_directory_names_the_images_directory(m, root, files, entry):
    yaml_path = make_dataset(root, files, f"train: {entry}\n")
    with pytest.raises(ValueError) as exc:
        parse(m, yaml_path)
    assert str(exc.value) == f"{root / 'pics'}: no sibling 'labels' directory"


@pytest.mark.parametrize("images", ["images", "photos", "labels", "a.b"])
def test_labels_directory_is_always_the_literal_sibling(m, root, images):
    yaml_path = make_dataset(root, split_dir(f"train/{images}", "a"), f"train: train/{images}\n")
    assert summary(parse(m, yaml_path)) == [(str(root / "train" / images / "a.png"), 8, 6, "a", [])]


def load_like_the_host(path):
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)


@pytest.mark.parametrize(
    "content",
    [
        pytest.param(b"train: caf\xe9\n", id="latin-1"),
        pytest.param("train: t\n".encode("utf-16"), id="utf-16"),
        pytest.param(b"train: [unclosed\n", id="syntax"),
        pytest.param(b"train: t\n  bad: indent\n", id="mapping-syntax"),
        pytest.param(b"!!python/object/apply:os.system ['true']\n", id="python-tag"),
        pytest.param(b"train: !custom x\n", id="unknown-tag"),
    ],
)
def test_loading_errors_pass_through_unchanged(m, root, content):
    yaml_path = make_dataset(root, {**split_dir("t/images"), "data.yaml": content})
    with pytest.raises(Exception) as expected:
        load_like_the_host(yaml_path)
    with pytest.raises(type(expected.value)) as exc:
        parse(m, yaml_path)
    assert type(exc.value) is type(expected.value)
    assert str(exc.value) == str(expected.value)


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda root: root / "missing.yaml", FileNotFoundError),
        (lambda root: root / "nodir" / "data.yaml", FileNotFoundError),
        (lambda root: root, IsADirectoryError),
    ],
)
def test_unreadable_data_yaml_raises_the_hosts_error(m, root, make, error):
    with pytest.raises(error):
        parse(m, str(make(root)))


class LoadSpy:
    """Stands in for the module's `yaml`: records the file it is given and what the
    file's state is whenever the description is consulted."""

    def __init__(self, result=None, load=None):
        self.result, self.load = result, load
        self.file, self.asked = None, []

    def safe_load(self, f):
        self.file = f
        self.opened = dict(type=type(f), mode=f.mode, encoding=f.encoding, errors=f.errors, closed=f.closed)
        if self.load:
            return self.load(f)
        spy = self

        class Description(dict):
            def get(self, key, default=None):
                spy.asked.append((key, spy.file.closed))
                return super().get(key, default)

        return Description(self.result)


@pytest.mark.parametrize(
    "entries, split, asked",
    [
        ({"train": "gone"}, "val", ["val", "valid"]),
        ({"train": "gone", "val": "", "valid": None}, "val", ["val", "valid"]),
        ({"val": "gone", "valid": "gone"}, "val", ["val"]),
        ({"val": "gone"}, "valid", ["valid", "val"]),
        ({"val": "gone"}, "train", ["train"]),
    ],
)
def test_data_yaml_is_closed_before_the_description_is_read(m, root, monkeypatch, entries, split, asked):
    yaml_path = make_dataset(root, {}, "ignored: true\n")
    spy = LoadSpy(entries)
    monkeypatch.setattr(m, "yaml", spy)
    with pytest.raises(ValueError):
        parse(m, yaml_path, split)
    assert spy.opened == dict(type=io.TextIOWrapper, mode="r", encoding="utf-8", errors="strict", closed=False)
    assert spy.asked == [(key, True) for key in asked]


def test_data_yaml_is_closed_when_loading_fails(m, root, monkeypatch):
    yaml_path = make_dataset(root, {}, "train: [unclosed\n")
    spy = LoadSpy(load=yaml.safe_load)
    monkeypatch.setattr(m, "yaml", spy)
    with pytest.raises(yaml.YAMLError):
        parse(m, yaml_path)
    assert spy.file.closed


def test_data_yaml_is_read_with_universal_newlines(m, root, monkeypatch):
    yaml_path = make_dataset(root, {}, "val: gone\r\ntrain: t/images\rtest: x\n")
    texts = []
    monkeypatch.setattr(m, "yaml", types.SimpleNamespace(safe_load=lambda f: texts.append(f.read())))
    with pytest.raises(ValueError) as exc:
        parse(m, yaml_path)
    assert texts == ["val: gone\ntrain: t/images\ntest: x\n"]
    assert str(exc.value) == f"{yaml_path}: no 'train' split. Present: []"


def test_module_yaml_is_looked_up_at_each_call(m, root, monkeypatch):
    yaml_path = make_dataset(root, {**split_dir("t/images", "a"), **split_dir("u/images", "b")}, "train: t/images\n")
    assert stems(parse(m, yaml_path)) == ["a"]
    monkeypatch.setattr(m, "yaml", types.SimpleNamespace(safe_load=lambda f: {"train": "u/images"}))
    assert stems(parse(m, yaml_path)) == ["b"]


def test_module_path_is_looked_up_at_each_call(m, root, monkeypatch):
    real = make_dataset(root / "ds", split_dir("t/images", "a"), "train: t/images\n")
    wanted = Where("/nowhere/data.yaml")
    calls = []

    def redirecting(*args):
        calls.append(args)
        return pathlib.Path(real) if args and args[0] is wanted else pathlib.Path(*args)

    monkeypatch.setattr(m, "Path", redirecting)
    assert summary(parse(m, wanted)) == [(str(root / "ds/t/images/a.png"), 8, 6, "a", [])]
    assert calls[0] == (wanted,)
    with pytest.raises(ValueError) as exc:
        parse(m, wanted, "val")
    assert str(exc.value) == "<dataset>: no 'val' split. Present: ['train']"


def _refuse(*args, **kwargs):
    raise AssertionError("images_root was read")


# Every operation on it fails, so any use of images_root shows.
Untouchable = type(
    "Untouchable",
    (),
    {
        name: _refuse
        for name in (
            "__str__",
            "__repr__",
            "__format__",
            "__fspath__",
            "__bool__",
            "__eq__",
            "__ne__",
            "__hash__",
            "__len__",
            "__iter__",
            "__getattr__",
            "__index__",
            "__int__",
            "__float__",
            "__truediv__",
            "__rtruediv__",
        )
    },
)


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda root: None, id="none"),
        pytest.param(lambda root: "/does/not/exist", id="missing"),
        pytest.param(lambda root: str(root / "u/images"), id="other-split"),
        pytest.param(lambda root: 0, id="int"),
        pytest.param(lambda root: Untouchable(), id="untouchable"),
    ],
)
def test_images_root_is_never_read(m, root, make):
    images_root = make(root)
    yaml_path = make_dataset(root, {**split_dir("t/images", "a"), **split_dir("u/images", "b")}, "train: t/images\n")
    expected = summary(parse(m, yaml_path))
    assert (
        summary(parse(m, yaml_path, images_root=images_root))
        == expected
        == [(str(root / "t/images/a.png"), 8, 6, "a", [])]
    )


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda f, p, ls, s: f(p, ls, "unused", s), id="positional"),
        pytest.param(lambda f, p, ls, s: f(p, ls, "unused", split=s), id="split-keyword"),
        pytest.param(
            lambda f, p, ls, s: f(split=s, images_root="unused", labelspace=ls, yaml_path=p),
            id="keywords",
        ),
        pytest.param(lambda f, p, ls, s: f(p, images_root="unused", split=s, labelspace=ls), id="mixed"),
    ],
)
def test_body_receives_the_callers_objects(m, root, monkeypatch, call):
    yaml_path = Where(make_dataset(root, {}, "train: gone\n"))
    split = "".join(["ext", "ra"])
    spy = LoadSpy({"train": "gone"})
    paths = []
    monkeypatch.setattr(m, "yaml", spy)
    monkeypatch.setattr(m, "Path", lambda *args: paths.append(args) or pathlib.Path(*args))
    with pytest.raises(ValueError) as exc:
        call(m.parse_yolo, yaml_path, RecordingLabelSpace({}), split)
    assert str(exc.value) == "<dataset>: no 'extra' split. Present: ['train']"
    assert paths[0][0] is yaml_path
    assert spy.asked[0][0] is split


def test_split_defaults_to_train_and_failed_binding_never_starts(m, root, monkeypatch):
    yaml_path = make_dataset(root, {}, "val: gone\n")
    spy = LoadSpy({"val": "gone"})
    paths = []
    monkeypatch.setattr(m, "yaml", spy)
    monkeypatch.setattr(m, "Path", lambda *args: paths.append(args) or pathlib.Path(*args))
    ls = RecordingLabelSpace({})
    for bad in (
        lambda: m.parse_yolo(yaml_path, ls),
        lambda: m.parse_yolo(yaml_path, ls, "r", "train", "extra"),
        lambda: m.parse_yolo(yaml_path, ls, "r", yaml_path=yaml_path),
    ):
        with pytest.raises(TypeError):
            bad()
    assert paths == [] and spy.file is None
    with pytest.raises(ValueError, match=r": no 'train' split\. Present: \['val'\]$"):
        m.parse_yolo(yaml_path, ls, "r")
    assert spy.asked[0][0] == "train"


def test_calls_keep_no_state(m, root):
    yaml_path = make_dataset(root, split_dir("t/images", "a"), "train: t/images\nval: gone\n")
    before = dict(vars(m))
    first = parse(m, yaml_path)
    with pytest.raises(ValueError):
        parse(m, yaml_path, "val")
    second = parse(m, yaml_path)
    assert summary(first) == summary(second)
    assert first is not second and first[0] is not second[0]
    assert list(vars(m)) == list(before) and all(vars(m)[k] is v for k, v in before.items())
