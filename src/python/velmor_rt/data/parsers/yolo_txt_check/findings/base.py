"""What a kind of finding declares, and what its detector is given."""

import filecmp
import math
from array import array
from dataclasses import dataclass
from functools import cached_property

import numpy as np
import yaml

from ..model import CheckFailed
from ..output.files import identity
from . import near

# The facts a kind may need: each image's (read after its decode), its
# perceptual hash among them for "image:phash"; of the boxed
# lines, those the walk keeps for one of its four tests (line_facts.h): a repeat
# of an earlier line of the image, the first box of a class, a tiny box, a box
# past the image; the split's layout and listing; data.yaml's mapping. The walk
# runs only the line tests that the selected kinds need.
LINE_TESTS = ("repeat", "first", "tiny", "past")
FACTS = frozenset({"image", "image:phash", *(f"line:{test}" for test in LINE_TESTS), "split", "data.yaml"})


# An image's size and fingerprint, as the copies are found by them.
_KEY = np.dtype([("size", np.int64), ("digest", np.uint64)])
# A record's image facts as the copies and the near twins are grouped by them,
# one row an image in walk order: `present` false where the file went away
# after its decode, `hashed` false where it has no perceptual hash.
FACT_COLUMNS = np.dtype(
    [
        ("present", np.bool_),
        ("size", np.int64),
        ("digest", np.uint64),
        ("hashed", np.bool_),
        ("informative", np.bool_),
        ("phash", np.uint64),
        ("mirror", np.uint64),
    ]
)


def _every_split(finding, split):
    return 1


@dataclass(frozen=True)
class Kind:
    """A kind of finding: its stable name, a one-line summary, the facts it needs,
    where its findings are placed and its detector.

    A kind placed "split" detects with detect(ctx, walked), yielding (key, Finding)
    pairs in the order of their keys, which order them within the split (walk
    order of their place), the kinds' streams merged as they are yielded; a
    kind of label lines yields (key, Finding, lines) for a run of findings alike
    but for their line, `lines` every line of the run in order (the finding's own
    first), each at the key (key[0], line);
    one placed "top" detects with detect(ctx), yielding Findings about data.yaml
    or across splits, and says with counts_in(finding, split) how many of them
    the split's row of the summary table counts.
    """

    name: str
    summary: str
    needs: frozenset
    placed: str  # "split" or "top"
    detect: object
    counts_in: object = _every_split
    copies: bool = False  # its related places are copies or near twins of the placed image, drawn beside it
    # Each finding is about one image or line, from that image's own facts and
    # lines: found by the walk of any range of the split that holds the image.
    per_image: bool = False

    def __post_init__(self):
        placed = ("split",) if self.per_image else ("split", "top")
        if not self.needs <= FACTS or self.placed not in placed:
            raise ValueError(f"kind {self.name!r}: needs one of {sorted(FACTS)}, placed 'split' or 'top'")


def said_before(make):
    """make(*key), made again only when the key is not the one before's: a run of
    findings that say the same (a line written many times over) shares one text."""
    last = [None, None]

    def said(*key):
        if last[0] != key:
            last[:] = [key, make(*key)]
        return last[1]

    return said


def figure(value, holds, percent=False):
    """`value` as a message shows it: to 3 significant digits (a share as a whole
    percentage), or with as many more as it takes for the figure, read back, to
    keep to the rule that fired, `holds(figure)`: a box 1.99997 pixels wide is not
    "2" under a minimum of 2."""
    for more in range(15):
        text = f"{value:.{more}%}" if percent else f"{value:.{3 + more}g}"
        if holds(float(text[:-1]) / 100 if percent else float(text)):
            return text
    return text


def exactly(value):
    """A number as `:g` shows it, or in full where that would round it: a rule's
    own bound, which the figures beside it are read against."""
    text = f"{value:g}"
    return text if float(text) == value else repr(value)


