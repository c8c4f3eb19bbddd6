"""The JSON report: one object on stdout, for scripts."""

import json
import sys
from itertools import batched

from ..model import Findings

# Entries encoded this many at a time: an encoder call per entry cost more than
# the encoding, and a report of a million findings never holds a million
# entries at once.
BATCH = 4096
LINE_KEY = '"line": '


class Entries:
    """A list of problems or findings, made into their entries as they are written."""

    def __init__(self, items):
        self.items = items


def print_json(report):
    """The text json.dump(report.json(), indent=2) writes, the problems and
    findings encoded a batch at a time (by one call of the encoder each)."""
    _write(sys.stdout, report.json(Entries), 0)
    print()


def _write(out, value, level):
    pad = "\n" + "  " * (level + 1)
    if isinstance(value, Entries):
        _write_entries(out, value.items, pad)
    elif _streamed(value):
        for n, (key, item) in enumerate(value.items()):
            out.write(("," if n else "{") + pad + json.dumps(key) + ": ")
            _write(out, item, level + 1)
        out.write(pad[:-2] + "}")
    else:
        out.write(json.dumps(value, indent=2).replace("\n", pad[:-2]))


def _write_entries(out, items, pad):
    """The list of `items`' entries, each starting at `pad`. Findings go run by
    run: a run's first entry is encoded, and the others, which differ from it only
    in their line, are that text with their own line number in it."""
    runs = items.runs() if isinstance(items, Findings) else ((item, None) for item in items)
    start = "["
    for batch in batched(runs, BATCH, strict=False):
        for (first, lines), text in zip(batch, _encoded([first.json() for first, _ in batch], pad), strict=True):
            out.write(start + text)
            start = ","
            if lines is not None and len(lines) > 1:
                _write_run(out, text, first.line, lines[1:])
    out.write("[]" if start == "[" else pad[:-2] + "]")


def _encoded(entries, pad):
    """Each entry's text, indented to start at `pad`. The encoder escapes every
    newline within a string, so each one it writes starts a line, and an entry
    starts at a line that is `pad` and its opening brace."""
    body = json.dumps(entries, indent=2).replace("\n", pad[:-2])[1 : 1 - len(pad)]
    first, *others = body.split("," + pad + "{")
    return [first, *(pad + "{" + other for other in others)]


def _write_run(out, text, line, lines):
    # The entry's own line is its first "line" key: the kind and the path before
    # it are strings, within which a quote is escaped.
    at = text.index(LINE_KEY) + len(LINE_KEY)
    before, after = text[:at], text[at + len(json.dumps(line)) :]
    between = f"{after},{before}"
    for batch in batched(lines, BATCH, strict=False):
        numbers = (str(n) if n else "null" for n in batch) if 0 in batch else map(str, batch)
        out.write(f",{before}{between.join(numbers)}{after}")


def _streamed(value):
    """Whether `value` holds entries written one by one (its dicts' keys are then the report's own texts)."""
    return isinstance(value, Entries) or (isinstance(value, dict) and any(_streamed(v) for v in value.values()))
