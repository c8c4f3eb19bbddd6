"""Near twins through the console script: similar-image, cross-split-similar,
--similar-distance, and splits that are one directory (same-directory-splits)."""

import json
import re
from pathlib import Path

import cv2
import numpy as np
import planted
import pytest
from test_cli import run

from velmor_rt.data.parsers.yolo_txt_check.findings.similar import SIMILAR_DISTANCE

NEAR_KINDS = ("similar-image", "cross-split-similar")


def scene(seed, width=192, height=144):
    """A structured picture: a smooth background, shapes and a word, the same for a seed."""
    rng = np.random.default_rng(seed)
    ramp = np.linspace(0, 1, width)[None, :, None] * rng.uniform(40, 120, 3)
    fall = np.linspace(0, 1, height)[:, None, None] * rng.uniform(40, 120, 3)
    pixels = np.ascontiguousarray((rng.uniform(30, 90, 3) + ramp + fall).clip(0, 255).astype(np.uint8))
    for _ in range(4):
        x, y = int(rng.integers(0, width - 40)), int(rng.integers(0, height - 40))
        colour = tuple(int(c) for c in rng.integers(0, 256, 3))
        if rng.random() < 0.5:
            cv2.rectangle(pixels, (x, y), (x + int(rng.integers(20, 60)), y + int(rng.integers(20, 60))), colour, -1)
        else:
            cv2.circle(pixels, (x + 20, y + 20), int(rng.integers(10, 30)), colour, -1)
    cv2.putText(pixels, f"no {seed}", (8, height - 12), cv2.FONT_HERSHEY_SIMPLEX, 0.8, (250, 250, 250), 2)
    return pixels


def shifted(pixels, share=0.02):
    """Moved right by a share of the width, the edge column repeated."""
    dx = round(pixels.shape[1] * share)
    return np.concatenate([np.repeat(pixels[:, :1], dx, axis=1), pixels[:, :-dx]], axis=1)


def reencoded(pixels, quality=50):
    return cv2.imdecode(cv2.imencode(".jpg", pixels, [cv2.IMWRITE_JPEG_QUALITY, quality])[1], cv2.IMREAD_COLOR)


def flat(level, width=192, height=144):
    return np.full((height, width, 3), level, np.uint8)


def export(root, images, splits=None):
    """A dataset of `images` ({"<split>/<name>": pixels or the bytes of a file}),
    every split its own directory (by default the ones the images are in, in that
    order); returns its data.yaml."""
    root = Path(root)
    splits = splits or list(dict.fromkeys(rel.split("/")[0] for rel in images))
    for split in splits:
        (root / split / "images").mkdir(parents=True, exist_ok=True)
        (root / split / "labels").mkdir(parents=True, exist_ok=True)
    for rel, pixels in images.items():
        split, name = rel.split("/")
        path = root / split / "images" / name
        if isinstance(pixels, bytes):
            path.write_bytes(pixels)
        else:
            assert cv2.imwrite(str(path), pixels), path
    (root / "data.yaml").write_text(
        "names: [thing]\n" + "".join(f"{split}: {split}/images\n" for split in splits), encoding="utf-8"
    )
    return root / "data.yaml"


def near_findings(yaml_path, *args):
    """The near-twin findings of the check as (kind, placed name, message, [(related name, split,
    distance, mirrored, via name)]), and the report."""
    code, out, err = run("check", yaml_path, "--json", *args)
    assert code == 0, err
    report = json.loads(out)
    findings = [f for s in report["splits"].values() for f in s["findings"]] + report["findings"]
    near = [
        (
            f["kind"],
            Path(f["path"]).name,
            f["message"],
            [
                (Path(p["path"]).name, p["split"], p["distance"], p["mirrored"], p["via"] and Path(p["via"]).name)
                for p in f["related"]
            ],
        )
        for f in findings
        if f["kind"] in NEAR_KINDS
    ]
    return near, report


A = scene(1)


