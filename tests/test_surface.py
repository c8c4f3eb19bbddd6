"""The module's public face: what importing it does, the namespace it leaves, and
the seven functions as callers and tools see them (attributes, signatures,
help text, argument binding, pickling)."""

import builtins
import collections
import copy
import importlib
import importlib.metadata
import inspect
import json
import os
import pathlib
import pickle
import pydoc
import re
import subprocess
import sys
import textwrap
import traceback
import types
import typing
import warnings
import weakref

import cv2
import numpy
import pytest
import yaml
from conftest import make_dataset
from hypothesis import given, settings
from hypothesis import strategies as st

import velmor_rt.data.labelspace
import velmor_rt.data.parsers.dispatch
import velmor_rt.data.schema

MODULE = "velmor_rt.data.parsers.yolo_txt"

MODULE_DOC = (
    "YOLO/Roboflow text parser \u2014 one .txt of normalised coordinates per image.\n"
    "\n"
    "Pointed at a `data.yaml`, which is the only file in a YOLO export that names\n"
    "the classes. Everything else is convention: images under `<split>/images/`,\n"
    "labels under `<split>/labels/` with the same stem and a `.txt` extension.\n"
    "\n"
    "Two line shapes are accepted, because exporters emit both under the same\n"
    "extension and give no signal which you have:\n"
    "\n"
    "    cls cx cy w h" + " " * 21 + "axis-aligned box, 5 fields\n"
    "    cls x1 y1 x2 y2 ... xn yn" + " " * 9 + "polygon / oriented box, odd field count\n"
    "\n"
    "**Polygons are converted to their axis-aligned bounding box, and the conversion\n"
    "is counted and warned about.** This model detects axis-aligned rectangles, so\n"
    "a polygon carries information it cannot represent, and silently discarding\n"
    "that is how someone concludes the model is broken when it was the import that\n"
    "threw the shape away. The same decision, and the same warning, as a rotated\n"
    "CVAT `<box>` \u2014 see cvat_xml.\n"
    "\n"
    "Coordinates are normalised to [0, 1] in a YOLO file. They are multiplied out by\n"
    "the real image size, which means the image must be readable at parse time.\n"
    "Image dimensions are NOT recorded anywhere in a YOLO label file \u2014 this is the\n"
    "format's one genuine deficiency, and it is why a missing image is fatal here\n"
    "rather than a warning.\n"
)

IMAGE_SIZE_DOC = (
    "(width, height) of an image on disk, or a hard error.\n"
    "\n"
    "    A YOLO label file stores only normalised coordinates, so without the real\n"
    "    size there is no way to recover pixels \u2014 this cannot degrade gracefully.\n"
    "    "
)
PARSE_YOLO_DOC = (
    "Parse one split of a YOLO dataset described by `data.yaml`.\n"
    "\n"
    "    `images_root` is accepted for interface symmetry with the other parsers and\n"
    "    is unused: a YOLO export locates its images relative to the yaml, and\n"
    "    honouring an override would silently pair labels with the wrong images.\n"
    "    "
)
CLASS_NAME_DOC = (
    "Resolve a numeric class id through data.yaml's `names`.\n"
    "\n"
    "    `names` is a list in older exports and a {id: name} map in newer ones, and\n"
    "    both appear in the wild.\n"
    "    "
)

GEOMETRY = {"w": "int", "h": "int", "return": "np.ndarray"}
# name -> (annotations in parameter order then "return", docstring, __defaults__)
FUNCTIONS = {
    "_image_size": ({"path": "str", "return": "tuple[int, int]"}, IMAGE_SIZE_DOC, None),
    "_find_image": ({"labels_dir": "Path", "stem": "str", "return": "Path | None"}, None, None),
    "parse_yolo": (
        {
            "yaml_path": "str",
            "labelspace": "LabelSpace",
            "images_root": "str",
            "split": "str",
            "return": "list[ImageRecord]",
        },
        PARSE_YOLO_DOC,
        ("train",),
    ),
    "_class_name": (
        {"spec": "dict", "raw": "str", "where": "str", "return": "str"},
        CLASS_NAME_DOC,
        None,
    ),
    "_from_cxcywh": ({"v": "np.ndarray", **GEOMETRY}, None, None),
    "_from_polygon": ({"v": "np.ndarray", **GEOMETRY}, None, None),
    "_clip": ({"box": "np.ndarray", **GEOMETRY}, None, None),
}

