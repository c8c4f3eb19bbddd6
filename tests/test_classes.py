"""_class_name: a label line's class id to the class name data.yaml's `names` gives."""

import traceback

import pytest

WHERE = "labels/a.txt:4"
TWELVE = {"names": [f"n{i}" for i in range(12)]}


def not_an_integer(raw):
    return f"{WHERE}: class id {raw!r} is not an integer"


class Unnamed(ValueError):
    pass


class IntRaises:
    def __init__(self, exc):
        self.exc = exc

    def __int__(self):
        raise self.exc


@pytest.mark.parametrize(
    "raw, name",
    [
        ("3", "n3"),
        ("+3", "n3"),
        ("007", "n7"),
        (" 3 ", "n3"),
        ("\t3\n", "n3"),
        ("1_0", "n10"),
        ("\u0663", "n3"),
        ("\u0661\u0661", "n11"),
        (3, "n3"),
        (True, "n1"),
        (3.9, "n3"),
    ],
)
def test_id_converts_as_host_int(m, raw, name):
    assert m._class_name(TWELVE, raw, WHERE) == name


@pytest.mark.parametrize(
    "raw",
    [
        "3.0",
        "1e2",
        "0x3",
        "",
        " ",
        "cat",
        "1__0",
        "_1",
        "1_",
        "3 4",
        "it's",
        "9" * 5000,
        IntRaises(Unnamed("custom")),
    ],
)
def test_id_that_is_not_an_integer(m, raw):
    with pytest.raises(ValueError) as info:
        m._class_name(TWELVE, raw, WHERE)
    assert str(info.value) == not_an_integer(raw)
    assert type(info.value) is ValueError


def test_not_an_integer_hides_the_conversion_error(m):
    with pytest.raises(ValueError) as info:
        m._class_name(TWELVE, "3.0", WHERE)
    err = info.value
    assert err.__cause__ is None
    assert err.__suppress_context__ is True
    # Still linked, as `raise ... from None` inside the except block leaves it...
    assert isinstance(err.__context__, ValueError)
    # ...but never shown.
    shown = "".join(traceback.format_exception(err))
    assert "invalid literal" not in shown
    assert not_an_integer("3.0") in shown


@pytest.mark.parametrize(
    "raw, exc",
    [
        (None, TypeError),
        ([3], TypeError),
        (IntRaises(KeyError("k")), KeyError),
        (IntRaises(ArithmeticError("a")), ArithmeticError),
    ],
)
def test_other_conversion_errors_pass_through(m, raw, exc):
    with pytest.raises(exc) as info:
        m._class_name(TWELVE, raw, WHERE)
    assert type(info.value) is exc
    assert "class id" not in str(info.value)


class GetExplodes:
    def get(self, key):
        raise AssertionError("names read before the id was checked")


@pytest.mark.parametrize("spec", [{}, {"names": None}, GetExplodes(), object()])
def test_non_integer_reported_before_names_are_read(m, spec):
    with pytest.raises(ValueError, match="is not an integer"):
        m._class_name(spec, "x", WHERE)


class NameList(list):
    pass


class NameMap(dict):
    pass


@pytest.mark.parametrize("shape", [list, NameList])
@pytest.mark.parametrize(
    "raw, outcome",
    [
        ("0", "person"),
        ("1", "car"),
        ("01", "car"),
        ("2", "class id 2 out of range for 2 names in data.yaml"),
        ("-1", "class id -1 out of range for 2 names in data.yaml"),
        ("-0", "person"),
        ("9" * 40, f"class id {'9' * 40} out of range for 2 names in data.yaml"),
        ("-" + "9" * 40, f"class id -{'9' * 40} out of range for 2 names in data.yaml"),
    ],
)
def test_list_names_by_position(m, shape, raw, outcome):
    spec = {"names": shape(["person", "car"])}
    if outcome in ("person", "car"):
        assert m._class_name(spec, raw, WHERE) == outcome
    else:
        with pytest.raises(ValueError) as info:
            m._class_name(spec, raw, WHERE)
        assert str(info.value) == f"{WHERE}: {outcome}"


