"""`yolo-txt check`: every problem of a YOLO export in one pass, the findings that
would not stop the parse but spoil training, and a summary per split.

Each split is walked by parse_yolo's own walk, which records every problem with its
place and goes on, under a label space that keeps every class. So the first problem
of a split is the very error parse_yolo raises on it, and the places come from the
walk, never from the messages. The same walk hands over each boxed line's facts,
and each image's facts are computed right after its decode, on the thread that
decoded it: the files are read once.
"""

import argparse
import filecmp
import gc
import importlib
import io
import json
import os
import sys
from pathlib import Path
from typing import NamedTuple

import numpy as np
import yaml
from tqdm import tqdm

from velmor_rt.data.parsers._yolo_txt_core import engine
from velmor_rt.data.parsers.yolo_txt_parallel import size_source

# The split keys parse_yolo's missing-split message lists: the ones a data.yaml fills in.
SPLIT_KEYS = ("train", "val", "valid", "test")
# The extras install from the checkout; quoted, the brackets are no pattern in any shell.
PLOT_HINT = "--plot needs matplotlib: pip install '.[plot]' from the checkout"
HTML_HINT = "--html needs jinja2: pip install '.[report]' from the checkout"
# Places shown per kind (and per shape of problem) in the text, unless --all.
SHOWN = 20

# Every kind of finding, in the order the report lists them, with what it means.
KINDS = {
    "duplicate-line": "the same class and pixel box as an earlier line of the file",
    "duplicate-image": "image files of one split with identical bytes",
    "cross-split-duplicate": "identical image files in two or more splits",
    "truncated-image": "a JPEG or PNG that ends before its end marker, yet decodes",
    "orphan-label": "a label file with no image of its stem in the split",
    "tiny-box": "a kept box narrower or lower than --min-box pixels",
    "clamped-box": "a box past the image by more than 1% of its side, clamped",
    "unused-class": "a class data.yaml names that no kept box uses",
    "class-missing-from-train": "a class with boxes in another split but none in train",
    "nc-mismatch": "nc is not an integer, or not the number of names",
}
KIND_ORDER = {kind: k for k, kind in enumerate(KINDS)}
IMAGE_KINDS = {"duplicate-image", "cross-split-duplicate", "truncated-image"}
LINE_KINDS = {"duplicate-line", "tiny-box", "clamped-box", "unused-class", "class-missing-from-train"}
# Past the image by more than this share of its side before clamping: a clamped-box.
CLAMP_SLACK = 0.01


class KeepEveryClass:
    """A label space whose category is the class name itself, so no line is skipped."""

    def category_id(self, name, context=None):
        return name


class SplitData(NamedTuple):
    """What the walk of one split gave, beside its report: its records (the images
    that decoded, with their kept instances) and the facts of the boxed lines a
    finding may be about, as the engine's walk hands them over."""

    records: list
    lines: list


# An image's size in bytes, fingerprint and whether it ends properly, run right
# after its decode, while its bytes are still in the page cache. The engine's own
# is read on the decoding thread without the interpreter, which the walk needs;
# a callable bound here in its place is called as facts(path) on that thread.
image_facts = engine.image_facts


def load_data_yaml(yaml_path):
    """data.yaml loaded once per run, exactly as the walk loads it (so its errors
    are parse_yolo's), then handed to the walk of every split."""
    with open(Path(yaml_path), encoding="utf-8") as f:
        spec = yaml.safe_load(f)
    return spec or {}


def default_splits(spec):
    """The split keys data.yaml fills in; ["train"] when it fills in none, whose
    walk then reports what is wrong with parse_yolo's own error."""
    try:
        filled = [key for key in SPLIT_KEYS if spec.get(key)]
    except Exception:
        return ["train"]
    return filled or ["train"]


def names_entry(spec):
    """data.yaml's names as the walk reads them, or what it holds when unusable."""
    try:
        return spec.get("names")
    except Exception:
        return None


def names_detail(spec):
    """What data.yaml's names entry holds, for the user who must fix it."""
    try:
        if "names" not in spec:
            return "there is no 'names' entry"
    except Exception:
        return "data.yaml is not a mapping"
    value = names_entry(spec)
    if value is None:
        return "'names' is empty"
    if isinstance(value, str):
        return f"'names' is a string ({value!r:.60}), not a list or a map"
    if isinstance(value, int | float):
        return f"'names' is a number ({value!r}), not a list or a map"
    return f"'names' is a {type(value).__name__}, not a list or a map"


