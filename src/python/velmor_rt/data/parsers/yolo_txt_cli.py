"""`yolo-txt check`: every problem of a YOLO export in one pass, and a summary per split.

Each split is walked by parse_yolo's own walk, which records every problem with its
place and goes on, under a label space that keeps every class. So the first problem
of a split is the very error parse_yolo raises on it, and the places come from the
walk, never from the messages.
"""

import argparse
import io
import json
import os
import sys

import numpy as np
import yaml
from tqdm import tqdm

from velmor_rt.data.parsers import yolo_txt
from velmor_rt.data.parsers._yolo_txt_core import engine
from velmor_rt.data.parsers.yolo_txt_parallel import ThreadSizes, worker_count

# The split keys parse_yolo's missing-split message lists: the ones a data.yaml fills in.
SPLIT_KEYS = ("train", "val", "valid", "test")
# The extras install from the checkout; quoted, the brackets are no pattern in any shell.
PLOT_HINT = "--plot needs matplotlib: pip install '.[plot]' from the checkout"
HTML_HINT = "--html needs jinja2: pip install '.[report]' from the checkout"


class KeepEveryClass:
    """A label space whose category is the class name itself, so no line is skipped."""

    def category_id(self, name, context=None):
        return name


def _no_names_message():
    """The walk's error for a data.yaml without usable names, taken from the module itself."""
    try:
        yolo_txt._class_name({}, "0", "")
    except ValueError as exc:
        return str(exc)


NO_NAMES = _no_names_message()


def default_splits(yaml_path):
    """The split keys data.yaml fills in, loaded as the walk loads it.

    A data.yaml that does not load, or fills in none of them, gives ["train"]: the
    walk of that split then reports what is wrong, with parse_yolo's own error.
    """
    try:
        with open(yaml_path, encoding="utf-8") as f:
            spec = yaml.safe_load(f) or {}
        filled = [key for key in SPLIT_KEYS if spec.get(key)]
    except (OSError, ValueError, AttributeError, yaml.YAMLError):
        return ["train"]
    return filled or ["train"]


def once_per_split(found):
    """The walk's problems, with "no usable 'names' entry" kept only at its first line."""
    seen = False
    for problem in found:
        scope, _, _, exc = problem
        if scope == "line" and type(exc) is ValueError and str(exc) == NO_NAMES:
            if seen:
                continue
            seen = True
        yield problem


def type_name(exc):
    cls = type(exc)
    return cls.__qualname__ if cls.__module__ == "builtins" else f"{cls.__module__}.{cls.__qualname__}"


def problem_entry(problem):
    _, path, line, exc = problem
    return {"path": path, "line": line, "type": type_name(exc), "message": str(exc)}


def problem_text(entry):
    """`<file>:<line>: <message>`, or the message alone where it begins with that place."""
    place = entry["path"] if entry["line"] is None else f"{entry['path']}:{entry['line']}"
    text = entry["message"] if entry["type"] == "ValueError" else f"{entry['type']}: {entry['message']}"
    return text if text.startswith(place + ":") else f"{place}: {text}"


class Progress:
    """A size source that counts the split's images on a bar on stderr as the walk takes them."""

    def __init__(self, sizes, split):
        self._sizes, self._split, self._bar = sizes, split, None

    def start(self, paths):
        self._bar = tqdm(total=len(paths), desc=self._split, unit="image", file=sys.stderr)
        self._sizes.start(paths)

    def take(self, i):
        try:
            return self._sizes.take(i)
        finally:
            self._bar.update()

    def stop(self):
        self._sizes.stop()
        if self._bar is not None:
            self._bar.close()
            self._bar = None


def size_source(workers):
    """The parallel parse's own source of sizes decoded ahead on `workers` threads
    (None: one fewer than the cores this process may use)."""
    return ThreadSizes(worker_count(workers))


def walk_split(yaml_path, split, workers, progress, keep_boxes):
    """One walk of a split: its problems in walk order, its tally, and its records if kept."""
    found = []
    with size_source(workers) as source:
        sizes = Progress(source, split) if progress else source
        records, tally = engine.walk(
            yaml_path, KeepEveryClass(), split, sizes=sizes, problems=found, keep=keep_boxes, warn=False
        )
    return list(once_per_split(found)), tally, records


