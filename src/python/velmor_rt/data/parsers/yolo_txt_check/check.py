"""The check: data.yaml loaded once, every split walked in the order asked, then
every selected kind's detector over what the walks gave; one Report."""

import gc
import heapq
from operator import itemgetter
from typing import NamedTuple

from .cluster import Sharded
from .findings import REGISTRY, Context, kinds
from .findings.base import names_entry
from .findings.clamped_box import SLACK
from .model import Problem, Report, SplitSummary
from .walk import SplitData, default_splits, load_data_yaml, split_dirs, walk_split


class Options(NamedTuple):
    workers: int | None = None  # decoding threads; None: one fewer than the cores
    progress: bool = False  # a bar per split on stderr
    select: frozenset = frozenset()  # the kinds reported
    min_box: float = 2.0  # a kept box under this many pixels wide or high is tiny
    clamp_slack: float = SLACK
    box_sizes: bool = False  # the plot is drawn: a cluster's workers hand back the box sizes


class Checked(NamedTuple):
    """The report, and beside it what its writers draw from: each split's
    SplitData and layout (the engine's, or None where the split did not resolve)."""

    report: Report
    data: dict
    layouts: dict

    def loaded(self):
        """The splits whose walk resolved, in the order checked: a split that
        ended at its own problem (a missing directory) has nothing to draw."""
        return [split for split, layout in self.layouts.items() if layout is not None]


def check(yaml_path, splits=None, workers=None, progress=False, *, select=None, min_box=2.0, client=None):
    """The report as JSON, and beside it each split's SplitData (records and line facts).

    The report holds data.yaml's own problems, each split's summary with its
    problems and findings, and the findings about data.yaml or across splits. A
    data.yaml that does not load or is not a mapping ends the check at once.
    `select` is the set of kinds reported (by default every one). `client`, a
    Dask Client, checks the images on its workers, in place of `workers`
    threads here; the report is the same, and SplitData holds no records then.
    """
    if client is not None and workers is not None:
        raise ValueError("workers and client exclude each other: the cluster's workers check the images")
    options = Options(workers, progress, frozenset(REGISTRY) if select is None else frozenset(select), min_box)
    checked = run_check(yaml_path, splits, options, client=client)
    return checked.report.json(), checked.data


def run_check(yaml_path, splits, options, before_walks=None, client=None):
    """The Checked result of data.yaml's splits under `options`, on the Dask
    `client`'s workers when given. `before_walks`, when given, is called once
    data.yaml has loaded, before any walk, with each split's (images_dir,
    labels_dir) as its walk will take them."""
    # Every record, instance, fact and finding lives on until the report is made,
    # so the cyclic collector's passes over them, longer as the split grows, free
    # nothing: paused for the check, and left as it was found.
    collecting = gc.isenabled()
    gc.disable()
    try:
        return _check(yaml_path, splits, options, before_walks, client)
    finally:
        if collecting:
            gc.enable()


def _check(yaml_path, splits, options, before_walks, client):
    report = Report(yaml_path)
    try:
        spec = load_data_yaml(yaml_path)
    except MemoryError:
        raise
    except Exception as exc:
        report.problems = [Problem.of(str(yaml_path), None, exc)]
        return Checked(report, {}, {})
    selected = kinds(options.select)
    needs = set().union(*(kind.needs for kind in selected))
    names_unusable = not isinstance(names_entry(spec), dict | list)
    walks, names_noted = {}, False
    splits = list(dict.fromkeys(splits or default_splits(spec)))
    if before_walks is not None:
        before_walks({split: split_dirs(yaml_path, spec, split) for split in splits})
    sharded = Sharded(client) if client is not None else None
    walk = walk_split if sharded is None else sharded.walk
    for split in splits:
        walked = walk(yaml_path, spec, split, needs, options)
        if walked.found and walked.found[0][0] == "data.yaml":
            report.problems = [problem for _, problem in walked.found]
            return Checked(report, {}, {})
        problems, repeated = _problems(yaml_path, spec, walked.found, names_unusable, names_noted)
        names_noted = names_noted or repeated is not None
        report.splits[split] = SplitSummary.of(walked.tally, problems, repeated or 0)
        walks[split] = walked
    ctx = Context(yaml_path, spec, walks, options, None if sharded is None else sharded.run)
    for split, walked in walks.items():
        # Each kind yields in key order: merged as they come (a tie in the
        # registry's order), no finding is held twice.
        streams = [
            walked.placed[kind.name] if kind.name in walked.placed else kind.detect(ctx, walked)
            for kind in selected
            if kind.placed == "split"
        ]
        report.splits[split].findings = [finding for _, finding in heapq.merge(*streams, key=itemgetter(0))]
    top = [(kind, list(kind.detect(ctx))) for kind in selected if kind.placed == "top"]
    report.findings = [finding for _, found in top for finding in found]
    for split, summary in report.splits.items():
        counts = {kind.name: 0 for kind in selected}
        for finding in summary.findings:
            counts[finding.kind] += 1
        for kind, found in top:
            counts[kind.name] += sum(kind.counts_in(finding, split) for finding in found)
        summary.finding_counts = counts
    data = {split: SplitData(w.records, w.lines, w.boxes) for split, w in walks.items()}
    return Checked(report, data, {split: w.layout for split, w in walks.items()})


def _problems(yaml_path, spec, found, names_unusable, names_noted):
    """The split's problems, and whether it met data.yaml's unusable names: None
    when not, 0 when it lists that problem, 1 when an earlier split listed it."""
    problems, repeated = [], None
    for scope, problem in found:
        if not _is_names_problem(scope, problem, names_unusable):
            problems.append(problem)
        elif repeated is None:
            repeated = int(names_noted)
            if not names_noted:
                problems.append(Problem(str(yaml_path), None, problem.type, problem.message, names_detail(spec)))
    return problems, repeated


def _is_names_problem(scope, problem, names_unusable):
    """A label line stopped at data.yaml's unusable names. Under such names the
    walk's first step that fails on a line with an integer id is the class name,
    whose error alone carries no place of the line (the others begin with it)."""
    return (
        names_unusable
        and scope == "line"
        and problem.type == "ValueError"
        and not problem.message.startswith(f"{problem.place}:")
    )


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