def class_ids(names):
    """The class ids names defines: list positions, or a map's integer keys."""
    if isinstance(names, list):
        return list(range(len(names)))
    if isinstance(names, dict):
        return sorted(k for k in names if isinstance(k, int) and not isinstance(k, bool))
    return []


def class_label(names, cid):
    """The class id with its name, for a message."""
    try:
        return f"{cid} ({names[cid]})"
    except (KeyError, IndexError, TypeError):
        return str(cid)


def type_name(exc):
    cls = type(exc)
    return cls.__qualname__ if cls.__module__ == "builtins" else f"{cls.__module__}.{cls.__qualname__}"


def problem_entry(problem):
    _, path, line, exc = problem
    return {"path": path, "line": line, "type": type_name(exc), "message": str(exc)}


def place_of(entry):
    return entry["path"] if entry["line"] is None else f"{entry['path']}:{entry['line']}"


def problem_text(entry):
    """`<file>:<line>: <message>`, or the message alone where it begins with that place."""
    place = place_of(entry)
    text = entry["message"] if entry["type"] == "ValueError" else f"{entry['type']}: {entry['message']}"
    return text if text.startswith(place + ":") else f"{place}: {text}"


def problem_shape(entry):
    """The problem's text with its place removed: problems of one shape are grouped."""
    text = problem_text(entry)
    return text[len(place_of(entry)) + 2 :]


def is_names_problem(problem, names_unusable):
    """A label line stopped at data.yaml's unusable names. Under such names the
    walk's first step that fails on a line with an integer id is the class name,
    whose error alone carries no place of the line (the others begin with it)."""
    scope, path, line, exc = problem
    return names_unusable and scope == "line" and type(exc) is ValueError and not str(exc).startswith(f"{path}:{line}:")


def finding(kind, path, line, message, related=(), box=None):
    entry = {"kind": kind, "path": path, "line": line, "message": message, "related": list(related)}
    if box is not None:
        entry["box"] = list(box)
    return entry


def place(split, path, line=None):
    return {"split": split, "path": path, "line": line}


class Feed:
    """The walk's size source, wrapped: counts the split's images on a bar on
    stderr, and keeps each taken image's facts by its path, when asked for them.
    The facts are asked for once the walk has stopped the source: the walk holds
    the interpreter lock that the decoding threads wait for."""

    def __init__(self, source, split, progress, facts):
        self._source, self._split, self._progress = source, split, progress
        self._paths, self._taken, self._bar = [], [], None
        self.facts = facts  # {path text: ImageFacts or None}, or None: no facts asked for

    def start(self, paths):
        self._paths = paths
        if self._progress:
            self._bar = tqdm(total=len(paths), desc=self._split, unit="image", file=sys.stderr)
        self._source.start(paths)

    def take(self, i):
        try:
            size = self._source.take(i)
        finally:
            if self._bar is not None:
                self._bar.update()
        self._taken.append(i)
        return size

    def stop(self):
        try:
            self._source.stop()
        finally:
            if self._bar is not None:
                self._bar.close()
                self._bar = None
        if self.facts is not None:
            for i in self._taken:
                try:
                    self.facts[self._paths[i]] = self._source.facts_of(i)
                except Exception:  # the file went away after its decode: no facts, no findings
                    self.facts[self._paths[i]] = None


def walk_split(yaml_path, spec, split, workers, progress, want_facts, want_lines, min_box):
    """One walk of a split: its problems in walk order, its tally, records, line
    facts, and the facts of every decoded image."""
    found, facts = [], {}
    lines = [] if want_lines else None
    with size_source(workers, facts=image_facts if want_facts else None) as source:
        sizes = Feed(source, split, progress, facts if want_facts else None) if source is not None else None
        records, tally = engine.walk(
            yaml_path,
            KeepEveryClass(),
            split,
            sizes=sizes,
            problems=found,
            keep=True,
            warn=False,
            lines=lines,
            spec=spec,
            min_box=min_box,
            clamp_slack=CLAMP_SLACK,
        )
    if want_facts:
        # Images whose size the walk did not take from the source (a decoder
        # rebound in yolo_txt's namespace decodes them itself) get theirs here.
        for rec in records:
            if rec.image_path not in facts:
                try:
                    facts[rec.image_path] = image_facts(rec.image_path)
                except OSError:
                    facts[rec.image_path] = None
    return found, tally, records, lines or [], facts


