"""What the findings claim holds for what the check read: no class finding drawn
from a split that did not load, no orphan made of a file that holds no boxes,
data.yaml's values spelt as YAML spells them, and a path key the walk ignores
said aloud. Through the installed console script."""

import json
import os
from pathlib import Path

import pytest
from test_cli import check_json, run

README = Path(__file__).resolve().parents[1] / "README.md"
BOX = "0.5 0.5 0.2 0.2\n"
CLASS_KINDS = "unused-class,class-missing-from-train,nc-mismatch"

# A split that does not load beside one that does, and what the class kinds say:
# (files beside val's cat, data.yaml's split entries, the splits asked for, the
# splits the unused-class messages name and their classes, the classes missing
# from train, the splits that loaded). nc is off by one throughout: a kind of
# data.yaml alone, which counts in every split's row.
DOG_IN_TRAIN = {"train/images/t.png": (10, 10), "train/labels/t.txt": "1 " + BOX}
UNLOADED = {
    "mistyped_train_path": (DOG_IN_TRAIN, {"train": "trian/images"}, [], "val", ["1 (dog)", "2 (bird)"], [], ["val"]),
    "labels_in_label_dir": (
        {"train/images/t.png": (10, 10), "train/label/t.txt": "1 " + BOX},
        {"train": "train/images"},
        [],
        "val",
        ["1 (dog)", "2 (bird)"],
        [],
        ["val"],
    ),
    "split_data_yaml_lacks": (
        DOG_IN_TRAIN,
        {"train": "train/images"},
        ["train", "val", "test"],
        "train, val",
        ["2 (bird)"],
        ["0 (cat)"],
        ["train", "val"],
    ),
    "no_split_loads": (DOG_IN_TRAIN, {"train": "trian/images"}, ["train", "test"], None, [], [], []),
}


@pytest.mark.parametrize(
    "files, entries, asked, named, unused, missing, loaded", UNLOADED.values(), ids=UNLOADED.keys()
)
def test_a_split_that_did_not_load_counts_for_no_class_finding(
    dataset, files, entries, asked, named, unused, missing, loaded
):
    files = {**files, "val/images/v.png": (10, 10), "val/labels/v.txt": "0 " + BOX}
    spec = {**entries, "val": "val/images", "nc": 2, "names": ["cat", "dog", "bird"]}
    _, report = check_json(dataset(files, spec), *asked, "--select", CLASS_KINDS)
    messages = {
        kind: [f["message"] for f in report["findings"] if f["kind"] == kind] for kind in CLASS_KINDS.split(",")
    }
    assert messages["unused-class"] == [
        f"class {n} has no box in {named}: label some, or drop the name" for n in unused
    ]
    assert messages["class-missing-from-train"] == [
        f"class {n} has boxes in val but none in train: the model never learns it" for n in missing
    ]
    assert len(messages["nc-mismatch"]) == 1
    rows = {
        split: tuple(summary["finding_counts"][kind] for kind in CLASS_KINDS.split(","))
        for split, summary in report["splits"].items()
    }
    assert rows == {
        split: (len(unused), len(missing) * (split == "val"), 1) if split in loaded else (0, 0, 1)
        for split in asked or ["train", "val"]
    }


# A file of the labels directory beside a.txt, and whether it is an orphan label.
LABELS_DIR_FILES = {
    "class_names": ("classes.txt", False),
    "apple_double_of_a_label": ("._a.txt", False),
    "apple_double_of_no_label": ("._b.txt", False),
    "other_case_of_classes": ("Classes.txt", True),
    "classes_of_a_stem": ("my_classes.txt", True),
    "plain_orphan": ("b.txt", True),
}


@pytest.mark.parametrize("name, orphan", LABELS_DIR_FILES.values(), ids=LABELS_DIR_FILES.keys())
def test_class_names_and_appledouble_files_are_no_orphan_labels(dataset, name, orphan):
    files = {"train/images/a.png": (10, 10), "train/labels/a.txt": "0 " + BOX, f"train/labels/{name}": "0 " + BOX}
    yaml_path = dataset(files, {"train": "train/images", "names": ["cat"]})
    code, report = check_json(yaml_path, "--select", "orphan-label")
    paths = [f["path"] for f in report["splits"]["train"]["findings"]]
    assert (code, paths) == (0, [os.path.join(os.path.dirname(yaml_path), "train", "labels", name)] if orphan else [])


