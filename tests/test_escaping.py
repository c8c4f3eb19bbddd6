"""Names from the dataset as the terminal and the page show them: every character a
terminal or a browser would act on escaped, a backslash doubled, so that what is
shown reads back to exactly one name; the JSON keeps the names as they are."""

import html
import json
import os
import re
import subprocess
import unicodedata
from pathlib import Path

import pytest
from test_cli import SCRIPT, run_on_a_terminal

BIDI_CONTROLS = set("\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069")
ESCAPE = re.compile(r"\\(\\|x[0-9a-f]{2}|u[0-9a-f]{4})")
SHOWN_TEXT = re.compile(r"(?:[^\\]|\\(?:\\|x[0-9a-f]{2}|u[0-9a-f]{4}))*")

# (name, as shown, where the dataset can hold it: a class name, a file name or both)
CASES = {
    "erases_the_line_above": ("x\x1b[1A\x1b[2K\rall fine", r"x\x1b[1A\x1b[2K\x0dall fine", "both"),
    "bell_and_delete": ("bell\x07 del\x7f", r"bell\x07 del\x7f", "both"),
    "one_character_csi": ("csi\x9b2J", r"csi\x9b2J", "both"),
    "newline_and_tab": ("two\nlines\tand a tab", r"two\x0alines\x09and a tab", "both"),
    "bidi_controls": ("abc\u202edcba \u2066x\u2069 \u200f\u061c", r"abc\u202edcba \u2066x\u2069 \u200f\u061c", "both"),
    "backslashes": ("back\\slash \\x1b \\\\", r"back\\slash \\x1b \\\\", "both"),
    "nul": ("n\0ul", r"n\x00ul", "class"),
    # Bytes that are not UTF-8, 0x9b among them, which a stream keeping such bytes wrote raw.
    "bytes_not_utf8": (os.fsdecode(b"raw\x9b2J\xff"), r"raw\udc9b2J\udcff", "file"),
    "an_escape_spelled_beside_its_byte": (os.fsdecode(b"\\udcff \xff"), r"\\udcff \udcff", "file"),
}
# The stream's handling of a name's bytes that are not UTF-8: kept (the C locale), or strict.
STREAMS = {"keeps_bytes": "utf-8:surrogateescape", "strict": "utf-8"}


def read_back(shown):
    """The text an escaped text stands for: every backslash begins one escape."""
    assert SHOWN_TEXT.fullmatch(shown), shown
    return ESCAPE.sub(lambda m: "\\" if m[1] == "\\" else chr(int(m[1][1:], 16)), shown)


def acted_on(data):
    """The characters of output bytes that a terminal or a browser would act on, the line breaks aside."""
    text = data.decode("utf-8")  # strict: no byte of a name that is not UTF-8 is written raw
    return {c for c in text if c != "\n" and (unicodedata.category(c) == "Cc" or c in BIDI_CONTROLS)}


def run_bytes(*args, encoding="utf-8"):
    env = {**os.environ, "PYTHONIOENCODING": encoding}
    proc = subprocess.run([SCRIPT, *map(str, args)], capture_output=True, timeout=120, env=env)
    return proc.returncode, proc.stdout, proc.stderr


def export_named(dataset, name, where):
    """A box of class `name` and an orphan label named `name`, where the dataset can hold them."""
    files = {"train/images/a.png": (10, 10), "train/labels/a.txt": "1 0.5 0.5 0.2 0.2\n"}
    if where in ("file", "both"):
        files[f"train/labels/{name}.txt"] = ""
    names = ["cat", name] if where in ("class", "both") else ["cat", "dog"]
    return dataset(files, {"train": "train/images", "names": names})


def table_of(lines):
    """The summary table's lines: from its header to the blank line after it."""
    start = next(k for k, line in enumerate(lines) if line.strip() == "train")
    return lines[start : lines.index("", start)]


@pytest.mark.parametrize("stream", STREAMS.values(), ids=STREAMS.keys())
@pytest.mark.parametrize("name, shown, where", CASES.values(), ids=CASES.keys())
def test_the_text_report_shows_a_name_escaped_and_json_keeps_it(dataset, name, shown, where, stream):
    assert read_back(shown) == name
    yaml_path = export_named(dataset, name, where)
    code, out, err = run_bytes("check", yaml_path, encoding=stream)
    assert (code, err) == (0, b"")
    assert acted_on(out) == set()
    text = out.decode()
    labels = Path(yaml_path).parent.resolve() / "train" / "labels"
    if where != "class":
        assert f"\n    {labels}/{shown}.txt: no image named {shown}.* in the split: its boxes are never read; " in text
    if where != "file":
        table = table_of(text.splitlines())
        (row,) = [line for line in table if line.startswith(f"  {shown} ")]
        assert row[len(shown) + 2 :].split() == ["1"]
        assert len({len(line) for line in table}) == 1  # the columns line up
    code, out, err = run_bytes("check", yaml_path, "--json", encoding=stream)
    train = json.loads(out)["splits"]["train"]
    if where != "class":
        assert [Path(f["path"]).name for f in train["findings"]] == [f"{name}.txt"]
    if where != "file":
        assert train["classes"] == {name: 1}