def line_runs(facts):
    """The walk's line facts in runs of lines alike but for their number (one
    image, the same class id and boxes, the same earlier line repeated): (first
    fact, array of the run's lines), so that a line written many times over makes
    one finding, whatever kind it is."""
    last = lines = None
    for fact in facts:
        if (
            last is not None
            and fact.label is last.label
            and fact.record is last.record
            and fact.class_id is last.class_id
            and fact.earlier is last.earlier
            and fact.box is last.box
            and fact.raw == last.raw
        ):
            lines.append(fact.line)
            continue
        if last is not None:
            yield last, lines
        last, lines = fact, array("q", (fact.line,))
    if last is not None:
        yield last, lines


def names_entry(spec):
    """data.yaml's names as the walk reads them, or what it holds when unusable."""
    try:
        return spec.get("names")
    except Exception:
        return None


def class_label(names, cid):
    """The class id with its name, for a message."""
    try:
        return f"{cid} ({names[cid]})"
    except (KeyError, IndexError, TypeError):
        return str(cid)


def yaml_text(value):
    """A value of data.yaml as YAML spells it (true, null, 0.5, '5', [1, 2]), on one
    line: a text that spans lines is written double-quoted, its breaks escaped."""
    text = _dumped(value)
    return text if "\n" not in text else _dumped(value, default_style='"')


def _dumped(value, **style):
    text = yaml.safe_dump(value, default_flow_style=True, width=math.inf, allow_unicode=True, **style)
    return text.removesuffix("\n...\n").removesuffix("\n")


class Context:
    """What every detector reads: data.yaml, the options, every split's walk in the
    order checked, and what several kinds share, worked out once when first asked.
    `run(fn, tasks)` runs fn(*task) for each task where the files are read (here,
    or on a cluster's workers), the results in order."""

    def __init__(self, yaml_path, spec, walks, options, run=None):
        self.yaml_path = yaml_path
        self.spec = spec
        self.names = names_entry(spec)
        self.walks = walks  # {split: Walked}, in the order checked
        self.options = options
        self.run = run or _run_here
        self._positions = {}

    @cached_property
    def directories(self):
        """{split: what tells its resolved images directory from any other, or
        None where the split did not resolve}. Splits of one directory are walked
        each, but their images are never compared with each other."""
        return {
            split: identity(walked.layout.images_dir) if walked.layout is not None else None
            for split, walked in self.walks.items()
        }

    def compared(self, split, other):
        """Whether images of the two splits are compared: always within a split,
        across splits unless both are one directory."""
        return split == other or self.directories[split] != self.directories[other]

    def positions(self, split):
        """{id(record): its position in the split's walk}."""
        if split not in self._positions:
            self._positions[split] = {id(rec): k for k, rec in enumerate(self.walks[split].records)}
        return self._positions[split]

    @cached_property
    def first_boxes(self):
        """{split: {class id: the Place of its first kept box}}, every split walked."""
        return {split: walked.first for split, walked in self.walks.items()}

    @cached_property
    def fact_columns(self):
        """{split: its records' image facts as one array of FACT_COLUMNS, in walk
        order}: as a cluster's workers made them, or made here from the walk's."""
        return {split: _columns_of(walked.facts) for split, walked in self.walks.items()}

    @cached_property
    def identical_groups(self):
        """Images of identical bytes, every split's, in groups of two or more: lists
        of (split, path, walk position) in split and walk order. Equal sizes and
        fingerprints are confirmed byte by byte, so that a collision never makes a group."""
        # Only the images whose size and fingerprint another one shares are held
        # as members: every other image costs two numbers here.
        by_digest = {}
        for split, sharing in _sharing(self.fact_columns).items():
            positions = np.flatnonzero(sharing).tolist()
            columns = self.fact_columns[split][positions]
            for (position, path), size, digest in zip(
                self.paths_at(split, positions), columns["size"].tolist(), columns["digest"].tolist(), strict=True
            ):
                by_digest.setdefault((size, digest), []).append((split, path, position))
        candidates = list(by_digest.values())
        groups = []
        runs = self.run(identical_runs, [([m[1] for m in same],) for same in candidates])
        for same, identical in zip(candidates, runs, strict=True):
            for group in identical:
                groups += self._apart([same[k] for k in group])
        order = {split: s for s, split in enumerate(self.walks)}
        return sorted(groups, key=lambda g: (order[g[0][0]], g[0][2]))

    def paths_at(self, split, positions):
        """(position, path) of the split's records at `positions` (ascending), read
        from the walk's image facts, whose keys are the records' paths in walk order."""
        wanted = iter(positions)
        at = next(wanted, None)
        if at is None:
            return
        for k, path in enumerate(self.walks[split].facts):
            if k == at:
                yield k, path
                at = next(wanted, None)
                if at is None:
                    return

    def _apart(self, group):
        """An identical group as the images compared make it: whole when it holds
        two directories or one split, else one group per split of it (their one
        directory's images are not compared across them)."""
        splits = list(dict.fromkeys(split for split, _, _ in group))
        if len(splits) == 1 or len({self.directories[s] for s in splits}) > 1:
            return [group]
        parts = [[m for m in group if m[0] == split] for split in splits]
        return [part for part in parts if len(part) > 1]

    @cached_property
    def near_twins(self):
        """The near twins of every split's images under the chosen distance (near.Twins)."""
        return near.twins(self)