def labels_dir(yaml_path, spec, split):
    """The split's labels directory, resolved as the walk resolves it."""
    keys = {"val": ("val", "valid"), "valid": ("valid", "val")}.get(split, (split,))
    rel = next((spec.get(k) for k in keys if spec.get(k)), None)
    return (Path(yaml_path).parent / str(rel)).resolve().parent / "labels"


def orphan_labels(yaml_path, spec, split, records, found):
    """Label files whose stem no image of the split has, sorted by name. The walk
    listed every image: each gave a record, or a problem placed at its path."""
    stems = {rec.image_id for rec in records}
    stems.update(stem_of(path) for scope, path, _, _ in found if scope == "image")
    try:
        labels = labels_dir(yaml_path, spec, split)
        with os.scandir(labels) as entries:
            orphans = [e.name for e in entries if e.name.endswith(".txt") and e.name[:-4] not in stems and e.is_file()]
    except (OSError, ValueError, TypeError, AttributeError):
        return []
    return [labels / name for name in sorted(orphans)]


def stem_of(path):
    """A file's stem as the path type takes it: its name up to the last dot, when
    that is neither the name's first character nor its last."""
    name = os.path.basename(path)
    dot = name.rfind(".")
    return name[:dot] if 0 < dot < len(name) - 1 else name


def line_findings(split, records, lines, names, min_box):
    """duplicate-line, tiny-box and clamped-box, each keyed by its place in walk
    order; and the first kept box of each class id. The walk hands over only the
    lines one of these may be about, each with its record."""
    out, first_box = [], {}
    index = {id(rec): k for k, rec in enumerate(records)}
    for rec, label, lineno, cid, raw, box, kept, earlier, first in lines:
        key = (index[id(rec)], lineno)
        if first:
            first_box[cid] = place(split, label, lineno)
        if earlier is not None:
            message = (
                f"class {class_label(names, cid)} with the same box as line {earlier}: remove one of the two lines"
            )
            out.append((key, finding("duplicate-line", label, lineno, message, [place(split, label, earlier)], box)))
        bw, bh = box[2] - box[0], box[3] - box[1]
        if kept and (bw < min_box or bh < min_box):
            message = (
                f"box of {bw:.3g}x{bh:.3g} pixels, under {min_box:g}: too small to learn from; fix or remove the line"
            )
            out.append((key, finding("tiny-box", label, lineno, message, box=box)))
        beyond = None if raw == box else past_image(raw, rec.width, rec.height)
        if beyond is not None:
            side, pixels_past, share = beyond
            kept_text = "clamped to it" if kept else "clamped to nothing and dropped"
            message = (
                f"box runs {pixels_past:.3g} pixels ({share:.0%} of the {side}) past the "
                f"{rec.width}x{rec.height} image, {kept_text}: check the line's coordinates"
            )
            out.append((key, finding("clamped-box", label, lineno, message, box=box)))
    return out, first_box


def past_image(raw, width, height):
    """(side, pixels, share) of the edge a box before clamping ran furthest past,
    when that is more than CLAMP_SLACK of the side; else None."""
    x1, y1, x2, y2 = raw
    worst = None
    if width > 0:
        past = max(-x1, x2 - width, 0.0)
        if past > CLAMP_SLACK * width:
            worst = ("width", past, past / width)
    if height > 0:
        past = max(-y1, y2 - height, 0.0)
        if past > CLAMP_SLACK * height and (worst is None or past / height > worst[2]):
            worst = ("height", past, past / height)
    return worst


def identical_groups(members):
    """Members (split, path, facts) of identical bytes, in groups of two or more in
    the members' order. Equal digests are confirmed by size and bytes, so that a
    collision never makes a group."""
    by_digest = {}
    for member in members:
        facts = member[2]
        by_digest.setdefault((facts.size, facts.digest), []).append(member)
    groups = []
    for candidates in by_digest.values():
        while len(candidates) > 1:
            head, *rest = candidates
            same = [m for m in rest if bytes_equal(head[1], m[1])]
            if same:
                groups.append([head, *same])
            candidates = [m for m in rest if m not in same]
    return sorted(groups, key=lambda g: members.index(g[0]))