@pytest.mark.parametrize(
    "images, kind, placed, related, mirrored",
    [
        ({"train/a.png": A, "val/b.jpg": reencoded(shifted(A))}, "cross-split-similar", "a.png", ["b.jpg"], False),
        ({"train/a.png": A, "train/b.jpg": reencoded(A)}, "similar-image", "a.png", ["b.jpg"], False),
        ({"train/a.png": A, "val/b.png": A[:, ::-1]}, "cross-split-similar", "a.png", ["b.png"], True),
        (
            {"val/a.png": A, "val/b.png": reencoded(A), "val/c.png": A[:, ::-1]},
            "similar-image",
            "a.png",
            ["b.png", "c.png"],
            True,
        ),
    ],
    ids=["across_splits", "within_a_split", "mirrored_across", "mirrored_within"],
)
def test_a_near_twin_is_found_with_its_distance(tmp_path, images, kind, placed, related, mirrored):
    # Unrelated pictures beside them pair with nothing.
    yaml_path = export(tmp_path, {**images, "train/other.png": scene(2), "val/other.png": scene(3)})
    near, _ = near_findings(yaml_path)
    ((found_kind, found_at, message, twins),) = near
    assert (found_kind, found_at, [t[0] for t in twins]) == (kind, placed, related)
    assert all(t[2] <= SIMILAR_DISTANCE and t[4] is None for t in twins)
    assert any(t[3] for t in twins) == mirrored == ("mirrored" in message)


def test_the_messages_of_near_twins(tmp_path):
    yaml_path = export(
        tmp_path,
        {
            "train/a.png": A,
            "val/b.jpg": reencoded(shifted(A)),
            "val/c.png": A[:, ::-1],
            "train/d.png": scene(4),
            "test/e.jpg": reencoded(A, 80),
        },
        splits=("train", "val", "test"),
    )
    near, _ = near_findings(yaml_path)
    assert [(kind, placed, message) for kind, placed, message, _ in near] == [
        ("similar-image", "b.jpg", "a near twin (mirrored) of this image in this split: keep one"),
        (
            "cross-split-similar",
            "a.png",
            "this image of train has 3 near twins (1 of them mirrored) in val, test: they inflate every score "
            "measured on them; keep them in one split",
        ),
    ]


def test_a_chain_of_near_twins_is_one_group_each_distance_to_the_image_it_is_near(tmp_path):
    # A camera panning along a wide picture a pixel a frame: each frame near the
    # next, the last far from the first.
    wide = cv2.resize(scene(5, 480, 144), (960, 144))
    frames = {f"train/f{k:02}.png": wide[:, k : k + 192].copy() for k in range(24)}
    near, _ = near_findings(export(tmp_path, frames), "--select", "similar-image")
    ((kind, placed, message, twins),) = near
    assert (placed, [t[0] for t in twins]) == ("f00.png", [f"f{k:02}.png" for k in range(1, 24)])
    assert message == "23 near twins of this image in this split: keep one"
    assert all(t[2] <= SIMILAR_DISTANCE for t in twins)
    vias = [t[4] for t in twins if t[4] is not None]
    assert vias and set(vias) <= {t[0] for t in twins}
    assert twins[-1][4] is not None  # the last frame is reached through the others


def test_a_group_lists_50_twins_and_counts_them_all(tmp_path):
    frames = {f"val/f{k:02}.jpg": reencoded(A, 40 + k) for k in range(55)}
    near, report = near_findings(export(tmp_path, frames), "--select", "similar-image")
    ((kind, placed, message, twins),) = near
    assert message == "54 near twins (the first 50 listed) of this image in this split: keep one"
    assert len(twins) == 50 and report["splits"]["val"]["finding_counts"]["similar-image"] == 1


def test_identical_bytes_are_duplicates_not_near_twins_yet_their_twins_join(tmp_path):
    png = cv2.imencode(".png", A)[1].tobytes()
    yaml_path = export(tmp_path, {"train/a.png": png, "train/a2.png": png, "val/a3.png": png})
    near, report = near_findings(yaml_path, "--ignore", "unused-class")
    assert near == []
    assert [f["kind"] for f in report["findings"]] == ["cross-split-duplicate"]
    assert [f["kind"] for f in report["splits"]["train"]["findings"]] == ["duplicate-image"]
    assert cv2.imwrite(str(tmp_path / "val" / "images" / "b.jpg"), reencoded(shifted(A)))
    near, _ = near_findings(yaml_path, "--select", "cross-split-similar")
    ((_, placed, _, twins),) = near
    assert (placed, sorted(t[0] for t in twins)) == ("a.png", ["a2.png", "a3.png", "b.jpg"])
    assert {t[0]: t[4] for t in twins}["a2.png"] == "b.jpg"  # joined through its twin, never as itself