# nc as data.yaml spells it, and as the message spells it back.
NC_VALUES = {
    "true": ("true", "true"),
    "false": ("False", "false"),
    "null": ("null", "null"),
    "tilde": ("~", "null"),
    "quoted_number": ("'2'", "'2'"),
    "float": ("2.0", "2.0"),
    "infinity": (".inf", ".inf"),
    "list": ("[2]", "[2]"),
    "word": ("two", "two"),
    "text_of_two_lines": ('"a\\nb"', '"a\\nb"'),
}


@pytest.mark.parametrize("text, shown", NC_VALUES.values(), ids=NC_VALUES.keys())
def test_nc_messages_spell_values_as_yaml_does(dataset, text, shown):
    files = {"train/images/a.png": (10, 10), "train/labels/a.txt": "0 " + BOX}
    yaml_path = dataset(files, f"train: train/images\nnames: [cat, dog]\nnc: {text}\n")
    _, report = check_json(yaml_path, "--select", "nc-mismatch")
    assert [f["message"] for f in report["findings"]] == [f"nc is {shown}, not an integer: set it to 2"]


def test_nc_under_unusable_names_is_told_to_count_the_classes(dataset):
    yaml_path = dataset({"train/images/a.png": (10, 10)}, "train: train/images\nnames: cat\nnc: true\n")
    _, report = check_json(yaml_path, "--select", "nc-mismatch")
    message = "nc is true, not an integer: set it to the number of classes names defines"
    assert [f["message"] for f in report["findings"]] == [message]


# data.yaml's path (its YAML text, {root} the folder of data.yaml, {link} a link
# to it), and how the finding shows it: None where it names data.yaml's own folder.
PATHS = {
    "absent": (None, None),
    "null": ("", None),
    "empty_text": ("''", None),
    "dot": (".", None),
    "dot_slash": ("./", None),
    "absolute_folder": ("{root}", None),
    "through_its_parent": ("../{name}", None),
    "a_link_to_it": ("{link}", None),
    "windows_folder": ("C:\\Users\\me\\export", "C:\\Users\\me\\export"),
    "another_absolute_folder": ("/datasets/elsewhere", "/datasets/elsewhere"),
    "its_parent": ("..", ".."),
    "a_subfolder": ("train", "train"),
    "a_list": ("[a]", "[a]"),
}


@pytest.mark.parametrize("text, shown", PATHS.values(), ids=PATHS.keys())
def test_a_path_key_naming_another_folder_is_reported_once(dataset, tmp_path, text, shown):
    root = tmp_path / "export"
    (tmp_path / "link").symlink_to(root, target_is_directory=True)
    entry = "" if text is None else "path: " + text.format(root=root, name=root.name, link=tmp_path / "link") + "\n"
    files = {"export/train/images/a.png": (10, 10), "export/train/labels/a.txt": "0 " + BOX}
    dataset(files)
    yaml_path = str(root / "data.yaml")
    Path(yaml_path).write_text(f"{entry}train: train/images\ntest: nowhere\nnames: [cat]\n")
    code, report = check_json(yaml_path, "--select", "ignored-path-key")
    expected = []
    if shown is not None:
        message = (
            f"path is {shown}, which is ignored: the splits were resolved against data.yaml's folder, {root}; "
            "remove the key or set it to that folder"
        )
        expected = [{"kind": "ignored-path-key", "path": yaml_path, "line": None, "message": message, "related": []}]
    assert (code, report["findings"]) == (1, expected)  # 1: the test split is missing
    # It concerns every split alike, the one that did not load too.
    assert [s["finding_counts"]["ignored-path-key"] for s in report["splits"].values()] == [len(expected)] * 2


def test_the_readmes_table_of_json_keys_names_every_key_of_the_report():
    _, out, _ = run("check", Path(__file__).resolve().parents[1] / "examples" / "sample" / "data.yaml", "--json")
    report = json.loads(out)
    keys = [*report, *(f"splits.<split>.{key}" for key in report["splits"]["train"])]
    table = README.read_text(encoding="utf-8").split("### `--json`")[1].split("\n\n### ")[0]
    rows = {line.split("`")[1] for line in table.splitlines() if line.startswith("| `")}
    assert [key for key in keys if key not in rows] == []
