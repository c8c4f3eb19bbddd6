"""A range of a split's images checked where it is walked, a cluster's worker:
the walk of those images alone, the findings that are each about one of them,
and of the rest only what the kinds run on the driver need."""

import os
from typing import NamedTuple

from .boxes import box_sizes
from .decoder_lines import kept
from .findings import Context, kinds
from .findings.base import fact_columns
from .page_facts import page_part, placed_labels
from .stems import stem_text
from .walk import walk_split


class Shard(NamedTuple):
    """What the walk of a range gives the driver, in walk order."""

    found: list  # (scope, Problem)
    tally: dict
    facts: tuple  # the records' paths and fact columns in walk order, packed(); None unless the driver needs them
    first: dict  # {class id: the Place of its first kept box in the range}
    dirs: tuple  # the split's (images_dir, labels_dir) as its layout gives them, or None
    stems: bytes  # the range's listed images' stems, stem_text()
    records: int  # the images that decoded
    placed: dict  # {kind name: [(key, Finding, *lines)]} of the per-image kinds, keyed by position in the range
    boxes: object  # the BoxSizes of its records, when options.box_sizes; else None
    told: list  # the decoder's own lines, (image path, text) in walk order, for the driver to show
    page: object = None  # the PagePart of its images, when options.page


def packed(facts):
    """{path: facts} as four objects: the paths' common start, the rest of each
    joined by NUL (which no path holds), their count, and the facts as one array
    of fact columns, which is all the driver's kinds read of them. The driver
    keeps them so, some 50 bytes an image, and reads the paths only to name images."""
    start = os.path.commonprefix(list(facts))
    rest = "\0".join(path[len(start) :] for path in facts)
    return start, rest, len(facts), fact_columns(facts.values())


def unpacked_paths(start, rest, count):
    """The paths of packed(facts), from its first three, in order."""
    return (start + path for path in rest.split("\0")) if count else iter(())


def needs_of(selected):
    return set().union(*(kind.needs for kind in selected))


def check_range(yaml_path, spec, split, names, select, options):
    """The Shard of the split's images `names` (a range of the engine's listing,
    joined by "/") under `options`, for the kinds named in `select`."""
    selected = kinds(select)
    with kept() as taken:
        needs = needs_of(selected) | options.outputs_need
        walked = walk_split(yaml_path, spec, split, needs, options, names.split("/"))
        told = taken(set() if walked.layout is None else {image.path for image in walked.layout.images})
    ctx = Context(yaml_path, spec, {split: walked}, options)
    placed = {kind.name: list(kind.detect(ctx, walked)) for kind in selected if kind.per_image}
    on_driver = needs_of(kind for kind in selected if not kind.per_image)
    # The image facts as they are, the perceptual hashes among them when asked
    # for: the identical files and the near twins are grouped on the driver.
    facts = packed(walked.facts) if on_driver & {"image", "image:phash"} else None
    boxes = box_sizes(walked.records) if options.box_sizes else None
    layout = walked.layout
    dirs, stems = (None, b"") if layout is None else (tuple(layout[:2]), stem_text(i.stem for i in layout.images))
    records = len(walked.records)
    shard = Shard(walked.found, walked.tally, facts, walked.first, dirs, stems, records, placed, boxes, told)
    return shard._replace(page=_page_part(walked, placed)) if options.page else shard


def _page_part(walked, placed):
    """The page's part of the range: the images read for the labels placed on
    here travel with it, the driver keeping no listing of the split's images."""
    labels = placed_labels(walked.found, placed)
    return page_part(walked.records, walked.facts, walked.layout, labels)