def fact_columns(values):
    """The image facts `values` (ImageFacts or None each), in order, as one array of FACT_COLUMNS."""
    return np.fromiter(map(_fact_row, values), FACT_COLUMNS)


def _fact_row(facts):
    if facts is None:
        return False, 0, 0, False, False, 0, 0
    if facts.phash is None:
        return True, facts.size, facts.digest, False, False, 0, 0
    return True, facts.size, facts.digest, True, bool(facts.informative), facts.phash, facts.mirror


def _sharing(fact_columns):
    """{split: whether each of its records' size and fingerprint is another
    present record's too, in any split}, the keys sorted once for every split."""
    present = {split: columns["present"] for split, columns in fact_columns.items()}
    counts = {split: int(np.count_nonzero(mask)) for split, mask in present.items()}
    keys, start = np.empty(sum(counts.values()), _KEY), 0
    for split, mask in present.items():
        for field in _KEY.names:
            keys[field][start : start + counts[split]] = fact_columns[split][field][mask]
        start += counts[split]
    shared = _shared(keys)
    del keys
    sharing, start = {}, 0
    for split, mask in present.items():
        sharing[split] = mask.copy()
        sharing[split][mask] = shared[start : start + counts[split]]
        start += counts[split]
    return sharing


def _shared(keys):
    """Whether each key is another's too: by one sort, with some 30 bytes a key."""
    order = np.lexsort([keys[field] for field in reversed(keys.dtype.names)])
    same = np.ones(max(len(keys) - 1, 0), bool)
    for field in keys.dtype.names:  # one field in sorted order at a time
        ranked = keys[field][order]
        same &= ranked[1:] == ranked[:-1]
        del ranked
    shared = np.zeros(len(keys), bool)
    shared[order[1:][same]] = True
    shared[order[:-1][same]] = True
    return shared


def _columns_of(facts):
    # A cluster's merged facts come with their columns, made on the workers.
    made = getattr(facts, "columns", None)
    return fact_columns(facts.values()) if made is None else made


def _run_here(fn, tasks):
    return [fn(*task) for task in tasks]


def identical_runs(paths):
    """The files of `paths` (of one size and fingerprint) whose bytes are
    identical, as lists of positions of two or more, each in the order given."""
    groups, rest = [], list(range(len(paths)))
    while len(rest) > 1:
        head, *others = rest
        same = [k for k in others if _bytes_equal(paths[head], paths[k])]
        if same:
            groups.append([head, *same])
        rest = [k for k in others if k not in same]
    return groups


def _bytes_equal(a, b):
    try:
        return filecmp.cmp(a, b, shallow=False)
    except OSError as exc:
        raise CheckFailed(f"compare {a} with {b} byte by byte", exc) from exc
