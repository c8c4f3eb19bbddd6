"""The check's result, which every writer reads: a place, a problem, a finding,
a split's summary and the report, with the texts that more than one writer shows."""

import re
from array import array
from dataclasses import dataclass, field
from typing import NamedTuple

# What a terminal or a browser would act on rather than show: the control
# characters (C0, DEL, C1), the bidirectional controls, and the lone surrogates
# that stand for a file name's bytes that are not UTF-8 (which a stream keeping
# such bytes writes back raw, 0x9b among them); and the backslash, so that an
# escape in the text itself is told from one added.
_UNSHOWN = re.compile(r"[\\\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\ud800-\udfff]")


def _escape(match):
    code = ord(match.group())
    if code == 0x5C:
        return "\\\\"
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def escaped(text):
    """`text` as the text report, the page and every message show it: each of those
    characters as `\\xNN` or `\\uNNNN`, a backslash doubled, so that it reads back
    to exactly one text."""
    return _UNSHOWN.sub(_escape, text)


def plural(n, word):
    return f"{n} {word}{'' if n == 1 else 's'}"


def place_text(path, line):
    """`<path>`, or `<path>:<line>` at a label line."""
    return path if line is None else f"{path}:{line}"


def entries(items):
    """Problems or findings as the list of their JSON entries."""
    return [item.json() for item in items]


def type_name(exc):
    cls = type(exc)
    return cls.__qualname__ if cls.__module__ == "builtins" else f"{cls.__module__}.{cls.__qualname__}"


class CheckFailed(Exception):
    """A file the check reads beside the walk (a listing, a byte comparison, an
    image's facts) and could not: without it the report would be short without
    a word, so the check ends, with this one line."""

    def __init__(self, doing, exc):
        super().__init__(f"cannot {doing}: {getattr(exc, 'strerror', None) or exc}")

    def __reduce__(self):
        # Rebuilt from its line, so that it comes back whole from a worker.
        return _failed, (type(self), str(self))


def _failed(cls, line):
    failed = cls.__new__(cls)
    Exception.__init__(failed, line)
    return failed


class Place(NamedTuple):
    """A related place of a finding: a file, or a line of a label file, of a split.
    A near twin of the placed image carries its hash distance to it, whether only
    the mirrored hash came that near, and `via`: the image of the group it is that
    near to, when only a chain of near twins joins it to the placed one."""

    split: str | None
    path: str
    line: int | None = None
    distance: int | None = None
    mirrored: bool = False
    via: str | None = None

    def text(self):
        """`<path>[:<line>] (<split>)`, and a near twin's distance."""
        return f"{place_text(self.path, self.line)} ({self.split}){self.twin_text(', ')}"

    def twin_text(self, before="", name=str):
        """`distance 3[ from <via>][, mirrored]` for a near twin, else nothing;
        `name(path)` as the via image's name."""
        if self.distance is None:
            return ""
        via = f" from {name(self.via)}" if self.via is not None else ""
        return f"{before}distance {self.distance}{via}{', mirrored' if self.mirrored else ''}"

    def json(self):
        entry = {"split": self.split, "path": self.path, "line": self.line}
        if self.distance is not None:
            entry |= {"distance": self.distance, "mirrored": self.mirrored, "via": self.via}
        return entry


class Problem(NamedTuple):
    """What would stop parse_yolo, at its place, with the exception's type and text."""

    path: str
    line: int | None
    type: str
    message: str
    detail: str | None = None  # what an unusable names entry holds

    @classmethod
    def of(cls, path, line, exc, detail=None):
        return cls(path, line, type_name(exc), str(exc), detail)

    @property
    def place(self):
        return place_text(self.path, self.line)

    def text(self):
        """`<file>:<line>: <message>`, or the message alone where it begins with that place."""
        text = self.message if self.type == "ValueError" else f"{self.type}: {self.message}"
        return text if text.startswith(self.place + ":") else f"{self.place}: {text}"

    def shape(self):
        """The text with its place removed: problems of one shape are grouped."""
        return self.text()[len(self.place) + 2 :]

    def json(self):
        entry = {"path": self.path, "line": self.line, "type": self.type, "message": self.message}
        if self.detail is not None:
            entry["detail"] = self.detail
        return entry


class Finding(NamedTuple):
    """A fault parse_yolo accepts, of one kind, at one place, with the places it concerns too."""

    kind: str
    path: str
    line: int | None
    message: str
    related: tuple = ()  # Places
    box: tuple | None = None  # the clamped pixel box, at a label line
    split: str | None = None  # the placed file's own split, for a finding across splits

    @property
    def place(self):
        return place_text(self.path, self.line)

    def text(self):
        return f"{self.place}: {self.message}"

    def json(self):
        entry = {
            "kind": self.kind,
            "path": self.path,
            "line": self.line,
            "message": self.message,
            "related": [p.json() for p in self.related],
        }
        if self.box is not None:
            entry["box"] = list(self.box)
        if self.split is not None:
            entry["split"] = self.split
        return entry