NAMESPACE = [
    "os",
    "warnings",
    "Counter",
    "Path",
    "cv2",
    "np",
    "yaml",
    "LabelSpace",
    "ImageRecord",
    "Instance",
    "require_finite",
    "IMAGE_EXTS",
    *FUNCTIONS,
]

IMPORTS = """\
import os
import warnings
from collections import Counter
from pathlib import Path
import cv2
import numpy as np
import yaml
from velmor_rt.data.labelspace import LabelSpace
from velmor_rt.data.schema import ImageRecord, Instance
from velmor_rt.data.parsers.dispatch import require_finite
IMAGE_EXTS = ('.jpg', '.jpeg', '.png', '.bmp', '.tif', '.tiff', '.webp')
"""


def twin_source():
    """A pure-Python module with the same face, as the reference for binding and help."""
    lines = [repr(MODULE_DOC), IMPORTS]
    for name, (ann, doc, defaults) in FUNCTIONS.items():
        params = [f"{p}: {a!r}" for p, a in ann.items() if p != "return"]
        if defaults:
            params[-1] += f" = {defaults[0]!r}"
        lines.append(f"def {name}({', '.join(params)}) -> {ann['return']!r}:\n    {doc!r}\n")
    return "\n".join(lines)


def twin(name):
    mod = types.ModuleType(name)
    exec(twin_source(), vars(mod))
    return mod


# Python functions with the same names, parameters and __module__.
REFERENCE = twin(MODULE)


def test_module_identity_and_docstring(m):
    assert m.__name__ == MODULE
    assert m.__package__ == "velmor_rt.data.parsers"
    assert m.__spec__.name == MODULE
    assert m.__doc__ == MODULE_DOC
    lines = m.__doc__.splitlines()
    assert len(lines) == 24
    assert [i + 1 for i, line in enumerate(lines) if "\u2014" in line] == [1, 18, 22]
    assert lines[9][38:].startswith("axis-aligned") and lines[9][37] == " "
    assert lines[10][38:].startswith("polygon") and lines[10][37] == " "


def test_namespace_in_binding_order():
    # A fresh interpreter: tests that delete and restore an attribute move it to the end.
    code = f"import json, {MODULE} as m; print(json.dumps([k for k in vars(m) if not k.startswith('__')]))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert json.loads(out) == NAMESPACE


def test_image_exts(m):
    assert type(m.IMAGE_EXTS) is tuple
    assert m.IMAGE_EXTS == (".jpg", ".jpeg", ".png", ".bmp", ".tif", ".tiff", ".webp")


@pytest.mark.parametrize(
    "name, obj",
    [
        ("os", os),
        ("warnings", warnings),
        ("Counter", collections.Counter),
        ("Path", pathlib.Path),
        ("cv2", cv2),
        ("np", numpy),
        ("yaml", yaml),
        ("LabelSpace", velmor_rt.data.labelspace.LabelSpace),
        ("ImageRecord", velmor_rt.data.schema.ImageRecord),
        ("Instance", velmor_rt.data.schema.Instance),
        ("require_finite", velmor_rt.data.parsers.dispatch.require_finite),
    ],
)
def test_imported_names_are_the_hosts_objects(m, name, obj):
    assert getattr(m, name) is obj


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_attributes(m, name):
    ann, doc, defaults = FUNCTIONS[name]
    f = getattr(m, name)
    assert f.__name__ == f.__qualname__ == name
    assert f.__module__ == MODULE
    assert f.__doc__ == doc
    assert f.__defaults__ == defaults and type(f.__defaults__) is type(defaults)
    assert f.__kwdefaults__ is None
    assert type(f.__annotations__) is dict
    assert list(f.__annotations__.items()) == list(ann.items())
    assert f.__globals__ is vars(m)
    assert inspect.isroutine(f) and callable(f)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_dict_holds_attributes(m, monkeypatch, name):
    f = getattr(m, name)
    monkeypatch.setattr(f, "marker", name, raising=False)
    assert f.marker == name
    assert vars(f) == {"marker": name}
    assert all(not hasattr(getattr(m, other), "marker") for other in FUNCTIONS if other != name)