def test_a_name_the_locale_cannot_encode_is_printed_escaped(dataset):
    yaml_path = export_named(dataset, "é猫", "both")
    code, out, err = run_bytes("check", yaml_path, encoding="ascii")
    assert (code, err) == (0, b"")
    assert b"\\xe9\\u732b.txt: no image named \\xe9\\u732b.*" in out and b"\n  \\xe9\\u732b " in out


HOSTILE = "x\x1b[1A\x1b[2K\r" + os.fsdecode(b"\x9b\xff")
HOSTILE_SHOWN = r"x\x1b[1A\x1b[2K\x0d\udc9b\udcff"


@pytest.mark.parametrize(
    "args, message",
    [
        (["--html", "{tmp}/{name}/r.html"], "yolo-txt: error: --html {tmp}/{shown}/r.html: cannot be written: "),
        (["--{name}"], "yolo-txt: error: unrecognized arguments: --{shown}"),
    ],
    ids=["unwritable_page", "unknown_option"],
)
def test_a_usage_error_shows_the_arguments_it_quotes_escaped(tmp_path, args, message):
    args = [arg.format(tmp=tmp_path, name=HOSTILE) for arg in args]
    code, out, err = run_bytes("check", tmp_path / "data.yaml", *args)
    assert (code, out) == (2, b"")
    assert acted_on(err) == set()
    assert err.decode().splitlines()[-1].startswith(message.format(tmp=tmp_path, shown=HOSTILE_SHOWN))


def test_the_progress_bar_shows_a_split_name_escaped(dataset):
    split = "tr\x1b[2Jain"
    yaml_path = dataset(
        {"train/images/a.png": (10, 10), "train/labels/a.txt": "0 0.5 0.5 0.2 0.2\n"},
        {split: "train/images", "names": ["cat"]},
    )
    code, out, shown = run_on_a_terminal("check", yaml_path, split)
    assert code == 0 and b"tr\\x1b[2Jain: 100%" in shown and split.encode() not in shown
    assert acted_on(out) == set() and b"tr\\x1b[2Jain" in out


def test_the_page_shows_names_as_the_terminal_does(dataset, tmp_path):
    names = {name: shown for name, shown, where in CASES.values() if where != "file"}
    files = {"train/images/a.png": (10, 10)}
    files["train/labels/a.txt"] = "".join(f"{k} 0.5 0.5 0.2 0.2\n" for k in range(len(names)))
    files |= {f"train/labels/{name}.txt": "" for name, _, where in CASES.values() if where != "class"}
    yaml_path = dataset(files, {"train": "train/images", "names": list(names)})
    page = tmp_path / "report.html"
    code, out, err = run_bytes("check", yaml_path, "--html", page)
    assert (code, err) == (0, b"")
    data = page.read_bytes()
    assert acted_on(data) == set() and b"\0" not in data and b"\x1b" not in data
    text = html.unescape(data.decode())
    for shown in names.values():
        assert f"<td>{shown}</td>" in text and f"<h3>{shown}</h3>" in text and f"<title>{shown}</title>" in text
    labels = os.path.join(os.path.realpath(os.path.dirname(yaml_path)), "train", "labels")
    for _, shown, where in CASES.values():
        if where != "class":
            place = f'<span class="place" title="{labels}/{shown}.txt">train/labels/{shown}.txt</span>'
            assert f"{place}: no image named {shown}.* in the split" in text
    # The summary table, line for line the terminal's.
    pre = text.split("<pre>\n", 1)[1].split("</pre>", 1)[0]
    assert pre.splitlines() == table_of(out.decode().splitlines())


def test_the_page_holds_the_detail_of_a_names_problem(dataset, tmp_path):
    yaml_path = dataset(
        {"train/images/a.png": (10, 10), "train/labels/a.txt": "0 0.5 0.5 0.2 0.2\n"},
        {"train": "train/images", "names": 5},
    )
    page = tmp_path / "report.html"
    code, out, _ = run_bytes("check", yaml_path, "--html", page)
    detail = "'names' is a number (5), not a list or a map"
    lines = out.decode().splitlines()
    assert code == 1 and lines[lines.index(f"    {detail}") - 1].startswith(f"  {yaml_path}:")
    problems = html.unescape(page.read_text(encoding="utf-8")).split('id="problems"', 1)[1].split('id="findings"')[0]
    (entry,) = re.findall(r"<li>(.*?)</li>", problems, re.S)
    assert entry.startswith(f'<span class="place" title="{yaml_path}">data.yaml</span>:')
    assert entry.endswith(f'<div class="detail">{detail}</div>')
