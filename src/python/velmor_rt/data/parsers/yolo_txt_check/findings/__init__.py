"""The kinds of finding, one module each (or one per family), and the one table
of them, in the order every report lists them. --select and --ignore, the
counts, the summary table, the page and --help read this table; adding a kind
is its module, its entry here and its line in CMakeLists.txt's install list."""

from . import (
    clamped_box,
    classes,
    duplicate_line,
    identical,
    ignored_path_key,
    nc_mismatch,
    orphan_label,
    same_directory,
    similar,
    tiny_box,
    truncated_image,
)
from .base import Context, Kind

__all__ = ["REGISTRY", "Context", "Kind", "kinds"]

REGISTRY = {
    kind.name: kind
    for kind in (
        duplicate_line.KIND,
        identical.DUPLICATE_IMAGE,
        identical.CROSS_SPLIT,
        similar.SIMILAR_IMAGE,
        similar.CROSS_SPLIT_SIMILAR,
        truncated_image.KIND,
        orphan_label.KIND,
        tiny_box.KIND,
        clamped_box.KIND,
        classes.UNUSED,
        classes.MISSING_FROM_TRAIN,
        nc_mismatch.KIND,
        ignored_path_key.KIND,
        same_directory.KIND,
    )
}


def kinds(selected=None):
    """The registered kinds in their order, only the selected ones when a set of names is given."""
    return [kind for name, kind in REGISTRY.items() if selected is None or name in selected]