def bytes_equal(a, b):
    try:
        return filecmp.cmp(a, b, shallow=False)
    except OSError:
        return False


def image_findings(split, records, facts, select):
    """truncated-image of one split, keyed by place; the split's members for the
    grouping of identical files; and each member's place in walk order."""
    out, members = [], []
    index = {}
    for k, rec in enumerate(records):
        f = facts.get(rec.image_path)
        if f is None:
            continue
        index[rec.image_path] = k
        members.append((split, rec.image_path, f))
        if f.ends_properly is False and "truncated-image" in select:
            out.append(
                (
                    (k, 0),
                    finding(
                        "truncated-image",
                        rec.image_path,
                        None,
                        "the file ends before its end marker: it was cut short, and the decoder filled in the "
                        "rest; replace it with a whole copy or remove it",
                    ),
                )
            )
    return out, members, index


def duplicate_images(split, groups, index):
    """duplicate-image of one split, keyed by place: the split's members of each
    group of identical files, where it has two or more."""
    out = []
    for group in groups:
        paths = [path for s, path, _ in group if s == split]
        if len(paths) > 1:
            first, *others = paths
            copies = f"{len(others)} other image{'s' if len(others) > 1 else ''}"
            message = f"{copies} of this split with identical bytes: keep one"
            out.append(
                ((index[first], 0), finding("duplicate-image", first, None, message, [place(split, p) for p in others]))
            )
    return out


def check(yaml_path, splits=None, workers=None, progress=False, *, select=frozenset(KINDS), min_box=2.0):
    """The report, and beside it each split's SplitData (records and line facts).

    The report holds data.yaml's own problems, each split's summary with its
    problems and findings, and the findings about data.yaml or across splits. A
    data.yaml that does not load or is not a mapping ends the check at once.
    """
    # Every record, instance, fact and finding lives on until the report is made,
    # so the cyclic collector's passes over them, longer as the split grows, free
    # nothing: paused for the check, and left as it was found.
    collecting = gc.isenabled()
    gc.disable()
    try:
        return check_splits(yaml_path, splits, workers, progress, select, min_box)
    finally:
        if collecting:
            gc.enable()


def check_splits(yaml_path, splits, workers, progress, select, min_box):
    report = {"data_yaml": yaml_path, "problems": [], "splits": {}, "findings": []}
    data = {}
    try:
        spec = load_data_yaml(yaml_path)
    except MemoryError:
        raise
    except Exception as exc:
        report["problems"] = [problem_entry(("data.yaml", str(yaml_path), None, exc))]
        return report, data
    splits = list(dict.fromkeys(splits or default_splits(spec)))
    names = names_entry(spec)
    names_unusable = not isinstance(names, dict | list)
    want_facts = bool(IMAGE_KINDS & select)
    want_lines = bool(LINE_KINDS & select)
    names_noted = False
    members = []  # every split's images with facts, in split order
    first_box = {}  # {split: {class id: first place}}
    unsorted = {}  # {split: (its findings keyed by place, its images' places)}
    for split in splits:
        found, tally, records, lines, facts = walk_split(
            yaml_path, spec, split, workers, progress, want_facts, want_lines, min_box
        )
        if found and found[0][0] == "data.yaml":
            report["problems"] = [problem_entry(p) for p in found]
            report["splits"] = {}
            return report, {}
        problems, repeated, met = [], 0, False
        for p in found:
            if not is_names_problem(p, names_unusable):
                problems.append(problem_entry(p))
            elif not met:
                met = True
                if names_noted:
                    repeated = 1  # counted in this split, listed in the first that met it
                else:
                    entry = problem_entry(("data.yaml", str(yaml_path), None, p[3]))
                    problems.append({**entry, "detail": names_detail(spec)})
        names_noted = names_noted or met
        keyed, first_box[split] = line_findings(split, records, lines, names, min_box) if lines else ([], {})
        more, split_members, index = image_findings(split, records, facts, select) if want_facts else ([], [], {})
        members += split_members
        keyed += more
        if "orphan-label" in select and not any(p[0] == "split" for p in found):
            keyed += [
                ((len(records), n), finding("orphan-label", str(label), None, orphan_message(label)))
                for n, label in enumerate(orphan_labels(yaml_path, spec, split, records, found))
            ]
        unsorted[split] = keyed, index
        summary = split_summary(tally, problems)
        summary["repeated_problems"] = repeated
        summary["findings"] = []  # once every split's identical files are grouped
        report["splits"][split] = summary
        data[split] = SplitData(records, lines)
    groups = identical_groups(members)
    for split, (keyed, index) in unsorted.items():
        if "duplicate-image" in select:
            keyed += duplicate_images(split, groups, index)
        keyed.sort(key=lambda kf: (kf[0], KIND_ORDER[kf[1]["kind"]]))
        report["splits"][split]["findings"] = [f for _, f in keyed if f["kind"] in select]
    top = [f for f in top_findings(yaml_path, spec, names, splits, first_box, groups) if f["kind"] in select]
    top.sort(key=lambda f: KIND_ORDER[f["kind"]])
    report["findings"] = top
    for split, summary in report["splits"].items():
        summary["finding_counts"] = finding_counts(split, summary["findings"], top, select)
    return report, data