@pytest.mark.parametrize("shape", [dict, NameMap])
@pytest.mark.parametrize(
    "names, raw, outcome",
    [
        ({0: "person", 2: "car"}, "2", "car"),
        ({0: "person", 2: "car"}, "002", "car"),
        ({2: "car", 0: "person"}, "1", "class id 1 not in data.yaml names [0, 2]"),
        ({0: "person", 2: "car"}, "-0", "person"),
        ({"0": "person", "1": "car"}, "0", "class id 0 not in data.yaml names ['0', '1']"),
        ({"0": "person", "1": "car"}, "007", "class id 7 not in data.yaml names ['0', '1']"),
        ({}, "0", "class id 0 not in data.yaml names []"),
        # The host's key equality: 1.0 and True are keys equal to the id 1.
        ({1.0: "float key"}, "1", "float key"),
        ({True: "bool key"}, "1", "bool key"),
    ],
)
def test_map_names_by_key(m, shape, names, raw, outcome):
    spec = {"names": shape(names)}
    if not outcome.startswith("class id"):
        assert m._class_name(spec, raw, WHERE) == outcome
    else:
        with pytest.raises(ValueError) as info:
            m._class_name(spec, raw, WHERE)
        assert str(info.value) == f"{WHERE}: {outcome}"


def test_unorderable_keys_raise_the_sort_error(m):
    names = {0: "person", "x": "car"}
    assert m._class_name({"names": names}, "0", WHERE) == "person"
    with pytest.raises(TypeError, match="'<' not supported"):
        m._class_name({"names": names}, "5", WHERE)


class AlwaysContains(dict):
    def __contains__(self, key):
        return True

    def __missing__(self, key):
        return f"missing {key}"


class Reversed(list):
    def __len__(self):
        return 3

    def __getitem__(self, i):
        return f"item {i}"


def test_subclass_protocols_are_honoured(m):
    assert m._class_name({"names": AlwaysContains()}, "5", WHERE) == "missing 5"
    assert m._class_name({"names": Reversed()}, "2", WHERE) == "item 2"
    with pytest.raises(ValueError, match="out of range for 3 names"):
        m._class_name({"names": Reversed()}, "3", WHERE)


class Name(str):
    pass


@pytest.mark.parametrize("shape", [lambda e: [e], lambda e: {0: e}])
@pytest.mark.parametrize("entry, text", [(7, "7"), (None, "None"), (1.5, "1.5"), (["a"], "['a']"), ("", "")])
def test_entries_are_returned_as_text(m, shape, entry, text):
    result = m._class_name({"names": shape(entry)}, "0", WHERE)
    assert type(result) is str and result == text


def test_text_entry_is_returned_unchanged(m):
    name = Name("person")
    assert m._class_name({"names": [name]}, "0", WHERE) is name
    assert m._class_name({"names": {0: name}}, "0", WHERE) is name


@pytest.mark.parametrize(
    "spec",
    [
        {},
        {"names": None},
        {"names": "person car"},
        {"names": 3},
        {"names": ("a", "b")},
        {"names": {"a", "b"}},
        {"labels": ["a"]},
    ],
)
def test_no_usable_names(m, spec):
    with pytest.raises(ValueError) as info:
        m._class_name(spec, "0", WHERE)
    assert str(info.value) == "data.yaml has no usable 'names' entry"


class Spec:
    """Not a dict: only its `get` is used, with the one argument 'names'."""

    def __init__(self, names):
        self.names = names
        self.calls = []

    def get(self, *args):
        self.calls.append(args)
        return self.names


def test_spec_is_read_through_its_get(m):
    spec = Spec(["person", "car"])
    assert m._class_name(spec, "1", WHERE) == "car"
    assert spec.calls == [("names",)]


class SpecGetFails:
    def get(self, key):
        raise LookupError("broken spec")


@pytest.mark.parametrize(
    "spec, exc",
    [(object(), AttributeError), (["names"], AttributeError), (SpecGetFails(), LookupError)],
)
def test_spec_errors_pass_through(m, spec, exc):
    with pytest.raises(exc):
        m._class_name(spec, "0", WHERE)


@pytest.mark.parametrize(
    "where, prefix",
    [("x.txt:1", "x.txt:1"), (12, "12"), (None, "None"), (Name("n.txt:2"), "n.txt:2")],
)
def test_where_prefixes_every_located_message(m, where, prefix):
    cases = [
        ({"names": []}, "x", f"{prefix}: class id 'x' is not an integer"),
        ({"names": []}, "0", f"{prefix}: class id 0 out of range for 0 names in data.yaml"),
        ({"names": {}}, "0", f"{prefix}: class id 0 not in data.yaml names []"),
    ]
    for spec, raw, message in cases:
        with pytest.raises(ValueError) as info:
            m._class_name(spec, raw, where)
        assert str(info.value) == message


def test_keyword_arguments(m):
    assert m._class_name(where=WHERE, raw="1", spec={"names": ["a", "b"]}) == "b"
