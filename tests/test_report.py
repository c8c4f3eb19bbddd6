"""`yolo-txt check --html`: the option through the console script, and what the page embeds.

What the page shows in a browser is tested in test_report_browser.py."""

import html
import os
import re
import subprocess

import cv2
import numpy as np
import planted
import pytest
from conftest import make_dataset
from report_cases import check, decoded_thumbnails, make_export, page, render
from test_cli import SAMPLE, SCRIPT, KeepEveryClass, run

from velmor_rt.data.parsers.yolo_txt import parse_yolo
from velmor_rt.data.parsers.yolo_txt_check.output import page as page_writer


def test_the_page_is_written_beside_the_usual_output_with_the_checks_status(tmp_path):
    yaml_path = make_export(tmp_path / "export")
    page = tmp_path / "report.html"
    code, out, err = run("check", yaml_path, "--html", page)
    plain = run("check", yaml_path)
    assert (code, out) == plain[:2] and code == 1
    text = page.read_text(encoding="utf-8")
    assert text.startswith("<!DOCTYPE html>") and "cannot read image" in text
    assert sorted(tmp_path.iterdir()) == [tmp_path / "export", page]


@pytest.mark.parametrize(
    "target, message",
    [
        ("missing/report.html", "no directory"),
        (".", "it is a directory"),
    ],
    ids=["no_directory", "a_directory"],
)
def test_an_unwritable_page_is_a_usage_error_before_the_walk(tmp_path, target, message):
    code, out, err = run("check", SAMPLE, "--html", tmp_path / target)
    assert (code, out) == (2, "")
    assert message in err.splitlines()[-1]
    assert not (tmp_path / "missing").exists()


def test_html_without_jinja2_is_a_usage_error_naming_the_extra(tmp_path):
    blocker = tmp_path / "blocker" / "jinja2"
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text("raise ImportError('not installed')\n")
    env = {**os.environ, "PYTHONPATH": str(blocker.parent)}
    code, out, err = run("check", SAMPLE, "--html", tmp_path / "r.html", env=env)
    assert (code, out) == (2, "")
    assert "pip install '.[report]'" in err
    assert not (tmp_path / "r.html").exists()


def test_only_the_images_shown_are_decoded_each_once(tmp_path, monkeypatch):
    # 30 images, one with a bad line: the page shows that one and the first
    # four images of each class, and decodes nothing else.
    # Of distinct sizes, so that no two are the same picture (a finding of its own).
    files = {f"train/images/{n:02}.png": (40 + n, 30) for n in range(30)}
    files |= {f"train/labels/{n:02}.txt": f"{n % 2} 0.5 0.5 0.5 0.5\n" for n in range(30)}
    files["train/labels/17.txt"] = "0 0.5\n"
    yaml_path = make_dataset(tmp_path, files, {"train": "train/images", "names": ["a", "b"]})
    decoded = []
    imread = cv2.imread

    def counting(path, *args):
        decoded.append(os.path.basename(path))
        return imread(path, *args)

    result = check(yaml_path, ["train"])
    monkeypatch.setattr(cv2, "imread", counting)
    text = page(result)
    assert sorted(decoded) == ["00.png", "01.png", "02.png", "03.png", "04.png", "05.png", "06.png", "07.png", "17.png"]
    assert len(decoded_thumbnails(text)) == len(decoded) + 1  # and the placeholder


def test_thumbnails_are_jpegs_at_most_320_pixels_of_the_images_shape(tmp_path):
    files = {"train/images/wide.png": (1000, 700), "train/images/tall.jpg": (300, 1300), "train/images/s.png": (20, 10)}
    files |= {f"train/labels/{stem}.txt": "0 0.5\n" for stem in ("wide", "tall", "s")}
    yaml_path = make_dataset(tmp_path, files, {"train": "train/images", "names": ["a"]})
    shapes = sorted(t.shape[:2] for t in decoded_thumbnails(page(check(yaml_path, ["train"]))))
    # (height, width): the placeholder, the small image as it is, the others scaled down whole.
    assert shapes == [(10, 20), (120, 160), (224, 320), (320, 74)]