def finding_counts(split, findings, top, select):
    """Findings per selected kind that concern the split: its own; the images of it
    in cross-split groups; the classes unused in it (as in every split), missing
    from train while it has them, and an nc that disagrees."""
    counts = {kind: 0 for kind in KINDS if kind in select}
    for f in findings:
        counts[f["kind"]] += 1
    for f in top:
        kind = f["kind"]
        if kind == "cross-split-duplicate":
            members = [f["split"], *(p["split"] for p in f["related"])]
            counts[kind] += members.count(split)
        elif kind == "class-missing-from-train":
            counts[kind] += any(p["split"] == split for p in f["related"])
        else:
            counts[kind] += 1
    return counts


def orphan_message(label):
    stem = label.name[: -len(".txt")]
    return f"no image named {stem}.* in the split: its boxes are never read; restore the image or remove the file"


def top_findings(yaml_path, spec, names, splits, first_box, groups):
    """nc-mismatch, unused-class, class-missing-from-train and cross-split-duplicate."""
    where = str(yaml_path)
    out = []
    try:
        nc = spec.get("nc") if "nc" in spec else None
        has_nc = "nc" in spec
    except Exception:
        has_nc = False
    if has_nc:
        defined = len(names) if isinstance(names, dict | list) else None
        if isinstance(nc, bool) or not isinstance(nc, int):
            out.append(finding("nc-mismatch", where, None, f"nc is {nc!r}, not an integer: set it to {defined}"))
        elif defined is not None and nc != defined:
            out.append(
                finding("nc-mismatch", where, None, f"nc is {nc}, but names defines {defined} classes: make them agree")
            )
    used = {cid for boxes in first_box.values() for cid in boxes}
    for cid in class_ids(names):
        if cid not in used:
            out.append(
                finding(
                    "unused-class",
                    where,
                    None,
                    f"class {class_label(names, cid)} has no box in {', '.join(splits)}: label some, or drop the name",
                )
            )
    if "train" in first_box:
        elsewhere = {}
        for split, boxes in first_box.items():
            if split != "train":
                for cid, at in boxes.items():
                    elsewhere.setdefault(cid, []).append(at)
        for cid in sorted(set(elsewhere) - set(first_box["train"])):
            out.append(
                finding(
                    "class-missing-from-train",
                    where,
                    None,
                    f"class {class_label(names, cid)} has boxes in "
                    f"{', '.join(dict.fromkeys(p['split'] for p in elsewhere[cid]))} but none in train: "
                    "the model never learns it",
                    elsewhere[cid],
                )
            )
    for group in groups:
        if len({split for split, _, _ in group}) < 2:
            continue
        (split, first, _), others = group[0], group[1:]
        other_splits = ", ".join(dict.fromkeys(s for s, _, _ in others if s != split))
        entry = finding(
            "cross-split-duplicate",
            first,
            None,
            f"this image of {split} is also in {other_splits}: it inflates every score measured on it; "
            "keep it in one split",
            [place(s, p) for s, p, _ in others],
        )
        # The first member's own split: its place says no more than its path.
        out.append({**entry, "split": split})
    return out


def split_summary(tally, problems):
    return {
        "images": tally["images"],
        "labelled": tally["labelled"],
        "unlabelled": tally["images"] - tally["labelled"],
        "instances": tally["instances"],
        "classes": dict(sorted(tally["categories"].items())),
        "polygons_converted": tally["polygon converted to axis-aligned box"],
        "degenerate_dropped": tally["degenerate box dropped"],
        "problems": problems,
    }