@pytest.mark.parametrize(
    "name, text",
    [
        ("_image_size", "(path: 'str') -> 'tuple[int, int]'"),
        ("_find_image", "(labels_dir: 'Path', stem: 'str') -> 'Path | None'"),
        (
            "parse_yolo",
            "(yaml_path: 'str', labelspace: 'LabelSpace', images_root: 'str', split: 'str' = 'train')"
            " -> 'list[ImageRecord]'",
        ),
        ("_class_name", "(spec: 'dict', raw: 'str', where: 'str') -> 'str'"),
        ("_from_cxcywh", "(v: 'np.ndarray', w: 'int', h: 'int') -> 'np.ndarray'"),
        ("_from_polygon", "(v: 'np.ndarray', w: 'int', h: 'int') -> 'np.ndarray'"),
        ("_clip", "(box: 'np.ndarray', w: 'int', h: 'int') -> 'np.ndarray'"),
    ],
)
def test_signature(m, name, text):
    sig = inspect.signature(getattr(m, name))
    assert str(sig) == text
    assert sig == inspect.signature(getattr(REFERENCE, name))


def test_type_hints_resolve_in_the_module(m):
    Path, LabelSpace = pathlib.Path, velmor_rt.data.labelspace.LabelSpace
    ImageRecord, ndarray = velmor_rt.data.schema.ImageRecord, numpy.ndarray
    assert typing.get_type_hints(m.parse_yolo) == {
        "yaml_path": str,
        "labelspace": LabelSpace,
        "images_root": str,
        "split": str,
        "return": list[ImageRecord],
    }
    assert typing.get_type_hints(m._image_size) == {"path": str, "return": tuple[int, int]}
    assert typing.get_type_hints(m._find_image) == {
        "labels_dir": Path,
        "stem": str,
        "return": Path | None,
    }
    assert typing.get_type_hints(m._class_name) == {
        "spec": dict,
        "raw": str,
        "where": str,
        "return": str,
    }
    for name in ("_from_cxcywh", "_from_polygon", "_clip"):
        hints = typing.get_type_hints(getattr(m, name))
        assert list(hints.values()) == [ndarray, int, int, ndarray]


def help_text(obj):
    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


def test_help_on_the_module_matches_a_python_module(m, monkeypatch):
    ref = twin("yolo_twin")
    monkeypatch.setitem(sys.modules, "yolo_twin", ref)
    # A Python module gains its warning registry once a warning is attributed to
    # its code; ours holds one from import.
    ref.__warningregistry__ = m.__warningregistry__
    ours, theirs = help_text(m), help_text(ref)
    # The title, the NAME line and FILE differ only by the module's name and location.

    def strip(text):
        return text.split("DESCRIPTION", 1)[1].split("\nFILE", 1)[0]

    assert strip(ours) == strip(theirs)
    functions = ours.split("FUNCTIONS\n", 1)[1].split("\nDATA", 1)[0]
    assert functions.lstrip().startswith("parse_yolo(")
    assert "split: 'str' = 'train'" in functions and ") -> 'list[ImageRecord]'" in functions
    assert "`images_root` is accepted for interface symmetry" in functions
    assert f"NAME\n    {MODULE} - YOLO/Roboflow text parser \u2014 one .txt" in ours