def test_images_of_too_little_detail_are_not_compared_and_counted(tmp_path):
    yaml_path = export(tmp_path, {"train/grey.png": flat(128), "val/grey.png": flat(131), "val/a.png": A})
    near, report = near_findings(yaml_path)
    assert near == []
    assert [report["splits"][s].get("low_information") for s in ("train", "val")] == [1, 1]
    code, out, _ = run("check", yaml_path)
    assert "low-information images        1    1" in out.splitlines()
    code, out, _ = run("check", yaml_path, "--ignore", ",".join(NEAR_KINDS))
    assert "low-information" not in out


def test_images_with_no_decoded_picture_have_no_hash_and_are_counted(tmp_path, monkeypatch):
    from velmor_rt.data.parsers import yolo_txt, yolo_txt_cli

    yaml_path = export(tmp_path, {"train/a.png": A, "train/b.jpg": reencoded(A), "val/c.png": A[:, ::-1]})
    original = yolo_txt._image_size
    monkeypatch.setattr(yolo_txt, "_image_size", lambda path: original(path))
    report, _ = yolo_txt_cli.check(yaml_path, workers=2)
    assert [(s["unhashed"], s["findings"]) for s in report["splits"].values()] == [(2, []), (1, [])]
    assert [f["kind"] for f in report["findings"]] == ["unused-class"]


def test_similar_distance_zero_takes_only_equal_hashes(tmp_path):
    # The same pixels as PNG and as BMP: other bytes, one hash.
    yaml_path = export(tmp_path, {"train/a.png": A, "train/b.bmp": A, "train/c.jpg": reencoded(shifted(A))})
    near, _ = near_findings(yaml_path, "--similar-distance", "0")
    ((_, placed, _, twins),) = near
    assert (placed, [(t[0], t[2]) for t in twins]) == ("a.png", [("b.bmp", 0)])
    near, _ = near_findings(yaml_path)
    assert [t[0] for t in near[0][3]] == ["b.bmp", "c.jpg"]


@pytest.mark.parametrize("value", ["-1", "65", "2.5", "eight", ""])
def test_a_similar_distance_outside_the_hash_is_a_usage_error(tmp_path, value):
    yaml_path = export(tmp_path, {"train/a.png": A})
    code, out, err = run("check", yaml_path, "--similar-distance", value)
    assert (code, out) == (2, "")
    assert err.splitlines()[-1].endswith(
        f"argument --similar-distance: must be a whole number of bits from 0 to 64, not {value!r}"
    )


@pytest.mark.parametrize(
    "entries, splits, kinds_each",
    [
        ("train: train/images\nval: train/images\n", ["train", "val"], ["duplicate-image", "similar-image"]),
        (
            "train: train/images\nval: ./train/../train/images/\n",
            ["train", "val"],
            ["duplicate-image", "similar-image"],
        ),
        ("train: train/images\nval: valid/images\nvalid: valid/images\n", ["val", "valid"], []),
    ],
    ids=["val_is_train", "another_spelling", "val_and_valid"],
)
def test_splits_of_one_directory_are_one_finding_and_never_compared(tmp_path, entries, splits, kinds_each):
    png = cv2.imencode(".png", A)[1].tobytes()
    images = {"train/a.png": png, "train/b.png": png, "train/c.jpg": reencoded(shifted(A)), "valid/v.png": scene(7)}
    yaml_path = export(tmp_path, images, splits=("train", "valid"))
    yaml_path.write_text("names: [thing]\n" + entries, encoding="utf-8")
    code, out, err = run("check", yaml_path, "--json")
    report = json.loads(out)
    (found,) = [f for f in report["findings"] if f["kind"] != "unused-class"]
    assert found["kind"] == "same-directory-splits" and found["path"] == str(yaml_path)
    assert [p["split"] for p in found["related"]] == splits
    assert found["message"] == (
        f"splits {' and '.join(splits)} are one directory: each is walked, but their images are not compared "
        "with each other; give each split its own directory"
    )
    for split in splits:  # each walked, its own copies and near twins still found
        summary = report["splits"][split]
        assert summary["finding_counts"]["same-directory-splits"] == 1
        assert [f["kind"] for f in summary["findings"]] == kinds_each


