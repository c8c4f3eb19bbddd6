"""same-directory-splits: two or more splits checked that resolve to one images
directory. Each is still walked; their images are not compared with each other
(Context.compared), which would find every image a copy of itself."""

from ..model import Finding, Place
from .base import Kind
from .classes import has_boxes_in


def detect(ctx):
    by_directory = {}
    for split, directory in ctx.directories.items():
        if directory is not None:
            by_directory.setdefault(directory, []).append(split)
    for splits in by_directory.values():
        if len(splits) < 2:
            continue
        named = f"{', '.join(splits[:-1])} and {splits[-1]}"
        message = (
            f"splits {named} are one directory: each is walked, but their images are not compared with each "
            "other; give each split its own directory"
        )
        related = tuple(Place(split, ctx.walks[split].layout.images_dir) for split in splits)
        yield Finding(KIND.name, str(ctx.yaml_path), None, message, related)


KIND = Kind(
    "same-directory-splits",
    "two or more splits checked that are one images directory",
    needs=frozenset({"split"}),
    placed="top",
    detect=detect,
    counts_in=has_boxes_in,
)
