"""Parse a YOLO dataset and show what the parser makes of it.

    python examples/demo.py                        the bundled sample, both splits
    python examples/demo.py DATA_YAML [SPLIT ...]  your own export (default: its splits)

For each split it prints the images with their pixel sizes, each image's
instances (class name and pixel box x1, y1, x2, y2), and the warnings the parser
issued. Every class named in data.yaml is mapped to its id, so no label is
skipped by the label space.
"""

import argparse
import os
import sys
import warnings
from pathlib import Path

import yaml

from velmor_rt.data.labelspace import LabelSpace
from velmor_rt.data.parsers.yolo_txt import parse_yolo

SAMPLE = Path(__file__).resolve().parent / "sample" / "data.yaml"


def load_spec(yaml_path):
    """data.yaml as a mapping (empty for an empty file)."""
    with open(yaml_path, encoding="utf-8") as f:
        spec = yaml.safe_load(f) or {}
    if not isinstance(spec, dict):
        raise ValueError(f"{yaml_path}: not a mapping of splits and names")
    return spec


def class_ids(spec):
    """name -> id for every class data.yaml names, in its list or {id: name} form."""
    names = spec.get("names")
    if isinstance(names, list):
        return {str(name): i for i, name in enumerate(names)}
    if isinstance(names, dict):
        return {str(name): i for i, name in names.items()}
    return {}


def present_splits(spec):
    """The splits data.yaml fills in, val and valid counted once."""
    splits = [s for s in ("train", "val", "test") if spec.get(s)]
    if spec.get("valid") and "val" not in splits:
        splits.insert(1 if "train" in splits else 0, "valid")
    return splits or ["train"]


def show_split(yaml_path, split, ids):
    """Parse one split and print its records and warnings."""
    names = {i: name for name, i in ids.items()}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        records = parse_yolo(yaml_path, LabelSpace(ids), images_root="", split=split)
    n = len(records)
    print(f"{yaml_path}, split '{split}': {n} image{'' if n == 1 else 's'}")
    for rec in records:
        k = len(rec.instances)
        size = f"{rec.width}x{rec.height}"
        print(f"  {Path(rec.image_path).name}  {size}  {k} instance{'' if k == 1 else 's'}")
        for inst in rec.instances:
            box = ", ".join(f"{float(c):g}" for c in inst.box)
            print(f"    {names.get(inst.category_id, inst.category_id)!s:<8} ({box})")
    for w in caught:
        print(f"  warning: {w.message}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("data_yaml", nargs="?", help="a dataset's data.yaml (default: the sample)")
    parser.add_argument("splits", nargs="*", metavar="split", help="splits to parse")
    args = parser.parse_args(argv)
    yaml_path = args.data_yaml or os.path.relpath(SAMPLE)
    try:
        spec = load_spec(yaml_path)
    except (OSError, ValueError, yaml.YAMLError) as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 1
    splits, ids = args.splits or present_splits(spec), class_ids(spec)
    status = 0
    for i, split in enumerate(splits):
        if i:
            print()
        try:
            show_split(yaml_path, split, ids)
        except (ValueError, OSError) as exc:
            print(f"error: {exc}", file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