def test_the_page_draws_each_group_side_by_side_with_each_distance(tmp_path):
    yaml_path = export(tmp_path, {"train/a.png": A, "val/b.jpg": reencoded(shifted(A)), "val/c.png": A[:, ::-1]})
    near, _ = near_findings(yaml_path)
    code, _, err = run("check", yaml_path, "--html", tmp_path / "r.html")
    assert code == 0, err
    text = (tmp_path / "r.html").read_text(encoding="utf-8")
    drawn = {}
    entries = re.findall(
        r'<figure class="entry group" id="e\d+" data-kind="([a-z-]+)"(.*?)</figcaption>\n</figure>', text, re.S
    )
    for kind, entry in entries:
        drawn[kind] = re.findall(r'<figure class="twin"><svg class="pic".*?<figcaption>(.*?)</figcaption>', entry, re.S)
    assert drawn == {
        kind: [placed]
        + [f"{name}: distance {d}{', mirrored' if mirrored else ''}" for name, _, d, mirrored, _ in twins]
        for kind, placed, _, twins in near
    }


def test_the_planted_set_at_the_default_distance(tmp_path):
    """A scaled-down planted set (50 scenes with a copy per transform, 500
    unrelated pictures) in one split: each transform's copies are found with
    their originals, and a group holds little that is not of its scene."""
    images = tmp_path / "train" / "images"
    made = planted.generate(images, seed=11, scale=0.25)
    (tmp_path / "train" / "labels").mkdir()
    (tmp_path / "data.yaml").write_text("names: [thing]\ntrain: train/images\n", encoding="utf-8")
    near, _ = near_findings(tmp_path / "data.yaml", "--select", "similar-image")
    scene_of = {Path(path).name: group for path, group, _ in made}
    group_of, listed, right = {}, 0, 0
    for _, placed, _, twins in near:
        for name in [placed, *(t[0] for t in twins)]:
            group_of[name] = placed
        listed += len(twins)
        right += sum(scene_of[t[0]] == scene_of[placed] for t in twins)
    originals = {group: Path(path).name for path, group, transform in made if transform == "original"}
    recall = {}
    for path, group, transform in made:
        if transform in planted.TRANSFORMS:
            found = group_of.get(Path(path).name, path) == group_of.get(originals[group])
            recall.setdefault(transform, []).append(found)
    recall = {transform: sum(hits) / len(hits) for transform, hits in recall.items()}
    assert all(share >= (0.9 if t in ("flip", "next-frame") else 0.95) for t, share in recall.items()), recall
    # A group's share of its scene: stricter than pairs', since a chain may take in a stranger.
    assert right / listed >= 0.97, right / listed


def test_the_page_draws_a_line_of_splits_of_one_directory_on_its_image_once(tmp_path):
    yaml_path = export(tmp_path, {"train/a.png": A})
    (tmp_path / "train" / "labels" / "a.txt").write_text("0 0.5 0.5 0.001 0.5\n", encoding="utf-8")
    yaml_path.write_text("names: [thing]\ntrain: train/images\nval: train/images\n", encoding="utf-8")
    code, _, err = run("check", yaml_path, "--html", tmp_path / "r.html")
    assert code == 0, err
    text = (tmp_path / "r.html").read_text(encoding="utf-8")
    entries = re.findall(
        r'<figure class="entry" id="e\d+" data-kind="tiny-box"(.*?)</figcaption>\n</figure>', text, re.S
    )
    assert [entry.count('<svg class="pic"') for entry in entries] == [1, 1]  # train's, val's