def split_summary(tally, found):
    return {
        "images": tally["images"],
        "labelled": tally["labelled"],
        "unlabelled": tally["images"] - tally["labelled"],
        "instances": tally["instances"],
        "classes": dict(sorted(tally["categories"].items())),
        "polygons_converted": tally["polygon converted to axis-aligned box"],
        "degenerate_dropped": tally["degenerate box dropped"],
        "problems": [problem_entry(p) for p in found],
    }


def box_sizes(records):
    """Pixel (width, height) of every kept box, one row each."""
    boxes = np.array([inst.box for rec in records or () for inst in rec.instances], dtype=np.float32)
    boxes = boxes.reshape(-1, 4)
    return boxes[:, 2:] - boxes[:, :2]


def check(yaml_path, splits, workers=None, progress=False, keep_boxes=False, records=None):
    """The report (data.yaml's own problems, each split's summary) and each split's box sizes.

    With keep_boxes, a `records` dict gets each split's records. A data.yaml problem
    would be the same for every split, so it ends the check.
    """
    report = {"data_yaml": yaml_path, "problems": [], "splits": {}}
    sizes = {}
    for split in splits:
        found, tally, kept = walk_split(yaml_path, split, workers, progress, keep_boxes)
        if found and found[0][0] == "data.yaml":
            report["problems"] = [problem_entry(p) for p in found]
            return report, {}
        report["splits"][split] = split_summary(tally, found)
        sizes[split] = box_sizes(kept)
        if records is not None:
            records[split] = kept or []
    return report, sizes


# The summary table's rows: (label, key of the split summary); the classes follow "instances".
COUNT_ROWS = (("images", "images"), ("  labelled", "labelled"), ("  without labels", "unlabelled"))
TAIL_ROWS = (("polygons converted", "polygons_converted"), ("degenerate boxes dropped", "degenerate_dropped"))


def summary_table(splits):
    """One column per split: the counts, instances per class name, and the problem count."""
    columns = list(splits.values())
    classes = sorted({name for s in columns for name in s["classes"]})
    rows = [("", list(splits))]
    rows += [(label, [s[key] for s in columns]) for label, key in COUNT_ROWS]
    rows.append(("instances", [s["instances"] for s in columns]))
    rows += [(f"  {name}", [s["classes"].get(name, 0) for s in columns]) for name in classes]
    rows += [(label, [s[key] for s in columns]) for label, key in TAIL_ROWS]
    rows.append(("problems", [len(s["problems"]) for s in columns]))
    first = max(len(label) for label, _ in rows)
    widths = [max(len(str(row[1][k])) for row in rows) for k in range(len(columns))]
    return "\n".join(
        f"{label:<{first}}" + "".join(f"  {value!s:>{w}}" for value, w in zip(values, widths, strict=True))
        for label, values in rows
    )


def plural(n, word):
    return f"{n} {word}{'' if n == 1 else 's'}"


def print_report(report):
    for entry in report["problems"]:
        print(problem_text(entry))
    for split, summary in report["splits"].items():
        if summary["problems"]:
            print(f"split '{split}': {plural(len(summary['problems']), 'problem')}")
            for entry in summary["problems"]:
                print(f"  {problem_text(entry)}")
            print()
    if report["splits"]:
        print(summary_table(report["splits"]))
        print()
    total = problem_count(report)
    print(f"{report['data_yaml']}: {plural(total, 'problem') if total else 'no problems'}")


def problem_count(report):
    return len(report["problems"]) + sum(len(s["problems"]) for s in report["splits"].values())