@pytest.mark.parametrize(
    "name, width, height, shape",
    [
        ("a.png", 1, 640, (320, 1)),
        ("a.png", 640, 1, (1, 320)),
        ("a.bmp", 3, 1300, (320, 1)),
        ("a.webp", 1, 700, (320, 1)),
    ],
    ids=["png_1x640", "png_640x1", "bmp_3x1300", "webp_1x700"],
)
def test_an_image_a_pixel_or_so_thin_gets_its_thumbnail(tmp_path, name, width, height, shape):
    """The decoder's reduced reads divide each side rounding down, but for a JPEG: a
    side of none fails inside the decode. Each image gets a thumbnail all the same."""
    files = {f"train/images/{name}": (width, height), "train/labels/a.txt": "0 0.5 0.5 0.5 0.5\n"}
    yaml_path = make_dataset(tmp_path, files, {"train": "train/images", "names": ["a"]})
    target = tmp_path / "report.html"
    code, out, err = run("check", yaml_path, "--html", target)
    assert (code, out) == run("check", yaml_path)[:2] and code == 0, err
    shapes = sorted(t.shape[:2] for t in decoded_thumbnails(target.read_text(encoding="utf-8")))
    assert shapes == sorted([shape, (120, 160)])  # and the placeholder


def test_at_most_50_entries_of_a_kind_unless_every_one_is_asked_for(tmp_path):
    files = {f"train/images/{n:02}.png": (8 + n, 8) for n in range(53)}  # no two identical
    files |= {f"train/labels/{n:02}.txt": "0 0.5\n" for n in range(53)}
    # No names: no class goes unused, so the page's only entries are the problems
    # (and the groups of these stripes' near twins).
    yaml_path = make_dataset(tmp_path, files, {"train": "train/images", "names": []})
    result = check(yaml_path, ["train"])
    text = page(result)
    assert text.count('<figure class="entry"') == 50
    findings = result.report.finding_count()
    assert "3 more not shown" in text and text.count("<li>") == 50 + findings
    every = page(result, every=True)
    assert every.count('<figure class="entry"') == 53 and "more not shown" not in every


def test_an_image_shown_several_times_is_embedded_once(tmp_path):
    # a.png carries a finding and is the first sample of its class: one
    # thumbnail of it, used in both places; the same for every image shown,
    # and the byte-identical f.png and g.png share theirs.
    page = render(make_export(tmp_path))
    assert len(decoded_thumbnails(page)) == len("abcefhv") + 1  # and the placeholder
    assert page.count('data-path="') == page.count("<use href=")
    a_png = page.split('data-path="', 1)[1].split('"', 1)[0]
    assert a_png.endswith("a.png") and page.count(f'data-path="{a_png}"') == 2


def test_a_page_that_cannot_be_written_leaves_no_file(tmp_path, monkeypatch):
    target = tmp_path / "r.html"

    def fail(*args, **kwargs):
        raise OSError(28, "No space left on device")

    yaml_path = make_export(tmp_path / "export")
    result = check(yaml_path, ["train"])
    monkeypatch.setattr(page_writer.os, "replace", fail)
    with pytest.raises(OSError, match="No space"):
        page_writer.write_page(str(target), result, frozenset())
    assert sorted(p.name for p in tmp_path.iterdir()) == ["export"]


def test_a_data_yaml_problem_and_a_name_that_is_not_text_are_on_the_page(tmp_path):
    (tmp_path / "broken").mkdir()
    broken = make_dataset(tmp_path / "broken", {}, "names: [a\n")
    code, _, _ = run("check", broken, "--html", tmp_path / "broken.html")
    assert code == 1 and "data.yaml" in (tmp_path / "broken.html").read_text(encoding="utf-8")
    root = os.fsencode(tmp_path / "odd")
    files = {"train/images/a.png": (8, 8), "train/labels/a.txt": "0 0.5\n"}
    yaml_path = make_dataset(tmp_path / "odd", files, {"train": "train/images", "names": ["a"]})
    for rel in (b"train/images/a.png", b"train/labels/a.txt"):
        os.rename(os.path.join(root, rel), os.path.join(root, rel.replace(b"/a.", b"/\xff.")))
    # The decoder's bindings crash on such a path: the page must decode the image's bytes itself.
    proc = subprocess.run([SCRIPT, "check", yaml_path, "--html", tmp_path / "odd.html"], capture_output=True)
    assert proc.returncode == 1, proc.stderr
    page = (tmp_path / "odd.html").read_text(encoding="utf-8")
    assert ">train/labels/\\udcff.txt:1</span>:" in page and len(decoded_thumbnails(page)) == 2  # and the placeholder


