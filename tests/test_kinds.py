"""The registry of kinds of finding: a kind is one entry, and every output reads it."""

import json

import pytest

from velmor_rt.data.parsers.yolo_txt_check import cli
from velmor_rt.data.parsers.yolo_txt_check.findings import REGISTRY, Kind
from velmor_rt.data.parsers.yolo_txt_check.model import Finding


def odd_widths(ctx, walked):
    for k, rec in enumerate(walked.records):
        if rec.width % 2:
            yield (k, 0), Finding("odd-width", rec.image_path, None, f"{rec.width} pixels wide")


ODD = Kind("odd-width", "an image of an odd width in pixels", frozenset(), "split", odd_widths)


@pytest.fixture
def odd_kind(monkeypatch):
    """A kind that exists in this test only, registered as every kind is."""
    monkeypatch.setitem(REGISTRY, ODD.name, ODD)
    return ODD


def main(capsys, *args):
    try:
        status = cli.main(["check", *map(str, args)])
    except SystemExit as exit:
        status = exit.code
    return status, capsys.readouterr().out


def test_a_registered_kind_reaches_select_help_counts_table_and_page(odd_kind, dataset, capsys, tmp_path):
    yaml_path = dataset(
        {"train/images/a.png": (11, 10), "train/images/b.png": (12, 10), "train/labels/.keep": ""},
        {"names": ["cat"], "train": "train/images"},
    )
    status, text = main(capsys, yaml_path, "--help")
    assert status == 0 and "  odd-width                 an image of an odd width in pixels\n" in text

    status, out = main(capsys, yaml_path, "--select", "odd-width", "--json")
    report = json.loads(out)
    (finding,) = report["splits"]["train"]["findings"]
    assert (status, finding["kind"], finding["message"]) == (0, "odd-width", "11 pixels wide")
    assert report["splits"]["train"]["finding_counts"] == {"odd-width": 1}

    page = tmp_path / "r.html"
    status, out = main(capsys, yaml_path, "--ignore", "unused-class", "--html", page)
    rows = dict(line.rsplit(None, 1) for line in out.splitlines() if line.startswith(("odd-width ", "nc-mismatch ")))
    assert (status, rows) == (0, {"odd-width": "1", "nc-mismatch": "0"})
    # The page's filter offers the kinds of the gallery's entries.
    assert page.read_text(encoding="utf-8").count('data-kind="odd-width"') == 1