def box_sizes(records):
    """Pixel (width, height) of every kept box, one row each."""
    boxes = np.array([inst.box for rec in records or () for inst in rec.instances], dtype=np.float32)
    boxes = boxes.reshape(-1, 4)
    return boxes[:, 2:] - boxes[:, :2]


# The summary table's rows: (label, key of the split summary); the classes follow "instances".
COUNT_ROWS = (("images", "images"), ("  labelled", "labelled"), ("  without labels", "unlabelled"))
TAIL_ROWS = (("polygons converted", "polygons_converted"), ("degenerate boxes dropped", "degenerate_dropped"))


def split_problem_count(summary):
    return len(summary["problems"]) + summary.get("repeated_problems", 0)


def summary_table(report, kinds):
    """One column per split: the counts, instances per class name, problems and findings per kind."""
    splits = report["splits"]
    columns = list(splits.values())
    classes = sorted({name for s in columns for name in s["classes"]})
    rows = [("", list(splits))]
    rows += [(label, [s[key] for s in columns]) for label, key in COUNT_ROWS]
    rows.append(("instances", [s["instances"] for s in columns]))
    rows += [(f"  {name}", [s["classes"].get(name, 0) for s in columns]) for name in classes]
    rows += [(label, [s[key] for s in columns]) for label, key in TAIL_ROWS]
    rows.append(("problems", [split_problem_count(s) for s in columns]))
    rows += [(kind, [s["finding_counts"][kind] for s in columns]) for kind in KINDS if kind in kinds]
    first = max(len(label) for label, _ in rows)
    widths = [max(len(str(row[1][k])) for row in rows) for k in range(len(columns))]
    return "\n".join(
        f"{label:<{first}}" + "".join(f"  {value!s:>{w}}" for value, w in zip(values, widths, strict=True))
        for label, values in rows
    )


def plural(n, word):
    return f"{n} {word}{'' if n == 1 else 's'}"


def shown(items, show_all):
    return items if show_all else items[:SHOWN]


def more_line(items, show_all, indent):
    hidden = len(items) - len(shown(items, show_all))
    return [f"{indent}... and {hidden} more (--all shows every one)"] if hidden else []


def problem_lines(problems, show_all):
    """Problems of one shape grouped: a count and the first places, or the one text."""
    groups = {}
    for entry in problems:
        groups.setdefault(problem_shape(entry), []).append(entry)
    out = []
    for shape, entries in groups.items():
        if len(entries) == 1:
            out.append(f"  {problem_text(entries[0])}")
            if "detail" in entries[0]:
                out.append(f"    {entries[0]['detail']}")
            continue
        out.append(f"  {shape} (x{len(entries)})")
        out += [f"    {place_of(e)}" for e in shown(entries, show_all)]
        out += more_line(entries, show_all, "    ")
    return out


def related_text(p):
    line = "" if p["line"] is None else f":{p['line']}"
    return f"{p['path']}{line} ({p['split']})"


def finding_lines(findings, show_all, indent="  "):
    """Findings grouped by kind, with a count and the first places of each."""
    by_kind = {}
    for f in findings:
        by_kind.setdefault(f["kind"], []).append(f)
    out = []
    for kind in KINDS:
        group = by_kind.get(kind)
        if not group:
            continue
        out.append(f"{indent}{kind} ({len(group)})")
        for f in shown(group, show_all):
            out.append(f"{indent}  {place_of(f)}: {f['message']}")
            out += [f"{indent}    = {related_text(p)}" for p in f["related"]]
        out += more_line(group, show_all, indent + "  ")
    return out


def print_report(report, show_all=False, kinds=KINDS):
    for entry in report["problems"]:
        print(problem_text(entry))
    for split, summary in report["splits"].items():
        if summary["problems"]:
            print(f"split '{split}': {plural(split_problem_count(summary), 'problem')}")
            print("\n".join(problem_lines(summary["problems"], show_all)))
            print()
        if summary["findings"]:
            print(f"split '{split}': {plural(len(summary['findings']), 'finding')}")
            print("\n".join(finding_lines(summary["findings"], show_all)))
            print()
    if report["findings"]:
        print(f"{report['data_yaml']}: {plural(len(report['findings']), 'finding')} about data.yaml or across splits")
        print("\n".join(finding_lines(report["findings"], show_all)))
        print()
    if report["splits"]:
        print(summary_table(report, kinds))
        print()
    print(verdict(report))