def test_a_large_duplicate_group_draws_eight_copies_and_counts_the_rest(tmp_path):
    files = {f"train/images/{n:02}.png": (8, 8) for n in range(12)} | {"train/labels/00.txt": ""}
    yaml_path = make_dataset(tmp_path, files, {"train": "train/images", "names": ["a"]})
    text = page(check(yaml_path, ["train"]))
    assert text.count('<figure class="entry') == 1 and text.count("<use href=") == 8
    assert "4 more copies not drawn" in text and len(decoded_thumbnails(text)) == 2  # one copy, the placeholder


def test_an_image_named_by_its_suffix_alone_has_its_labels_problems_drawn_on_it(tmp_path):
    """`..png` has the stem `.` and so the label `..txt`, as the walk takes it: its
    problem is placed on its picture just as an ordinary image's is."""
    bad = "0 0.5 0.5 0.2 0.2\n0 0.5\n"
    files = {"train/images/..png": (10, 10), "train/labels/..txt": bad}
    files |= {"train/images/a.png": (12, 10), "train/labels/a.txt": bad}
    yaml_path = make_dataset(tmp_path, files, {"train": "train/images", "names": ["cat"]})
    text = page(check(yaml_path, ["train"]))
    entries = re.findall(r'<figure class="entry" id="(e\d+)" data-kind="problem".*?data-path="([^"]+)"', text, re.S)
    assert [(os.path.basename(path), f'<a href="#{ref}">' in text) for ref, path in entries] == [
        ("..png", True),
        ("a.png", True),
    ]


def pictures(text):
    """Each picture of the page: (its markup, the data-box of each rect, those of the marked ones)."""
    out = []
    for svg in re.findall(r'<svg class="pic".*?</svg>', text, re.S):
        rects = re.findall(r'<rect( class="marked")?[^>]* data-box="([^"]+)"', svg)
        out.append((svg, [box for _, box in rects], [box for marked, box in rects if marked]))
    return out


def test_a_picture_of_10000_repeated_lines_draws_their_box_once(tmp_path):
    """Every entry redraws its image: 10,000 lines drawn each time made a page of
    83 MB; a box drawn by many lines is drawn once, and says how many."""
    files = {"train/images/a.png": (640, 640), "train/labels/a.txt": "0 0.5 0.5 0.2 0.2\n" * 10_000}
    yaml_path = make_dataset(tmp_path, files, {"train": "train/images", "names": ["cat"]})
    target = tmp_path / "report.html"
    code, _, _ = run("check", yaml_path, "--all", "--html", target)
    text = target.read_text(encoding="utf-8")
    entries = text.count('<figure class="entry')
    assert (code, entries) == (0, 9_999)
    assert len(text) <= entries * 10_000  # at most 1 MB per 100 entries
    drawn = pictures(text)
    assert len(drawn) == entries + 1  # and the class's sample
    assert {(len(boxes), tuple(marked)) for _, boxes, marked in drawn} == {(1, ("256.0,256.0,384.0,384.0",))}
    assert all("<title>cat (10000 lines)</title>" in svg for svg, _, _ in drawn)


def test_a_crowded_picture_draws_its_entrys_box_and_an_even_sample_of_the_rest(tmp_path):
    """1,000 boxes on one image, one of them past its edge: the entry's picture
    draws 200, that one among them, the others spread over the file, and counts
    the 800 it leaves out."""
    lines = [f"0 {(k % 40 + 0.5) / 40:.6f} {(k // 40 + 0.5) / 25:.6f} 0.01 0.01" for k in range(1000)]
    lines[699] = "0 0.999 0.5 0.1 0.1"
    files = {"train/images/a.png": (1000, 1000), "train/labels/a.txt": "\n".join(lines) + "\n"}
    yaml_path = make_dataset(tmp_path, files, {"train": "train/images", "names": ["cat"]})
    target = tmp_path / "report.html"
    code, _, _ = run("check", yaml_path, "--select", "clamped-box", "--html", target)
    text = target.read_text(encoding="utf-8")
    (record,) = parse_yolo(yaml_path, KeepEveryClass(), "", "train")
    line_of = {",".join(str(float(v)) for v in inst.box.tolist()): k for k, inst in enumerate(record.instances)}
    entry, sample = pictures(text)
    _, boxes, marked = entry
    drawn = [line_of[box] for box in boxes]
    assert (code, len(boxes), [line_of[box] for box in marked]) == (0, 200, [699])
    assert drawn == sorted(drawn) and drawn[0] == 0 and drawn[-1] >= 990
    assert max(b - a for a, b in zip(drawn, drawn[1:], strict=False)) <= 7
    caption = re.search(r'<figure class="entry".*?<figcaption>(.*?)</figcaption>', text, re.S)[1]
    assert caption.endswith('<span class="omitted">(800 more boxes not drawn)</span>')
    # The class's sample marks all 1,000 of its boxes: 200 of them are drawn.
    assert (len(sample[1]), len(sample[2])) == (200, 200) and "(800 more boxes not drawn)" in text


