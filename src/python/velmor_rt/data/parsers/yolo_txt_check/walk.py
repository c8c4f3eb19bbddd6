"""The walk of one split, as the check takes it: parse_yolo's own walk, recording
every problem with its place, under a label space that keeps every class, with
the decodes run ahead on worker threads that compute each image's facts right
after its decode; the engine hands back the line facts and the split's layout."""

import copy
import sys
from pathlib import Path
from typing import NamedTuple

import cv2
import yaml
from tqdm import tqdm

from .findings.base import LINE_TESTS
from .host import engine, size_source
from .model import CheckFailed, Place, Problem, escaped
from .stems import Stems

# The split keys parse_yolo's missing-split message lists: the ones a data.yaml fills in.
SPLIT_KEYS = ("train", "val", "valid", "test")
# The nodes data.yaml's aliases may stand for, repeats counted: aliases that
# nest let a few hundred bytes stand for gigabytes, which a check would spend
# minutes building and printing before it ran out of memory.
ALIAS_NODES = 100_000

# An image's size in bytes, fingerprint and whether it ends properly, run right
# after its decode, while its bytes are still in the page cache. The engine's own
# is read on the decoding thread without the interpreter, which the walk needs;
# a callable bound here in its place is called as facts(path) on that thread.
image_facts = engine.image_facts


class KeepEveryClass:
    """A label space whose category is the class name itself, so no line is skipped."""

    def category_id(self, name, context=None):
        return name


class SplitData(NamedTuple):
    """What the walk of one split gave, beside its report: its records (the images
    that decoded, with their kept instances) and the facts of the boxed lines a
    finding may be about, as the engine's walk hands them over (its LineFacts, a
    sequence that makes each a LineFact when read; empty when no line kind is
    selected); both empty after a cluster's check, which hands back the box sizes."""

    records: list
    lines: object
    boxes: object = None  # the BoxSizes of its records, where those were walked elsewhere


class Walked(NamedTuple):
    """Everything one walk of a split gave the detectors: the split's own, or
    merged from the walks of its ranges (which hold no records or lines)."""

    split: str
    found: list  # the walk's problems, (scope, Problem), in walk order
    tally: dict
    records: list
    lines: object  # the engine's LineFacts, or () when no line test ran
    facts: dict  # {image path: ImageFacts or None} per record, in walk order; empty when no image kind is selected
    layout: object  # the engine's SplitLayout, or None when the split did not resolve; merged, with no images
    first: dict  # {class id: the Place of its first kept box}; empty unless "line:first" is needed
    placed: dict = {}  # {kind name: [(key, Finding, *lines)]}: the findings its ranges' walks already placed
    boxes: object = None  # the BoxSizes its ranges' walks handed back, when the plot is drawn
    stems: Stems = None  # merged: every listed image's stem, as its ranges' walks listed them

    def listed_stems(self):
        """Every listed image's stem, as Stems: the layout's own made compact, or as merged."""
        return Stems.of(image.stem for image in self.layout.images) if self.stems is None else self.stems

    @property
    def loaded(self):
        """Whether the split was listed and walked: not ended by a problem of its
        own (missing, no images or labels directory, no images), whose walk read
        nothing a finding could judge it by."""
        return self.layout is not None and not any(scope == "split" for scope, _ in self.found)


class DataYamlLoader(yaml.SafeLoader):
    """PyYAML's safe loader, counting the nodes its aliases stand for as it
    composes them: past ALIAS_NODES, the document is refused."""

    def __init__(self, stream, path):
        super().__init__(stream)
        self._path = path
        self._spans = {}  # a collection node: the nodes it stands for, itself and every repeat included
        self._through_aliases = 0

    def compose_node(self, parent, index):
        alias = self.check_event(yaml.AliasEvent)
        node = super().compose_node(parent, index)
        if alias:
            # A node still being composed (an alias inside its own anchor) counts once.
            self._through_aliases += self._spans.get(node, 1)
            if self._through_aliases > ALIAS_NODES:
                raise ValueError(
                    f"{self._path}: its aliases expand to more than {ALIAS_NODES:,} nodes: "
                    "nest fewer aliases, or write the entries out"
                )
        elif isinstance(node, yaml.CollectionNode):
            children = node.value if isinstance(node, yaml.SequenceNode) else [n for pair in node.value for n in pair]
            self._spans[node] = 1 + sum(self._spans.get(child, 1) for child in children)
        return node


def load_data_yaml(yaml_path):
    """data.yaml loaded once per run as the walk loads it (UTF-8, PyYAML's safe
    loader, so that its errors are parse_yolo's), then handed to the walk of every
    split; one whose aliases expand past ALIAS_NODES nodes is the checker's own
    problem, a ValueError."""
    with open(Path(yaml_path), encoding="utf-8") as f:
        loader = DataYamlLoader(f, yaml_path)
        try:
            spec = loader.get_single_data()
        finally:
            loader.dispose()
    return spec or {}