def verdict(report):
    """The report's last line: its problems and findings counted."""
    total, found = problem_count(report), finding_count(report)
    text = plural(total, "problem") if total else "no problems"
    if found:
        text += f", {plural(found, 'finding')}"
    return f"{report['data_yaml']}: {text}"


def problem_count(report):
    return len(report["problems"]) + sum(split_problem_count(s) for s in report["splits"].values())


def finding_count(report):
    return len(report.get("findings", ())) + sum(len(s["findings"]) for s in report["splits"].values())


def plot(path, report, data):
    """Instances per class name, and the box widths and heights in pixels, per split, into a PNG."""
    from matplotlib.figure import Figure
    from matplotlib.ticker import MaxNLocator

    sizes = {split: box_sizes(d.records) for split, d in data.items()}
    splits = report["splits"]
    classes = sorted({name for s in splits.values() for name in s["classes"]})
    fig = Figure(figsize=(13, 4), layout="constrained")
    by_class, widths, heights = fig.subplots(1, 3)
    bar = 0.8 / max(len(splits), 1)
    colour = {split: f"C{k}" for k, split in enumerate(splits)}
    for k, (split, summary) in enumerate(splits.items()):
        counts = [summary["classes"].get(name, 0) for name in classes]
        by_class.bar(np.arange(len(classes)) + k * bar, counts, bar, label=split, color=colour[split])
    by_class.set_xticks(np.arange(len(classes)) + bar * (len(splits) - 1) / 2, classes, rotation=45, ha="right")
    by_class.set(title="instances per class", ylabel="instances")
    by_class.margins(y=0.15)  # headroom for the legend
    by_class.set_ylim(0, max(1, by_class.get_ylim()[1]))
    for ax, column, what in ((widths, 0, "width"), (heights, 1, "height")):
        # One set of bins for every split, so that their outlines compare.
        edges = np.histogram_bin_edges(np.concatenate([wh[:, column] for wh in sizes.values()]), bins=30)
        for split, wh in sizes.items():
            if len(wh):
                ax.hist(wh[:, column], bins=edges, histtype="step", label=split, color=colour[split])
        ax.set(title=f"box {what}", xlabel="pixels", ylabel="boxes")
    for ax in (by_class, widths, heights):
        ax.yaxis.set_major_locator(MaxNLocator(integer=True))
        if ax.get_legend_handles_labels()[0]:
            ax.legend()
    fig.suptitle(report["data_yaml"])
    fig.savefig(path, format="png", dpi=100)


