"""The check: data.yaml loaded once, every split walked in the order asked, then
every selected kind's detector over what the walks gave; one Report."""

import gc
import heapq
from bisect import bisect_left, bisect_right
from typing import NamedTuple

from .cluster import Sharded
from .decoder_lines import named_lines
from .findings import REGISTRY, Context, kinds
from .findings.base import names_entry
from .findings.clamped_box import SLACK
from .findings.similar import SIMILAR_DISTANCE
from .model import Findings, Problem, Report, SplitSummary
from .walk import SplitData, default_splits, load_data_yaml, split_dirs, walk_split


class Options(NamedTuple):
    workers: int | None = None  # decoding threads; None: one fewer than the cores
    progress: bool = False  # a bar per split on stderr
    select: frozenset = frozenset()  # the kinds reported
    min_box: float = 2.0  # a kept box under this many pixels wide or high is tiny
    clamp_slack: float = SLACK
    similar_distance: int = SIMILAR_DISTANCE  # perceptual hashes this many bits apart or fewer are near twins
    outputs_need: frozenset = frozenset()  # facts the outputs draw on, walked whatever kinds are selected
    box_sizes: bool = False  # the plot is drawn: a cluster's workers hand back the box sizes


class Checked(NamedTuple):
    """The report, and beside it what its writers draw from: each split's
    SplitData, layout (the engine's, or None where the split did not resolve)
    and image facts by path (empty where no image fact was needed)."""

    report: Report
    data: dict
    layouts: dict
    facts: dict

    @property
    def loaded(self):
        """The splits whose folders the walk found, in the order checked: a split
        that did not load has no instances to show, not a count of none."""
        return [split for split in self.report.splits if self.layouts.get(split) is not None]


def check(
    yaml_path,
    splits=None,
    workers=None,
    progress=False,
    *,
    select=None,
    min_box=2.0,
    similar_distance=None,
    client=None,
):
    """The report as JSON, and beside it each split's SplitData (records and line facts).

    The report holds data.yaml's own problems, each split's summary with its
    problems and findings, and the findings about data.yaml or across splits. A
    data.yaml that does not load or is not a mapping ends the check at once.
    `select` is the set of kinds reported (by default every one); `similar_distance`
    the bits within which two images are near twins (by default SIMILAR_DISTANCE).
    `client`, a Dask Client, checks the images on its workers, in place of
    `workers` threads here; the report is the same, and SplitData holds no records then.
    """
    if client is not None and workers is not None:
        raise ValueError("workers and client exclude each other: the cluster's workers check the images")
    selected = frozenset(REGISTRY) if select is None else frozenset(select)
    distance = SIMILAR_DISTANCE if similar_distance is None else similar_distance
    options = Options(workers, progress, selected, min_box, similar_distance=distance)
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
        with named_lines():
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
        return Checked(report, {}, {}, {})
    selected = kinds(options.select)
    needs = set(options.outputs_need).union(*(kind.needs for kind in selected))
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
            return Checked(report, {}, {}, {})
        problems, repeated = _problems(yaml_path, spec, walked.found, names_unusable, names_noted)
        names_noted = names_noted or repeated is not None
        report.splits[split] = SplitSummary.of(walked.tally, problems, repeated or 0)
        walks[split] = walked
    ctx = Context(yaml_path, spec, walks, options, None if sharded is None else sharded.run)
    for split, walked in walks.items():
        # Each kind yields in key order: merged as they come (a tie in the
        # registry's order), no finding is held twice.
        streams = [
            iter(walked.placed[kind.name]) if kind.name in walked.placed else kind.detect(ctx, walked)
            for kind in selected
            if kind.placed == "split"
        ]
        report.splits[split].findings.add_runs(_merged(streams))
    top = [(kind, list(kind.detect(ctx))) for kind in selected if kind.placed == "top"]
    report.findings = Findings(finding for _, found in top for finding in found)
    for split, summary in report.splits.items():
        counts = {kind.name: 0 for kind in selected} | summary.findings.counts()
        for kind, found in top:
            if _concerns(kind, walks[split]):
                counts[kind.name] += sum(kind.counts_in(finding, split) for finding in found)
        summary.finding_counts = counts
    if "image:phash" in needs:
        for split, summary in report.splits.items():
            summary.unhashed = ctx.near_twins.unhashed[split]
            summary.low_information = ctx.near_twins.plain[split]
    data = {split: SplitData(w.records, w.lines, w.boxes) for split, w in walks.items()}
    layouts = {split: w.layout for split, w in walks.items()}
    return Checked(report, data, layouts, {split: w.facts for split, w in walks.items()})


def _concerns(kind, walked):
    """Whether the top-level kind's findings may count in the split's row: one
    drawn from the walks tells nothing of a split that did not load."""
    return walked.loaded or kind.needs <= {"data.yaml"}


def _merged(streams):
    """The kinds' streams merged in key order, a tie in the streams' order, as
    (finding, lines) runs (lines None for a finding alone): a run is cut where
    another stream's next finding falls within it."""
    heap = []
    for order, stream in enumerate(streams):
        _push(heap, order, stream)
    while heap:
        key, order, finding, lines, stream = heapq.heappop(heap)
        if lines is not None and heap and heap[0][0][0] == key[0]:
            (_, line), other = heap[0][:2]
            # The run's lines before the other's, and at its line too when this stream comes first.
            cut = (bisect_right if order < other else bisect_left)(lines, line)
            if cut < len(lines):
                rest, lines = lines[cut:], lines[:cut]
                yield finding, lines
                heapq.heappush(heap, ((key[0], rest[0]), order, finding._replace(line=rest[0]), rest, stream))
                continue
        yield finding, lines
        _push(heap, order, stream)


def _push(heap, order, stream):
    """The stream's next finding onto the heap, if it has one."""
    for key, finding, *run in stream:
        heapq.heappush(heap, (key, order, finding, run[0] if run else None, stream))
        return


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
