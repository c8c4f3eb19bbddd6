"""What the page draws beyond the report: per split its boxes' maps, the class
samples picked from every walk's candidates, the images each label file the
report places something on was read for, and the records of the few images the
page shows. Made from the records where a split is walked here; on a cluster,
from the part each range's walk hands back (page_part), and the records of the
images shown read here once the page knows them."""

import os
from typing import NamedTuple

from .boxes import added_maps, box_map
from .samples import Pick, candidates
from .walk import walk_split


def norm(path):
    """The path an image or label is told by on the page."""
    return os.path.normpath(os.path.abspath(path))


class PagePart(NamedTuple):
    """What the page draws of one walk's images."""

    maps: object  # their BoxMap
    candidates: dict  # samples.candidates of them
    read_for: tuple  # (label path, image path) per listed image whose label is among those asked for, in walk order


def page_part(records, facts, layout, labels=None):
    """The PagePart of a walk's records, image facts {path: ImageFacts} and layout;
    of the images read for `labels` (paths, normpath'd) alone when given."""
    listed = layout.images if layout is not None else ()
    read_for = tuple(
        (image.label, image.path) for image in listed if labels is None or os.path.normpath(image.label) in labels
    )
    return PagePart(box_map(records), candidates(records, facts), read_for)


def placed_labels(found, placed):
    """The label files (normpath'd) a walk's problems with a line and its findings
    are placed on: the gallery shows the images they were read for."""
    labels = {problem.path for _, problem in found if problem.line is not None}
    labels.update(finding.path for found in placed.values() for _, finding, *_ in found)
    return {os.path.normpath(path) for path in labels}


class PageFacts:
    """A check's PageParts, taken split by split in walk order; `read(split, names)`
    walks those images of a split, for the records of the images shown."""

    def __init__(self, read=None):
        self.maps = {}  # split -> BoxMap
        self.pick = Pick(norm)
        self.read_for = []  # (label path, image path), in walk order
        self._read = read
        self._dirs = {}  # split -> its images directory, normed, where its images are read by name
        self._known = {}  # image path, normed -> (split, record): the records already here

    def add(self, split, part, records=None, images_dir=None):
        """A walk's part; with its records when they are here, else the
        directory its images are read from by name."""
        self.maps[split] = part.maps if split not in self.maps else added_maps(self.maps[split], part.maps)
        self.pick.add(part.candidates)
        self.read_for += part.read_for
        for rec in records or ():
            self._known[norm(rec.image_path)] = (split, rec)
        if images_dir is not None:
            self._dirs.setdefault(split, norm(images_dir))

    def records(self, paths):
        """{normed path: (split, record)} of those of the images at `paths` (normed) that decode."""
        out = {path: self._known[path] for path in paths if path in self._known}
        wanted = {}
        for path in dict.fromkeys(paths):
            split = next((s for s, d in self._dirs.items() if d == os.path.dirname(path)), None)
            if path not in out and split is not None:
                wanted.setdefault(split, []).append(os.path.basename(path))
        for split, names in wanted.items():
            for rec in self._read(split, sorted(names)):
                out[norm(rec.image_path)] = (split, rec)
        return out


def reader(yaml_path, spec, options):
    """read(split, names) for PageFacts: the records of the walk of those images alone."""

    def read(split, names):
        return walk_split(yaml_path, spec, split, frozenset(), options._replace(progress=False), names).records

    return read


def local_page(checked):
    """The PageFacts of a Checked result whose records are all here."""
    drawn = PageFacts()
    for split in checked.report.splits:
        records = checked.data[split].records if split in checked.data else []
        part = page_part(records, checked.facts.get(split) or {}, checked.layouts.get(split))
        drawn.add(split, part, records=records)
    return drawn
