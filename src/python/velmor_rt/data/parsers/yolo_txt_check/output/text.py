"""The text report: each split's problems and findings, the findings about
data.yaml or across splits, the summary table, and the verdict."""

from itertools import islice

from ..findings import kinds
from ..model import escaped, plural

# Places shown per kind (and per shape of problem), unless every one is asked for.
SHOWN = 20
# The summary table's rows: (label, attribute of the split summary); the classes follow "instances".
COUNT_ROWS = (("images", "images"), ("  labelled", "labelled"), ("  without labels", "unlabelled"))
TAIL_ROWS = (("polygons converted", "polygons_converted"), ("degenerate boxes dropped", "degenerate_dropped"))
# The images no near-twin kind compared, after the kinds' rows, where any split has some.
NOT_COMPARED_ROWS = (("images with no hash", "unhashed"), ("low-information images", "low_information"))


def summary_table(report, selected):
    """The table's lines, one column per split: the counts, instances per class name,
    problems and findings per kind. Each cell is laid out for its width once escaped,
    as it is shown."""
    splits = report.splits
    columns = list(splits.values())
    classes = sorted({name for s in columns for name in s.classes})
    rows = [("", list(splits))]
    rows += [(label, [getattr(s, key) for s in columns]) for label, key in COUNT_ROWS]
    rows.append(("instances", [s.instances for s in columns]))
    rows += [(f"  {name}", [s.classes.get(name, 0) for s in columns]) for name in classes]
    rows += [(label, [getattr(s, key) for s in columns]) for label, key in TAIL_ROWS]
    rows.append(("problems", [s.problem_count for s in columns]))
    rows += [(kind.name, [s.finding_counts[kind.name] for s in columns]) for kind in kinds(selected)]
    for label, key in NOT_COMPARED_ROWS:
        counts = [getattr(s, key) for s in columns]
        if any(counts):
            rows.append((label, counts))
    first = max(_width(label) for label, _ in rows)
    widths = [max(_width(row[1][k]) for row in rows) for k in range(len(columns))]
    return [
        f"{label}{_fill(label, first)}" + "".join(f"  {_fill(v, w)}{v}" for v, w in zip(values, widths, strict=True))
        for label, values in rows
    ]


def _width(value):
    return len(escaped(str(value)))


def _fill(value, width):
    return " " * (width - _width(value))


def _shown(items, show_all):
    return items if show_all else items[:SHOWN]


def _more_line(total, shown, indent):
    hidden = total - shown
    return [f"{indent}... and {hidden} more (--all shows every one)"] if hidden else []


def problem_lines(problems, show_all):
    """Problems of one shape grouped: a count and the first places, or the one text."""
    groups = {}
    for problem in problems:
        groups.setdefault(problem.shape(), []).append(problem)
    out = []
    for shape, group in groups.items():
        if len(group) == 1:
            out.append(f"  {group[0].text()}")
            if group[0].detail is not None:
                out.append(f"    {group[0].detail}")
            continue
        out.append(f"  {shape} (x{len(group)})")
        shown = _shown(group, show_all)
        out += [f"    {p.place}" for p in shown]
        out += _more_line(len(group), len(shown), "    ")
    return out


def finding_lines(findings, show_all, indent="  "):
    """Findings grouped by kind, with a count and the first places of each: only
    those shown are read."""
    counts = findings.counts()
    out = []
    for kind in kinds():
        total = counts.get(kind.name)
        if not total:
            continue
        out.append(f"{indent}{kind.name} ({total})")
        group = findings.of_kind(kind.name)
        shown = 0
        for f in group if show_all else islice(group, SHOWN):
            out.append(f"{indent}  {f.text()}")
            out += [f"{indent}    = {p.text()}" for p in f.related]
            shown += 1
        out += _more_line(total, shown, indent + "  ")
    return out


def report_lines(report, selected, show_all=False):
    """The report's lines, as their texts are."""
    for problem in report.problems:
        yield problem.text()
    for split, summary in report.splits.items():
        if summary.problems:
            yield f"split '{split}': {plural(summary.problem_count, 'problem')}"
            yield from problem_lines(summary.problems, show_all)
            yield ""
        if summary.findings:
            yield f"split '{split}': {plural(len(summary.findings), 'finding')}"
            yield from finding_lines(summary.findings, show_all)
            yield ""
    if report.findings:
        yield f"{report.data_yaml}: {plural(len(report.findings), 'finding')} about data.yaml or across splits"
        yield from finding_lines(report.findings, show_all)
        yield ""
    if report.splits:
        yield from summary_table(report, selected)
        yield ""
    yield report.verdict()


def print_report(report, selected, show_all=False):
    # Each line escaped on its own: the report's line breaks are its own, any
    # other a name's.
    for line in report_lines(report, selected, show_all):
        print(escaped(line))