def as_read(text):
    """The page's text with each place as its tooltip gives it in full, its markup removed."""
    text = re.sub(r'<span class="place" title="([^"]*)">[^<]*</span>', r"\1", text)
    return html.unescape(re.sub(r"<[^>]+>", "", text))


def section(text, start, end):
    return text.split(f'id="{start}"', 1)[1].split(f'id="{end}"', 1)[0]


@pytest.mark.parametrize("every", [False, True], ids=["first_50", "all"])
def test_findings_are_listed_per_kind_as_the_text_report_the_first_20_open(tmp_path, every):
    # 60 boxes past the right edge of one image, and a label without its image.
    lines = "".join(f"0 0.99 {(k + 20) / 100:.2f} 0.1 0.05\n" for k in range(60))
    files = {"train/images/a.png": (100, 100), "train/labels/a.txt": lines, "train/labels/orphan.txt": ""}
    yaml_path = make_dataset(tmp_path / "export", files, {"train": "train/images", "names": ["cat"]})
    target = tmp_path / "report.html"
    code, out, err = run("check", yaml_path, "--html", target, *(["--all"] if every else []))
    text = target.read_text(encoding="utf-8")
    findings = section(text, "findings", "classes")
    kinds = [line.split(" (")[0].strip() for line in out.splitlines() if re.fullmatch(r"  \S+ \(\d+\)", line)]
    assert kinds == ["orphan-label", "clamped-box"]  # the registry's order
    assert re.findall(r'<h3><span class="kind">([^<]+)</span> \(<span class="count">(\d+)</span>\)</h3>', findings) == [
        ("orphan-label", "1"),
        ("clamped-box", "60"),
    ]
    clamped = findings.split("clamped-box", 1)[1]
    open_list, collapsed = clamped.split("<details>", 1)
    hidden = 40 if every else 30
    assert (open_list.count("<li>"), collapsed.count("<li>")) == (20, hidden)
    assert f"<summary>{hidden} more</summary>" in collapsed
    assert ("and 10 more (--all lists every one)" in collapsed) is not every
    # Places relative to data.yaml's folder, in full in their tooltips: every line
    # of the text report's is on the page.
    root = os.path.realpath(tmp_path / "export")
    assert '<span class="place" title="' + f'{root}/train/labels/a.txt:1">train/labels/a.txt:1</span>: box runs' in text
    assert root not in re.sub(r'title="[^"]*"', "", findings)
    read = as_read(text)
    places = [line for line in out.splitlines() if line.startswith(f"    {root}/")]
    assert len(places) == 1 + (60 if every else 20) and [p for p in places if p.strip() not in read] == []


def test_an_image_in_two_splits_is_tagged_with_both(tmp_path):
    files = {"train/images/a.png": (20, 10), "train/images/b.png": (30, 10), "val/images/c.png": (20, 10)}
    files |= {"train/labels/a.txt": "", "val/labels/c.txt": ""}
    yaml_path = make_dataset(tmp_path, files, {"train": "train/images", "val": "val/images", "names": ["cat"]})
    target = tmp_path / "report.html"
    _, out, _ = run("check", yaml_path, "--select", "cross-split-duplicate", "--html", target)
    text = target.read_text(encoding="utf-8")
    entries = re.findall(r"<figure class=\"entry group\" id=\"e\d+\" data-kind=\"([^\"]+)\" data-splits='([^']+)", text)
    assert entries == [("cross-split-duplicate", '["train", "val"]')]
    assert '<span class="kind">cross-split-duplicate</span> (train, val): ' in text
    # Its copies listed under it, as the text report lists them.
    copies = [line.strip() for line in out.splitlines() if line.lstrip().startswith("= ")]
    assert copies == [f"= {os.path.realpath(tmp_path)}/val/images/c.png (val)"] and copies[0] in as_read(text)