@pytest.mark.parametrize("name", FUNCTIONS)
def test_help_on_each_function_matches_a_python_function(m, name):
    ours = pydoc.render_doc(getattr(m, name), title="Help on %s:", renderer=pydoc.plaintext)
    assert ours == pydoc.render_doc(getattr(REFERENCE, name), title="Help on %s:", renderer=pydoc.plaintext)
    assert ours.startswith(f"Help on function {name} in module {MODULE}:\n\n{name}(")


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_are_python_functions_whose_code_lives_in_the_module_file(m, name):
    f = getattr(m, name)
    assert type(f) is types.FunctionType and type(f).__module__ == "builtins"
    assert f.__builtins__ is builtins.__dict__
    assert inspect.getfile(f) == f.__code__.co_filename == m.__file__
    # Like the module itself, the functions have no source to show.
    assert inspect.getsourcefile(f) is None and inspect.getsourcefile(m) is None
    with pytest.raises(OSError, match="source code not available"):
        inspect.getsource(f)


def test_an_error_in_a_body_is_raised_from_the_functions_frame(m, tmp_path):
    missing = str(tmp_path / "missing.png")
    with pytest.raises(ValueError) as excinfo:
        m._image_size(missing)
    last = traceback.extract_tb(excinfo.value.__traceback__)[-1]
    assert (last.filename, last.lineno, last.name, last.line) == (m.__file__, 1, "_image_size", "")
    text = "".join(traceback.format_exception(excinfo.value))
    assert text.endswith(
        f'File "{m.__file__}", line 1, in _image_size\nValueError: {missing}: cannot read image.'
        " YOLO labels are normalised, so the image is required to recover pixel coordinates.\n"
    )


@pytest.mark.parametrize("name", FUNCTIONS)
def test_repr(m, name):
    f = getattr(m, name)
    found = re.fullmatch(rf"<function {name} at (0x[0-9a-f]+)>", repr(f))
    assert found and int(found[1], 16) == id(f)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_pickle_copy_and_weakref_keep_identity(m, name):
    f = getattr(m, name)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(f, protocol)) is f
    assert copy.copy(f) is f
    assert copy.deepcopy({"f": [f]})["f"][0] is f
    ref = weakref.ref(f)
    assert ref() is f


def test_stored_on_a_class_it_binds_as_a_method(m):
    class Holder:
        clip = m._clip

    class Reference:
        clip = REFERENCE._clip

    obj = Holder()
    assert Holder.clip is m._clip and Holder.__dict__["clip"] is m._clip
    assert obj.clip.__self__ is obj and obj.clip.__func__ is m._clip
    assert str(inspect.signature(obj.clip)) == "(w: 'int', h: 'int') -> 'np.ndarray'"
    for call in (lambda o: o.clip(1, 2, 3), lambda o: o.clip(box=1, w=2, h=3), lambda o: o.clip()):
        with pytest.raises(TypeError) as ours:
            call(obj)
        with pytest.raises(TypeError) as theirs:
            call(Reference())
        assert str(ours.value) == str(theirs.value)


def test_importing_again_gives_the_same_module(m):
    import velmor_rt.data.parsers
    from velmor_rt.data.parsers import yolo_txt

    assert importlib.import_module(MODULE) is m
    assert yolo_txt is m and sys.modules[MODULE] is m
    assert velmor_rt.data.parsers.yolo_txt is m