def default_splits(spec):
    """The split keys data.yaml fills in; ["train"] when it fills in none, whose
    walk then reports what is wrong with parse_yolo's own error."""
    try:
        filled = [key for key in SPLIT_KEYS if spec.get(key)]
    except Exception:
        return ["train"]
    return filled or ["train"]


def split_dirs(yaml_path, spec, split):
    """The split's (images_dir, labels_dir) as its walk will take them, read from
    the engine without listing a file; each None where the walk stops short of it."""
    return engine.resolve(yaml_path, split, spec=spec)


class Feed:
    """The walk's size source, wrapped: counts the split's images on a bar on
    stderr, and keeps each taken image's facts by its path, when asked for them.
    The facts are asked for once the walk has stopped the source: the walk holds
    the interpreter lock that the decoding threads wait for."""

    def __init__(self, source, split, progress, facts):
        self._source, self._split, self._progress = source, split, progress
        self._paths, self._taken, self._bar = [], [], None
        self.cut_short = False  # stopped before the walk's end: it decoded the rest itself
        self.facts = facts  # {path text: ImageFacts or None}, or None: no facts asked for

    def start(self, paths):
        self._paths = paths
        if self._progress:
            self._bar = tqdm(total=len(paths), desc=escaped(self._split), unit="image", file=sys.stderr)
        self._source.start(paths)

    def take(self, i):
        try:
            size = self._source.take(i)
        finally:
            if self._bar is not None:
                self._bar.update()
        self._taken.append(i)
        return size

    def stop(self):
        self.cut_short = len(self._taken) < len(self._paths)
        try:
            self._source.stop()
        finally:
            if self._bar is not None:
                self._bar.close()
                self._bar = None
        if self.facts is not None:
            for i in self._taken:
                self.facts[self._paths[i]] = _facts_after_decode(self._source.facts_of, i, self._paths[i])


def _facts_after_decode(read, key, path):
    """read(key), the facts of the image at `path`; None when its file went away
    after its decode (no facts, no findings). Any other OSError ends the check."""
    try:
        return read(key)
    except FileNotFoundError:
        return None
    except OSError as exc:
        raise CheckFailed(f"read {path} after its decode", exc) from exc


def _hashed(facts, path):
    """`facts` with the perceptual hash of the image at `path`, decoded once more:
    the walk's own decode, once it went on alone, keeps no pixels to hash."""
    if facts is None:
        return None
    image = engine.named(path, cv2.imread, path, cv2.IMREAD_COLOR)
    hashed = engine.image_hash(image)
    if hashed is None:
        return facts
    phash, mirror, informative = hashed
    return copy.replace(facts, phash=phash, mirror=mirror, informative=informative)


def walk_split(yaml_path, spec, split, needs, options, names=None):
    """One walk of a split, keeping what the selected kinds need (`needs`: a set of
    the registry's facts, "image", "image:phash" and "line:<test>" read here) and
    its layout; of the images `names` alone when given (a range of the engine's
    listing). The image facts hold each image's perceptual hash when "image:phash"
    is needed (None where the walk's decode was not the genuine one)."""
    phash = "image:phash" in needs
    want_facts = phash or "image" in needs
    tests = [test for test in LINE_TESTS if f"line:{test}" in needs]
    found, facts = [], {}
    with size_source(options.workers, facts=image_facts if want_facts else None, phash=phash) as source:
        sizes = Feed(source, split, options.progress, facts if want_facts else None) if source is not None else None
        records, tally = engine.walk(
            yaml_path,
            KeepEveryClass(),
            split,
            sizes=sizes,
            problems=found,
            keep=True,
            warn=False,
            lines=bool(tests),
            line_facts=tests,
            spec=spec,
            min_box=options.min_box,
            clamp_slack=options.clamp_slack,
            layout=True,
            names=names,
        )
    if want_facts:
        # Images whose size the walk did not take from the source (a decoder
        # rebound in yolo_txt's namespace decodes them itself, or the walk went
        # on alone once out of descriptors) get theirs here.
        alone = phash and sizes is not None and sizes.cut_short
        taken, facts = facts, {}
        for rec in records:
            path = rec.image_path
            if path in taken:
                facts[path] = taken[path]
            else:
                facts[path] = _facts_after_decode(image_facts, path, path)
                if alone:
                    facts[path] = _hashed(facts[path], path)
    lines = tally.pop("lines", ())
    first = {f.class_id: Place(split, f.label, f.line) for f in lines.of("first")} if "line:first" in needs else {}
    placed = [(scope, Problem.of(path, line, exc)) for scope, path, line, exc in found]
    return Walked(split, placed, tally, records, lines, facts, tally.pop("layout"), first)