def positive_int(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number of 1 or more, not {text!r}")
    return value


def pixels(text):
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 <= value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be a number of pixels, 0 or more, not {text!r}")
    return value


def kind_list(text):
    kinds = [k.strip() for k in text.split(",") if k.strip()]
    unknown = [k for k in kinds if k not in KINDS]
    if unknown or not kinds:
        raise argparse.ArgumentTypeError(
            f"unknown kind {', '.join(map(repr, unknown)) or repr(text)}; the kinds are: {', '.join(KINDS)}"
        )
    return kinds


def unwritable(path):
    """Why an output file cannot be written there, or None: asked before the check,
    so that a long check does not end in a failure to save its result."""
    target = Path(path)
    if target.is_dir():
        return "it is a directory"
    parent = target.parent
    if not parent.is_dir():
        return f"no directory {str(parent)!r}"
    if target.exists() and not os.access(target, os.W_OK):
        return "the file is not writable"
    if not target.exists() and not os.access(parent, os.W_OK | os.X_OK):
        return f"the directory {str(parent)!r} is not writable"
    return None


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="yolo-txt",
        usage="%(prog)s check DATA_YAML [SPLIT ...] [--workers N] [--json] [--plot FILE.png] [--html FILE.html] "
        "[--select KIND,...] [--ignore KIND,...] [--strict] [--min-box PX] [--all]",
        description="Check a YOLO export: every problem parse_yolo would stop at, in walk order, the findings "
        "that would not stop it but spoil training, and a summary per split. Exit status: 0 with no problems, "
        "1 with any (or, under --strict, with any selected finding), 2 for a usage error.",
    )
    parser.add_argument("command", choices=["check"], help="the one command")
    parser.add_argument("data_yaml", metavar="DATA_YAML", help="the export's data.yaml")
    # A default keeps argparse from listing SPLIT among the missing arguments.
    parser.add_argument(
        "splits", nargs="*", default=[], metavar="SPLIT", help="splits to check (default: all data.yaml fills in)"
    )
    parser.add_argument(
        "--workers", type=positive_int, metavar="N", help="images decoded at once (default: one fewer than the cores)"
    )
    parser.add_argument("--json", action="store_true", help="print one JSON object in place of the table")
    parser.add_argument("--plot", metavar="FILE.png", help="draw instances per class and box sizes in pixels")
    parser.add_argument("--html", metavar="FILE.html", help="write a page of the results with pictures")
    parser.add_argument("--select", type=kind_list, metavar="KIND,...", help="report only these kinds of finding")
    parser.add_argument("--ignore", type=kind_list, metavar="KIND,...", help="never report these kinds of finding")
    parser.add_argument("--strict", action="store_true", help="exit 1 on any reported finding, as on a problem")
    parser.add_argument(
        "--min-box", type=pixels, default=2.0, metavar="PX", help="a kept box under PX pixels wide or high is tiny"
    )
    parser.add_argument(
        "--all",
        action="store_true",
        help="list every place, not the first 20 of each kind, and show every entry in the page, not the first 50",
    )
    args = parser.parse_intermixed_args(argv)
    for option, path, library, hint in (
        ("--plot", args.plot, "matplotlib", PLOT_HINT),
        ("--html", args.html, "jinja2", HTML_HINT),
    ):
        if path is None:
            continue
        try:
            importlib.import_module(library)
        except ImportError:
            parser.error(hint)
        reason = unwritable(path)
        if reason:
            parser.error(f"{option} {path}: cannot be written: {reason}")
    selected = set(args.select or KINDS) - set(args.ignore or ())
    args.kinds = frozenset(selected)
    return args


def main(argv=None):
    args = parse_args(argv)
    try:
        return run(args)
    except KeyboardInterrupt:
        # Ctrl-C: the workers are stopped by now; the shell's status for it.
        print("yolo-txt: interrupted", file=sys.stderr)
        return 130
    except MemoryError:
        # Not the dataset's files: data.yaml's own text, such as aliases that
        # nest (a names entry a few hundred bytes long can stand for gigabytes).
        print(f"yolo-txt: {args.data_yaml}: ran out of memory checking it: look for aliases that nest", file=sys.stderr)
        return 1


def run(args):
    # A file name whose bytes are not text (kept as surrogate escapes) is printed
    # escaped, where a strict encoder would end the report with a traceback.
    if isinstance(sys.stdout, io.TextIOWrapper) and sys.stdout.errors == "strict":
        sys.stdout.reconfigure(errors="backslashreplace")
    report, data = check(
        args.data_yaml, args.splits, args.workers, sys.stderr.isatty(), select=args.kinds, min_box=args.min_box
    )
    records = {split: split_data.records for split, split_data in data.items()}
    try:
        if args.json:
            json.dump(report, sys.stdout, indent=2)
            print()
        else:
            print_report(report, args.all, args.kinds)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader stopped reading (`| head`): the rest of the report, and the
        # flush at exit, go nowhere. The status is still the check's.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    if args.plot is not None and report["splits"]:
        try:
            plot(args.plot, report, data)
        except OSError as exc:
            print(f"yolo-txt: cannot write the plot: {exc}", file=sys.stderr)
            return 2
    if args.html is not None and write_html(args, report, records):
        return 2
    failed = problem_count(report) or (args.strict and finding_count(report))
    return 1 if failed else 0


def write_html(args, report, records):
    """The page of the results; True when it could not be written."""
    from velmor_rt.data.parsers import yolo_txt_report

    table = summary_table(report, args.kinds) if report["splits"] else ""
    try:
        yolo_txt_report.write(args.html, report, records, table, verdict(report), args.all, args.workers)
    except OSError as exc:
        print(f"yolo-txt: cannot write the page: {exc}", file=sys.stderr)
        return True
    return False


if __name__ == "__main__":
    sys.exit(main())