def plot(path, report, sizes):
    """Instances per class name, and the box widths and heights in pixels, per split, into a PNG."""
    from matplotlib.figure import Figure
    from matplotlib.ticker import MaxNLocator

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


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="yolo-txt",
        usage="%(prog)s check DATA_YAML [SPLIT ...] [--workers N] [--json] [--plot FILE.png] [--html FILE.html]",
        description="Check a YOLO export: every problem parse_yolo would stop at, in walk order, "
        "and a summary per split. Exit status: 0 with no problems, 1 with any, 2 for a usage error.",
    )
    parser.add_argument("command", choices=["check"], help="the one command")
    parser.add_argument("data_yaml", metavar="DATA_YAML", help="the export's data.yaml")
    # A default keeps argparse from listing SPLIT among the missing arguments.
    parser.add_argument(
        "splits", nargs="*", default=[], metavar="SPLIT", help="splits to check (default: all data.yaml fills in)"
    )
    parser.add_argument("--workers", type=positive_int, metavar="N", help="images decoded at once (default: all cores)")
    parser.add_argument("--json", action="store_true", help="print one JSON object in place of the table")
    parser.add_argument("--plot", metavar="FILE.png", help="draw instances per class and box sizes in pixels")
    parser.add_argument("--html", metavar="FILE.html", help="write a page of the results with pictures")
    parser.add_argument("--all", action="store_true", help="show every entry of a kind in the page, not the first 50")
    args = parser.parse_intermixed_args(argv)
    if args.plot is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            parser.error(PLOT_HINT)
    if args.html is not None:
        try:
            import jinja2  # noqa: F401
        except ImportError:
            parser.error(HTML_HINT)
        # Before the walk: a long check must not end at a page it cannot write.
        problem = unwritable(args.html)
        if problem:
            parser.error(f"cannot write {args.html}: {problem}")
    return args


def unwritable(path):
    """Why a file could not be written at `path`, or None; nothing is created to find out."""
    if os.path.isdir(path):
        return "it is a directory"
    if os.path.exists(path):
        return None if os.access(path, os.W_OK) else "permission denied"
    parent = os.path.dirname(path) or "."
    if not os.path.isdir(parent):
        return f"no directory {parent}"
    return None if os.access(parent, os.W_OK | os.X_OK) else f"permission denied in {parent}"


def main(argv=None):
    args = parse_args(argv)
    try:
        return run(args)
    except KeyboardInterrupt:
        # Ctrl-C: the workers are stopped by now; the shell's status for it.
        print("yolo-txt: interrupted", file=sys.stderr)
        return 130


def run(args):
    # A file name whose bytes are not text (kept as surrogate escapes) is printed
    # escaped, where a strict encoder would end the report with a traceback.
    if isinstance(sys.stdout, io.TextIOWrapper) and sys.stdout.errors == "strict":
        sys.stdout.reconfigure(errors="backslashreplace")
    splits = list(dict.fromkeys(args.splits)) or default_splits(args.data_yaml)
    records = {}
    keep = args.plot is not None or args.html is not None
    report, sizes = check(args.data_yaml, splits, args.workers, sys.stderr.isatty(), keep, records)
    try:
        if args.json:
            json.dump(report, sys.stdout, indent=2)
            print()
        else:
            print_report(report)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader stopped reading (`| head`): the rest of the report, and the
        # flush at exit, go nowhere. The status is still the check's.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    if args.plot is not None and report["splits"]:
        try:
            plot(args.plot, report, sizes)
        except OSError as exc:
            print(f"yolo-txt: cannot write the plot: {exc}", file=sys.stderr)
            return 2
    if args.html is not None and write_html(args, report, records):
        return 2
    return 1 if problem_count(report) else 0


def write_html(args, report, records):
    """The page of the results; True when it could not be written."""
    from velmor_rt.data.parsers import yolo_txt_report

    total = problem_count(report)
    verdict = f"{report['data_yaml']}: {plural(total, 'problem') if total else 'no problems'}"
    table = summary_table(report["splits"]) if report["splits"] else ""
    try:
        yolo_txt_report.write(args.html, report, records, table, verdict, args.all, args.workers)
    except OSError as exc:
        print(f"yolo-txt: cannot write the page: {exc}", file=sys.stderr)
        return True
    return False


if __name__ == "__main__":
    sys.exit(main())
