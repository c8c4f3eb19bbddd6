"""ignored-path-key: data.yaml's path names a folder other than its own, while
the split entries are taken relative to data.yaml's folder: a tool that honours
path would read other splits than the ones checked."""

import os
from pathlib import Path

from ..model import Finding
from .base import Kind, yaml_text


def detect(ctx):
    value = ctx.spec.get("path")
    if not value:  # absent or empty, as an empty split entry counts as missing
        return
    folder = Path(ctx.yaml_path).parent
    if _same_folder(folder / str(value), folder):
        return
    message = (
        f"path is {yaml_text(value)}, which is ignored: the splits were resolved against data.yaml's folder, "
        f"{folder.resolve()}; remove the key or set it to that folder"
    )
    yield Finding(KIND.name, str(ctx.yaml_path), None, message)


def _same_folder(target, folder):
    """Whether target is data.yaml's folder itself (., ./, its absolute path, a way
    round through .. or a link): a path that cannot be looked at names some other."""
    try:
        return os.path.samefile(target, folder)
    except (OSError, ValueError):
        return False


KIND = Kind(
    "ignored-path-key",
    "data.yaml's path names another folder than the one its splits are resolved against",
    needs=frozenset({"data.yaml"}),
    placed="top",
    detect=detect,
)