class Findings:
    """Findings in order, held compactly: consecutive findings that share every
    field but their line, the same objects each (the kinds share a message, its
    related places and a box along a run of lines that say the same), are one
    run, which keeps 8 bytes per finding; each Finding is made when it is read,
    so that a million findings never exist as objects at once."""

    def __init__(self, findings=()):
        self._runs = []  # (first finding, its position), one per run
        self._lines = array("q")  # each finding's line, 0 for none
        self.add_runs((finding, None) for finding in findings)

    def add_runs(self, runs):
        """Each (finding, lines): the finding, and where `lines` is not None
        (every line of a run, the finding's own first) the same at each further line."""
        held, numbers = self._runs, self._lines
        last = held[-1][0] if held else None
        for finding, lines in runs:
            # Compared field by field, by identity: consecutive runs alike join.
            if not (
                last is not None
                and last[0] is finding[0]
                and last[1] is finding[1]
                and last[3] is finding[3]
                and last[4] is finding[4]
                and last[5] is finding[5]
                and last[6] is finding[6]
            ):
                held.append((finding, len(numbers)))
                last = finding
            if lines is None:
                numbers.append(finding[2] or 0)
            else:
                numbers.extend(lines)

    def __len__(self):
        return len(self._lines)

    def __iter__(self):
        for first, lines in self.runs():
            yield from _run(first, lines)

    def runs(self):
        """(first finding, the lines of its run, its own first: 0 for none), run by run."""
        runs, lines = self._runs, self._lines
        for k, (first, start) in enumerate(runs):
            end = runs[k + 1][1] if k + 1 < len(runs) else len(lines)
            yield first, lines[start:end]

    def counts(self):
        """{kind: its findings}, in order of each kind's first."""
        counts = {}
        for first, lines in self.runs():
            counts[first.kind] = counts.get(first.kind, 0) + len(lines)
        return counts

    def of_kind(self, kind):
        """The findings of one kind, in order."""
        for first, lines in self.runs():
            if first.kind == kind:
                yield from _run(first, lines)


def _run(first, lines):
    yield first
    kind, path, _, *rest = first
    for line in lines[1:]:
        yield _new_finding(Finding, (kind, path, line or None, *rest))


_new_finding = tuple.__new__


@dataclass
class SplitSummary:
    """One split's counts, problems in walk order and findings in walk order of their place."""

    images: int = 0
    labelled: int = 0
    instances: int = 0
    classes: dict = field(default_factory=dict)  # kept boxes per class name, sorted by name
    polygons_converted: int = 0
    degenerate_dropped: int = 0
    problems: list = field(default_factory=list)
    repeated_problems: int = 0  # an unusable names entry met here, listed in an earlier split
    findings: Findings = field(default_factory=Findings)
    finding_counts: dict = field(default_factory=dict)  # the summary table's rows, per selected kind
    # Images the near-twin kinds did not compare: with no hash, or too plain a one.
    unhashed: int = 0
    low_information: int = 0

    @classmethod
    def of(cls, tally, problems, repeated):
        return cls(
            images=tally["images"],
            labelled=tally["labelled"],
            instances=tally["instances"],
            classes=dict(sorted(tally["categories"].items())),
            polygons_converted=tally["polygon converted to axis-aligned box"],
            degenerate_dropped=tally["degenerate box dropped"],
            problems=problems,
            repeated_problems=repeated,
        )

    @property
    def unlabelled(self):
        return self.images - self.labelled

    @property
    def problem_count(self):
        return len(self.problems) + self.repeated_problems

    def json(self, entries=entries):
        """The split's JSON, `entries` making its lists of problems and findings."""
        return {
            "images": self.images,
            "labelled": self.labelled,
            "unlabelled": self.unlabelled,
            "instances": self.instances,
            "classes": self.classes,
            "polygons_converted": self.polygons_converted,
            "degenerate_dropped": self.degenerate_dropped,
            "problems": entries(self.problems),
            "repeated_problems": self.repeated_problems,
            "findings": entries(self.findings),
            "finding_counts": self.finding_counts,
        } | {key: n for key, n in (("unhashed", self.unhashed), ("low_information", self.low_information)) if n}


@dataclass
class Report:
    """data.yaml's own problems, each split's summary, and the findings about data.yaml or across splits."""

    data_yaml: object  # as the caller gave it
    problems: list = field(default_factory=list)
    splits: dict = field(default_factory=dict)  # {split: SplitSummary}, in the order checked
    findings: Findings = field(default_factory=Findings)

    def problem_count(self):
        return len(self.problems) + sum(s.problem_count for s in self.splits.values())

    def finding_count(self):
        return len(self.findings) + sum(len(s.findings) for s in self.splits.values())

    def verdict(self):
        """The report's last line: its problems and findings counted."""
        total, found = self.problem_count(), self.finding_count()
        text = plural(total, "problem") if total else "no problems"
        if found:
            text += f", {plural(found, 'finding')}"
        return f"{self.data_yaml}: {text}"

    def json(self, entries=entries):
        """The report's JSON, `entries` making its lists of problems and findings."""
        return {
            "data_yaml": self.data_yaml,
            "problems": entries(self.problems),
            "splits": {split: s.json(entries) for split, s in self.splits.items()},
            "findings": entries(self.findings),
        }