def heat_maps(text):
    """Per heat map: its caption, x and y tick labels, the key's counts, and its cells as (x, count)."""
    out = []
    for svg, caption in re.findall(r'<figure class="heat">(.*?)<figcaption>(.*?)</figcaption>', text, re.S):
        key = re.search(r'<g class="key">(.*?)</g>', svg, re.S)[1]
        out.append(
            {
                "caption": caption,
                "x": re.findall(r'class="xtick"[^>]*>([^<]+)<', svg),
                "y": re.findall(r'class="ytick"[^>]*>([^<]+)<', svg),
                "key": [int(n) for n in re.findall(r"<text[^>]*>(\d+)</text>", key)],
                "cells": [
                    (float(x), int(n))
                    for x, n in re.findall(r'<rect class="cell" x="([^"]+)".*?<title>(\d+) boxes', svg)
                ],
            }
        )
    return out


def test_the_box_maps_share_one_scale_of_round_ticks_and_key_their_counts(tmp_path):
    # Boxes at most 639.2 pixels wide in train and 637.5 in val: one scale to 800 for both.
    files = {"train/images/a.png": (1000, 1000), "val/images/v.png": (1000, 1000)}
    files["train/labels/a.txt"] = "0 0.5 0.5 0.6392 0.1\n" + "0 0.5 0.5 0.1 0.1\n0 0.4 0.4 0.1 0.1\n0 0.3 0.3 0.1 0.1\n"
    files["val/labels/v.txt"] = "0 0.5 0.5 0.6375 0.2\n"
    yaml_path = make_dataset(tmp_path, files, {"train": "train/images", "val": "val/images", "names": ["cat"]})
    sizes_train, centres_train, sizes_val, centres_val = heat_maps(page(check(yaml_path, ["train", "val"])))
    ticks = ["0", "200", "400", "600", "800"]
    assert sizes_train["x"] == sizes_train["y"] == sizes_val["x"] == sizes_val["y"] == ticks
    assert centres_train["x"] == centres_val["x"] == ["0", "0.5", "1"] and centres_val["y"] == ["1", "0.5", "0"]
    # The widest boxes fall in the cell their width gives on that scale: 24 cells
    # across 800 px, their edges on whole pixels; the 20th from pixel 633 (of 633.3).
    assert max(sizes_train["cells"]) == (round(633 / 800 * 240, 2), 1)
    assert sizes_val["cells"] == [(round(633 / 800 * 240, 2), 1)]
    assert (sizes_train["key"], sizes_val["key"], centres_train["key"]) == ([1, 2, 3], [1], [1, 2])


def widths(text):
    return [float(w) for w in re.findall(r'<rect class="cell" [^>]*width="([^"]+)"', text)]


@pytest.mark.parametrize("side", [5, 10, 12, 30])
def test_on_a_scale_of_few_pixels_every_box_is_drawn_in_a_cell_a_pixel_wide_or_more(tmp_path, side):
    # Boxes of `side` pixels square top a scale of `side` (round ticks): the scale
    # holds fewer whole pixels than the map has cells.
    files = {"train/images/a.png": (100, 100), "train/labels/a.txt": f"0 0.5 0.5 {side / 100} {side / 100}\n"}
    yaml_path = make_dataset(tmp_path, files, {"train": "train/images", "names": ["cat"]})
    sizes, _ = heat_maps(text := page(check(yaml_path, ["train"])))
    assert [n for _, n in sizes["cells"]] == [1]
    assert min(widths(text.split('<figure class="heat">')[1])) >= 240 / max(side, 24) - 0.01


def test_a_split_that_did_not_load_has_no_column_of_shares(tmp_path):
    files = {"train/images/a.png": (20, 10), "train/labels/a.txt": "0 0.5 0.5 0.2 0.2\n"}
    yaml_path = make_dataset(tmp_path, files, {"train": "train/images", "val": "missing/images", "names": ["cat"]})
    target = tmp_path / "report.html"
    code, out, _ = run("check", yaml_path, "--html", target)
    text = target.read_text(encoding="utf-8")
    shares = section(text, "classes", "boxes")
    assert code == 1 and "which does not exist" in out
    assert re.findall(r"<th>([^<]*)</th>", shares) == ["class", "train (share of its instances)"]
    assert re.findall(r"> ([\d.]+% \(\d+\))", shares) == ["100.0% (1)"]
    assert [m["caption"].split(":")[0] for m in heat_maps(text)] == ["train", "train"]


