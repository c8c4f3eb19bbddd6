"""The JSON report: one object on stdout, for scripts."""

import json
import sys
from itertools import batched

# Entries made and encoded this many at a time: an encoder call per entry cost
# more than the encoding, and a report of a million findings never holds a
# million entries at once.
BATCH = 4096


class Entries:
    """A list of problems or findings, made into their entries as they are written."""

    def __init__(self, items):
        self.items = items


def print_json(report):
    """The text json.dump(report.json(), indent=2) writes, the problems and
    findings encoded a batch at a time (by the C encoder, which json.dump never uses)."""
    _write(sys.stdout, report.json(Entries), 0)
    print()


def _write(out, value, level):
    pad = "\n" + "  " * (level + 1)
    if isinstance(value, Entries):
        if not value.items:
            out.write("[]")
            return
        for n, batch in enumerate(batched(value.items, BATCH, strict=False)):
            # The encoder escapes every newline within a string: each one it writes
            # starts a line. The batch's own brackets are dropped, its entries kept.
            text = json.dumps([item.json() for item in batch], indent=2).replace("\n", pad[:-2])
            out.write(("," if n else "[") + text[1 : 1 - len(pad)])
        out.write(pad[:-2] + "]")
    elif _streamed(value):
        for n, (key, item) in enumerate(value.items()):
            out.write(("," if n else "{") + pad + json.dumps(key) + ": ")
            _write(out, item, level + 1)
        out.write(pad[:-2] + "}")
    else:
        out.write(json.dumps(value, indent=2).replace("\n", pad[:-2]))


def _streamed(value):
    """Whether `value` holds entries written one by one (its dicts' keys are then the report's own texts)."""
    return isinstance(value, Entries) or (isinstance(value, dict) and any(_streamed(v) for v in value.values()))