# Calls as (function name, call); each must fail exactly as the Python reference does.
BAD_CALLS = [
    pytest.param("parse_yolo", lambda f: f(), id="parse_yolo()"),
    pytest.param("parse_yolo", lambda f: f(1), id="parse_yolo(1)"),
    pytest.param("parse_yolo", lambda f: f(1, 2), id="parse_yolo(1, 2)"),
    pytest.param("parse_yolo", lambda f: f(1, 2, 3, 4, 5), id="parse_yolo(1, 2, 3, 4, 5)"),
    pytest.param("parse_yolo", lambda f: f(1, 2, 3, yaml_path=1), id="parse_yolo(1, 2, 3, yaml_path=1)"),
    pytest.param("parse_yolo", lambda f: f(1, 2, 3, 4, split=4), id="parse_yolo(1, 2, 3, 4, split=4)"),
    pytest.param("parse_yolo", lambda f: f(1, 2, 3, splt=4), id="parse_yolo(1, 2, 3, splt=4)"),
    pytest.param("parse_yolo", lambda f: f(1, 2, 3, Split=4), id="parse_yolo(1, 2, 3, Split=4)"),
    pytest.param("parse_yolo", lambda f: f(1, 2, 3, bogus=4), id="parse_yolo(1, 2, 3, bogus=4)"),
    pytest.param("parse_yolo", lambda f: f(1, 2, 3, 4, 5, bogus=6), id="parse_yolo(1, 2, 3, 4, 5, bogus=6)"),
    pytest.param(
        "parse_yolo",
        lambda f: f(1, 2, 3, 4, 5, yaml_path=6),
        id="parse_yolo(1, 2, 3, 4, 5, yaml_path=6)",
    ),
    pytest.param("parse_yolo", lambda f: f(split="val"), id='parse_yolo(split="val")'),
    pytest.param(
        "parse_yolo",
        lambda f: f(labelspace=1, images_root=2),
        id="parse_yolo(labelspace=1, images_root=2)",
    ),
    pytest.param(
        "parse_yolo",
        lambda f: f(1, 2, 3, **{"\ud800": 4}),
        id='parse_yolo(1, 2, 3, **{"\\ud800": 4})',
    ),
    pytest.param(
        "parse_yolo",
        lambda f: f(**{"yaml_path": 1}, **{"yaml_path": 2}),
        id='parse_yolo(**{"yaml_path": 1}, **{"yaml_path": 2})',
    ),
    pytest.param("parse_yolo", lambda f: f(**{1: 2}), id="parse_yolo(**{1: 2})"),
    pytest.param("parse_yolo", lambda f: f(*1), id="parse_yolo(*1)"),
    pytest.param("_image_size", lambda f: f(), id="_image_size()"),
    pytest.param("_image_size", lambda f: f(1, 2), id="_image_size(1, 2)"),
    pytest.param("_image_size", lambda f: f(path=1, stem=2), id="_image_size(path=1, stem=2)"),
    pytest.param("_find_image", lambda f: f(1), id="_find_image(1)"),
    pytest.param(
        "_find_image",
        lambda f: f(stem=1, labels_dir=2, stems=3),
        id="_find_image(stem=1, labels_dir=2, stems=3)",
    ),
    pytest.param("_class_name", lambda f: f({}, "0"), id='_class_name({}, "0")'),
    pytest.param(
        "_class_name",
        lambda f: f({}, "0", "x:1", where="x:1"),
        id='_class_name({}, "0", "x:1", where="x:1")',
    ),
    pytest.param("_from_cxcywh", lambda f: f(1, 2, 3, v=1), id="_from_cxcywh(1, 2, 3, v=1)"),
    pytest.param("_from_polygon", lambda f: f(*range(10)), id="_from_polygon(*range(10))"),
    pytest.param("_clip", lambda f: f(), id="_clip()"),
    pytest.param("_clip", lambda f: f(1, w=2, H=3), id="_clip(1, w=2, H=3)"),
    pytest.param("_clip", lambda f: f(1, 2, 3, 4), id="_clip(1, 2, 3, 4)"),
]


@pytest.mark.parametrize("name, call", BAD_CALLS)
def test_binding_errors_read_as_pythons(m, name, call):
    with pytest.raises(TypeError) as theirs:
        call(getattr(REFERENCE, name))
    with pytest.raises(TypeError) as ours:
        call(getattr(m, name))
    assert str(ours.value) == str(theirs.value)


BINDING_MESSAGE = re.compile(
    r"\w+\(\) (missing \d+ required|takes (from )?\d+|got an unexpected keyword|got multiple values)"
)


def keyword_names(params):
    near = st.sampled_from(params).flatmap(lambda p: st.sampled_from([p, p.upper(), p[:-1], p + "s", p[1:], "_" + p]))
    return st.one_of(near, st.sampled_from(params), st.text(min_size=1, max_size=12))


