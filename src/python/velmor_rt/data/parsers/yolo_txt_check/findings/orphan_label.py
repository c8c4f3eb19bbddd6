"""orphan-label: a label file with no image of its stem in the split. The walk
listed every image (a record or a problem at its path) and says its stem."""

import os
from itertools import batched

from ..model import CheckFailed, Finding
from ..stems import BATCH, Stems, stem_text
from .base import Kind

AFTER_IMAGES = float("inf")  # its findings' place in the split's order: after every image's, by name


def _is_label_name(name):
    """A .txt that may hold boxes: not the class names several export tools write
    beside the labels (classes.txt), nor a copy's AppleDouble metadata (._name.txt)."""
    return name.endswith(".txt") and name != "classes.txt" and not name.startswith("._")


class LabelFiles:
    """The stems of a labels directory's label files, listed BATCH entries a step
    (steps), so that a cluster's driver lists them while its shards are checked;
    `stems` None when there is no labels directory, `error` what else the listing met."""

    def __init__(self, labels_dir):
        self.labels_dir = labels_dir
        self.stems, self.error = Stems(), None
        self.steps = self._listing()

    def _listing(self):
        try:
            with os.scandir(self.labels_dir) as entries:
                labels = (e.name[:-4] for e in entries if _is_label_name(e.name) and e.is_file())
                for run in batched(labels, BATCH, strict=False):
                    self.stems.add(stem_text(run))
                    yield
        except (FileNotFoundError, NotADirectoryError, ValueError):
            self.stems = None  # no labels directory: no label file at all
        except OSError as exc:
            self.error = exc

    def listed(self):
        """These, the listing's steps left taken."""
        for _ in self.steps:
            pass
        return self


def detect(ctx, walked):
    if walked.loaded:
        yield from found(walked, LabelFiles(walked.layout.labels_dir))


def found(walked, labels):
    """The (key, Finding) of each of `labels` (LabelFiles of the walk's labels
    directory) whose stem no image of the walk has, by name."""
    labels = labels.listed()
    if labels.error is not None:
        raise CheckFailed(f"list {labels.labels_dir} for label files of no image", labels.error) from labels.error
    if labels.stems is None:
        return
    missing = walked.listed_stems().missing(labels.stems)
    orphans = sorted(stem.decode("utf-8", "surrogatepass") + ".txt" for stem in missing)
    for n, name in enumerate(orphans):
        message = (
            f"no image named {name[:-4]}.* in the split: its boxes are never read; restore the image or remove the file"
        )
        yield (AFTER_IMAGES, n), Finding(KIND.name, os.path.join(labels.labels_dir, name), None, message)


KIND = Kind(
    "orphan-label",
    "a label file with no image of its stem in the split",
    needs=frozenset({"split"}),
    placed="split",
    detect=detect,
)
