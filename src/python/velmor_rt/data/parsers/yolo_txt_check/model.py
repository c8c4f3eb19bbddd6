"""The check's result, which every writer reads: a place, a problem, a finding,
a split's summary and the report, with the texts that more than one writer shows."""

import re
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
    """A related place of a finding: a file, or a line of a label file, of a split."""

    split: str | None
    path: str
    line: int | None = None

    def text(self):
        """`<path>[:<line>] (<split>)`."""
        return f"{place_text(self.path, self.line)} ({self.split})"

    def json(self):
        return {"split": self.split, "path": self.path, "line": self.line}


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
    findings: list = field(default_factory=list)
    finding_counts: dict = field(default_factory=dict)  # the summary table's rows, per selected kind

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
        }


@dataclass
class Report:
    """data.yaml's own problems, each split's summary, and the findings about data.yaml or across splits."""

    data_yaml: object  # as the caller gave it
    problems: list = field(default_factory=list)
    splits: dict = field(default_factory=dict)  # {split: SplitSummary}, in the order checked
    findings: list = field(default_factory=list)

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