@settings(max_examples=300, deadline=None)
@given(data=st.data())
def test_binding_agrees_with_python_on_any_call(data):
    m = importlib.import_module(MODULE)
    name = data.draw(st.sampled_from(list(FUNCTIONS)))
    params = [p for p in FUNCTIONS[name][0] if p != "return"]
    args = list(range(data.draw(st.integers(0, len(params) + 2))))
    kwargs = data.draw(st.dictionaries(keyword_names(params), st.integers(), max_size=len(params) + 1))
    try:
        getattr(REFERENCE, name)(*args, **kwargs)
    except TypeError as exc:
        expected = str(exc)
    else:
        expected = None
    try:
        getattr(m, name)(*args, **kwargs)
    except TypeError as exc:
        if expected is None:
            assert not BINDING_MESSAGE.match(str(exc)), "a bindable call was refused"
        else:
            assert str(exc) == expected
    except Exception:
        assert expected is None, "an unbindable call reached the body"
    else:
        assert expected is None


def test_calls_leave_the_namespace_unchanged(m):
    before = dict(vars(m))
    attrs = {name: (getattr(m, name).__defaults__, dict(getattr(m, name).__annotations__)) for name in FUNCTIONS}
    for name in FUNCTIONS:
        nparams = len([p for p in FUNCTIONS[name][0] if p != "return"])
        for args in ([None] * nparams, []):
            try:
                getattr(m, name)(*args)
            except Exception:
                pass
    assert list(vars(m)) == list(before)
    assert all(vars(m)[k] is v for k, v in before.items())
    assert attrs == {name: (getattr(m, name).__defaults__, getattr(m, name).__annotations__) for name in FUNCTIONS}
    assert all(vars(getattr(m, name)) == {} for name in FUNCTIONS)