@pytest.fixture(scope="module")
def near_twins(tmp_path_factory):
    """An export whose class `cat` is eight copies of one photo (re-encoded, halved,
    shifted, lightened, flipped, resized, its next frame), then three unrelated
    photos; and class `grey`, two flat grey pictures of the same pixels in
    different files, whose hashes are equal but mean nothing."""
    root = tmp_path_factory.mktemp("near_twins")
    made = planted.generate(root / "planted", seed=5, scale=0.005)
    copies = [path for path, group, _ in made if group == 0]
    unrelated = [path for path, _, transform in made if transform == "unrelated"][:3]
    files = {"train/labels/.keep": ""}
    for k, path in enumerate(copies + unrelated):
        files[f"train/images/{k:02}.jpg"] = open(path, "rb").read()
        files[f"train/labels/{k:02}.txt"] = "0 0.5 0.5 0.4 0.4\n"
    flat = np.full((48, 64, 3), 120, np.uint8)
    for k, level in ((20, 1), (21, 9)):
        files[f"train/images/{k}.png"] = cv2.imencode(".png", flat, [cv2.IMWRITE_PNG_COMPRESSION, level])[1].tobytes()
        files[f"train/labels/{k}.txt"] = "1 0.5 0.5 0.4 0.4\n"
    return make_dataset(root / "export", files, {"train": "train/images", "names": ["cat", "grey"]})


def class_samples(text):
    """{class: the file names of its sample, in order}, as the page shows them."""
    samples = text.split('id="samples"', 1)[1].split("<script>", 1)[0]
    return {
        name: [os.path.basename(path) for path in re.findall(r'data-path="([^"]+)"', figures)]
        for name, figures in re.findall(r'<h3>([^<]*)</h3>\s*<div class="samples">(.*?)</div>', samples, re.S)
    }


@pytest.mark.parametrize("kinds", [[], ["--select", "tiny-box"]], ids=["every_kind", "no_image_kind"])
def test_a_class_sample_shows_one_of_near_twins_and_every_picture_too_plain_to_tell(near_twins, tmp_path, kinds):
    target = tmp_path / "report.html"
    code, _, err = run("check", near_twins, "--html", target, *kinds)
    assert code == 0, err
    assert class_samples(target.read_text(encoding="utf-8")) == {
        "cat": ["00.jpg", "08.jpg", "09.jpg", "10.jpg"],
        "grey": ["20.png", "21.png"],
    }


def test_images_without_a_hash_are_still_sampled(near_twins, tmp_path, monkeypatch, capsys):
    """Decoded by the caller's decoder, no image has a hash: the sample is then the
    first images of the class, as they come."""
    from velmor_rt.data.parsers import yolo_txt
    from velmor_rt.data.parsers.yolo_txt_check import cli

    original = yolo_txt._image_size
    monkeypatch.setattr(yolo_txt, "_image_size", lambda path: original(path))
    target = tmp_path / "report.html"
    assert cli.main(["check", near_twins, "--html", str(target), "--workers", "2"]) == 0
    samples = class_samples(target.read_text(encoding="utf-8"))
    assert samples == {"cat": ["00.jpg", "01.jpg", "02.jpg", "03.jpg"], "grey": ["20.png", "21.png"]}


@pytest.mark.parametrize(
    "args, hashed",
    [
        (["--html", "r.html"], True),
        (["--html", "r.html", "--select", "tiny-box"], True),
        (["--select", "truncated-image"], False),
        (["--select", "tiny-box"], False),
    ],
    ids=["page", "page_no_image_kind", "image_kind", "line_kind"],
)
def test_the_walk_hashes_the_images_for_the_page_and_only_then(dataset, tmp_path, monkeypatch, capsys, args, hashed):
    from velmor_rt.data.parsers.yolo_txt_check import check as check_module
    from velmor_rt.data.parsers.yolo_txt_check import cli
    from velmor_rt.data.parsers.yolo_txt_check.findings import REGISTRY

    yaml_path = dataset(
        {"train/images/a.png": (10, 10), "train/labels/a.txt": "0 0.5 0.5 0.2 0.2\n"},
        {"names": ["cat"], "train": "train/images"},
    )
    asked, walk = [], check_module.walk_split

    def recording(yaml_path, spec, split, needs, options):
        asked.append(set(needs))
        return walk(yaml_path, spec, split, needs, options)

    monkeypatch.setattr(check_module, "walk_split", recording)
    monkeypatch.chdir(tmp_path)
    assert cli.main(["check", yaml_path, *args]) == 0
    selected = cli.parse_args(["check", yaml_path, *args]).kinds
    kinds_need = set().union(*(REGISTRY[name].needs for name in selected))
    assert asked == [kinds_need | ({"image:phash"} if hashed else set())]
