"""What a kind of finding declares, and what its detector is given."""

import filecmp
from dataclasses import dataclass
from functools import cached_property

import numpy as np

from ..model import CheckFailed

# The facts a kind may need: each image's (read after its decode); of the boxed
# lines, those the walk keeps for one of its four tests (line_facts.h): a repeat
# of an earlier line of the image, the first box of a class, a tiny box, a box
# past the image; the split's layout and listing; data.yaml's mapping. The walk
# runs only the line tests that the selected kinds need.
LINE_TESTS = ("repeat", "first", "tiny", "past")
FACTS = frozenset({"image", *(f"line:{test}" for test in LINE_TESTS), "split", "data.yaml"})


# An image's size and fingerprint, as the copies are found by them.
_KEY = np.dtype([("size", np.int64), ("digest", np.uint64)])


def _every_split(finding, split):
    return 1


@dataclass(frozen=True)
class Kind:
    """A kind of finding: its stable name, a one-line summary, the facts it needs,
    where its findings are placed and its detector.

    A kind placed "split" detects with detect(ctx, walked), yielding (key, Finding)
    pairs in the order of their keys, which order them within the split (walk
    order of their place), the kinds' streams merged as they are yielded;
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
    copies: bool = False  # its related places are copies of the placed image, drawn beside it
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
    def identical_groups(self):
        """Images of identical bytes, every split's, in groups of two or more: lists
        of (split, path, facts) in split and walk order. Equal sizes and fingerprints
        are confirmed byte by byte, so that a collision never makes a group."""

        def members():
            return (
                (split, path, facts)
                for split, walked in self.walks.items()
                for path, facts in walked.facts.items()
                if facts is not None
            )

        # Only the images whose size and fingerprint another one shares are held
        # as members: every other image costs two numbers here.
        every = (f for walked in self.walks.values() for f in walked.facts.values() if f is not None)
        shared = _shared(np.fromiter(((f.size, f.digest) for f in every), dtype=_KEY))
        by_digest, order = {}, {}
        for k, member in enumerate(members()):
            if shared[k]:
                by_digest.setdefault((member[2].size, member[2].digest), []).append(member)
                order[id(member)] = k
        candidates = list(by_digest.values())
        groups = []
        runs = self.run(identical_runs, [([m[1] for m in same],) for same in candidates])
        for same, identical in zip(candidates, runs, strict=True):
            groups += [[same[k] for k in group] for group in identical]
        return sorted(groups, key=lambda g: order[id(g[0])])


def _shared(keys):
    """Whether each key is another's too: by one sort, with some 40 bytes a key."""
    order = np.argsort(keys, kind="stable")
    ranked = keys[order]
    same = ranked[1:] == ranked[:-1]
    del ranked
    shared = np.zeros(len(keys), bool)
    shared[order[1:][same]] = True
    shared[order[:-1][same]] = True
    return shared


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