def run_python(code):
    """Run `code` in a fresh interpreter of this environment; return what it printed as JSON."""
    done = subprocess.run(
        [sys.executable, "-I", "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


# Two calls under the default warning filters: one whose coordinate overflows
# float32 (NumPy warns, then the line fails), one with a polygon (the walk warns);
# the label space warns for its caller on every line.
WARNING_SITES = """
import builtins, inspect, json, sys, warnings
import {module} as m
from velmor_rt.data.labelspace import LabelSpace

class Noisy(LabelSpace):
    def category_id(self, name, context=None):
        warnings.warn("from the label space", stacklevel=2)
        return super().category_id(name, context)

before = dict(vars(m))
with warnings.catch_warnings(record=True) as caught:
    try:
        m.parse_yolo(sys.argv[1], Noisy({{"cat": 0}}), "")
    except ValueError:
        pass
    line = inspect.currentframe().f_lineno + 1
    m.parse_yolo(sys.argv[2], Noisy({{"cat": 0}}), "")
same = list(vars(m)) == list(before) and all(vars(m)[k] is v for k, v in before.items())
sites = [[w.category.__name__, str(w.message), w.filename, w.lineno] for w in caught]
print(json.dumps([sites, line, m.__file__, same, m.__builtins__ is builtins.__dict__, len(m.__warningregistry__)]))
"""


def test_warnings_point_at_the_functions_frame_and_leave_the_namespace_unchanged(tmp_path):
    names = {"train": "images", "names": ["cat"]}
    overflowing, polygon = (
        make_dataset(tmp_path / kind, {"images/a.png": (8, 8), "labels/a.txt": line}, names)
        for kind, line in [("overflow", "0 0.5 1e39 0.5 0.5\n"), ("polygon", "0 .1 .1 .5 .1 .5 .5\n")]
    )
    done = subprocess.run(
        [sys.executable, "-I", "-c", WARNING_SITES.format(module=MODULE), overflowing, polygon],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    sites, line, file, same, builtins_bound, registered = json.loads(done.stdout)
    # NumPy's own warning and a callback's stacklevel=2 land on the function's
    # frame, as they would on a Python module's line, and the module's registry
    # holds them: the label space's second warning, from the same place, is not
    # shown again. The module's own warning lands on its caller's line.
    assert sites == [
        ["UserWarning", "from the label space", file, 1],
        ["RuntimeWarning", "overflow encountered in cast", file, 1],
        ["UserWarning", f"{polygon}: polygon converted to axis-aligned box (x1)", "<string>", line],
    ]
    assert same and builtins_bound and registered > 1


def refuse(*args):
    raise LookupError("replaced code")


# A label file whose lines reach every function the walk calls after the first
# category_id call: line 2 is a polygon, and a second image follows.
LINES = "0 .5 .5 .2 .2\n0 .1 .1 .5 .1 .5 .5\n"


@pytest.mark.parametrize("name", ["_image_size", "_class_name", "_from_cxcywh", "_from_polygon", "_clip"])
def test_code_replaced_during_a_call_is_the_code_run(m, monkeypatch, tmp_path, name):
    files = {"images/a.png": (8, 8), "labels/a.txt": LINES, "images/b.png": (8, 8), "labels/b.txt": LINES}
    yaml_path = make_dataset(tmp_path, files, {"train": "images", "names": ["cat"]})
    f = getattr(m, name)

    class Replacing:
        def category_id(self, label, context=None):
            monkeypatch.setattr(f, "__code__", refuse.__code__)
            return 0

    with pytest.raises(LookupError, match="replaced code"):
        m.parse_yolo(yaml_path, Replacing(), "")
    monkeypatch.undo()
    with pytest.warns(UserWarning, match="polygon converted"):
        assert len(m.parse_yolo(yaml_path, velmor_rt.data.labelspace.LabelSpace({"cat": 0}), "")) == 2


def test_import_binds_in_order_through_the_import_machinery_and_reads_no_file():
    got = run_python(
        f"""
        import builtins, json, sys
        import os, warnings, collections, pathlib, cv2, numpy, yaml
        import velmor_rt.data.labelspace, velmor_rt.data.schema, velmor_rt.data.parsers.dispatch
        calls, opened = [], []
        real = builtins.__import__
        def recording(name, globals=None, locals=None, fromlist=(), level=0):
            if globals is not None and globals.get("__name__") == {MODULE!r}:
                calls.append([name, list(fromlist or ()), level, globals.get("__package__")])
            return real(name, globals, locals, fromlist, level)
        builtins.__import__ = recording
        sys.addaudithook(lambda event, args: event == "open" and opened.append(str(args[0])))
        import {MODULE}
        builtins.__import__ = real
        print(json.dumps([calls, opened]))
        """
    )
    pkg = "velmor_rt.data.parsers"
    assert got == [
        [
            ["os", [], 0, pkg],
            ["warnings", [], 0, pkg],
            ["collections", ["Counter"], 0, pkg],
            ["pathlib", ["Path"], 0, pkg],
            ["cv2", [], 0, pkg],
            ["numpy", [], 0, pkg],
            ["yaml", [], 0, pkg],
            ["labelspace", ["LabelSpace"], 2, pkg],
            ["schema", ["ImageRecord", "Instance"], 2, pkg],
            ["dispatch", ["require_finite"], 1, pkg],
        ],
        [],
    ]


# Installs a finder in front of the import machinery: `hidden` modules are missing,
# `broken` ones raise while they execute. Then imports the module, reports, removes
# the finder and imports again.
IMPORT_FAILURE = """
import importlib, importlib.util, json, sys
hidden, broken = {hidden!r}, {broken!r}

class Loader:
    def create_module(self, spec):
        return None
    def exec_module(self, module):
        raise RuntimeError("broken " + module.__name__)

class Finder:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in hidden:
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
        if name in broken:
            return importlib.util.spec_from_loader(name, Loader())
        return None

for name in broken:
    sys.modules.pop(name, None)
finder = Finder()
sys.meta_path.insert(0, finder)
try:
    importlib.import_module({module!r})
    failure = None
except Exception as exc:
    failure = [type(exc).__name__, str(exc), getattr(exc, "name", None)]
registered = {module!r} in sys.modules
sys.meta_path.remove(finder)
for name in broken:
    sys.modules.pop(name, None)
again = importlib.import_module({module!r})
names = [k for k in vars(again) if not k.startswith("__")]
print(json.dumps([failure, registered, names, again.np.__name__, again.yaml.__name__]))
"""


@pytest.mark.parametrize(
    "hidden, broken, failure",
    [
        (["cv2"], [], ["ModuleNotFoundError", "No module named 'cv2'", "cv2"]),
        (["numpy"], [], ["ModuleNotFoundError", "No module named 'numpy'", "numpy"]),
        (["yaml"], [], ["ModuleNotFoundError", "No module named 'yaml'", "yaml"]),
        ([], ["yaml"], ["RuntimeError", "broken yaml", None]),
        (
            [],
            ["velmor_rt.data.parsers.dispatch"],
            ["RuntimeError", "broken velmor_rt.data.parsers.dispatch", None],
        ),
    ],
)
def test_failed_import_propagates_and_is_not_registered(hidden, broken, failure):
    got = run_python(IMPORT_FAILURE.format(hidden=hidden, broken=broken, module=MODULE))
    assert got == [failure, False, NAMESPACE, "numpy", "yaml"]


@pytest.mark.parametrize(
    "sibling, name",
    [
        ("velmor_rt.data.labelspace", "LabelSpace"),
        ("velmor_rt.data.schema", "ImageRecord"),
        ("velmor_rt.data.schema", "Instance"),
        ("velmor_rt.data.parsers.dispatch", "require_finite"),
    ],
)
def test_sibling_without_a_name_fails_as_from_import_does(sibling, name):
    got = run_python(
        f"""
        import importlib, json, sys
        import {sibling} as sibling
        kept = getattr(sibling, {name!r})
        delattr(sibling, {name!r})
        try:
            from {sibling} import {name}
        except ImportError as exc:
            expected = [type(exc).__name__, str(exc), exc.name, exc.path]
        try:
            importlib.import_module({MODULE!r})
        except ImportError as exc:
            got = [type(exc).__name__, str(exc), exc.name, exc.path]
        registered = {MODULE!r} in sys.modules
        setattr(sibling, {name!r}, kept)
        again = importlib.import_module({MODULE!r})
        print(json.dumps([expected, got, registered, getattr(again, {name!r}) is kept]))
        """
    )
    expected, ours, registered, rebound = got
    assert ours == expected
    assert ours[1].startswith(f"cannot import name '{name}' from '{sibling}' (")
    assert not registered and rebound


def test_the_distribution_adds_only_its_own_files_to_the_hosts_package(m):
    """The host's package is not ours: no __init__.py of it, nor any other file of the host."""
    files = {
        f.as_posix().removeprefix("velmor_rt/data/parsers/")
        for f in importlib.metadata.files("velmor-rt-yolo-txt")
        if f.as_posix().startswith("velmor_rt/data/parsers/") and "__pycache__" not in f.parts
    }
    check = "yolo_txt_check/"
    assert files == {
        os.path.basename(m.__file__),
        "yolo_txt.pyi",
        "py.typed",
        "_yolo_txt_core.py",
        "_yolo_txt_executor.py",
        "yolo_txt_parallel.py",
        "yolo_txt_cli.py",
        *(
            check + name
            for name in (
                "__init__.py",
                "boxes.py",
                "check.py",
                "cli.py",
                "cluster.py",
                "console.py",
                "decoder_lines.py",
                "host.py",
                "model.py",
                "page_facts.py",
                "samples.py",
                "shard.py",
                "stems.py",
                "walk.py",
            )
        ),
        # The stand-ins for the host's modules, under the checker's own names.
        *(
            check + "standins/" + name
            for name in ("__init__.py", "labelspace.py", "schema.py", "parsers/__init__.py", "parsers/dispatch.py")
        ),
        *(
            check + "findings/" + name
            for name in (
                "__init__.py",
                "base.py",
                "clamped_box.py",
                "classes.py",
                "duplicate_line.py",
                "identical.py",
                "ignored_path_key.py",
                "nc_mismatch.py",
                "near.py",
                "orphan_label.py",
                "same_directory.py",
                "similar.py",
                "tiny_box.py",
                "truncated_image.py",
            )
        ),
        *(check + "output/" + name for name in ("__init__.py", "files.py", "json.py", "page.py", "plot.py", "text.py")),
        *(check + "output/templates/" + name for name in ("page.css", "page.html.j2", "page.js")),
    }
