# Types of the extension module velmor_rt.data.parsers.yolo_txt, installed beside it.
# Parameter and return types follow the functions' own annotation strings; the
# array types are narrowed to float32, the only element type the walk produces.
import os as os
import warnings as warnings
from collections import Counter as Counter
from pathlib import Path as Path
from typing import Any

import cv2 as cv2
import numpy
import numpy.typing as npt
import yaml as yaml  # type: ignore[import-untyped]  # PyYAML ships no types

from ..labelspace import LabelSpace as LabelSpace
from ..schema import ImageRecord as ImageRecord
from ..schema import Instance as Instance
from .dispatch import require_finite as require_finite

# `import numpy as np` would not re-export `np` from a stub; an assignment does.
np = numpy

_Box = npt.NDArray[numpy.float32]

# Not Final: rebinding it on the module is how a caller changes the accepted suffixes.
IMAGE_EXTS: tuple[str, ...]

def _image_size(path: str) -> tuple[int, int]: ...
def _find_image(labels_dir: Path, stem: str) -> Path | None: ...
def parse_yolo(
    yaml_path: str | os.PathLike[str], labelspace: LabelSpace, images_root: str, split: str = "train"
) -> list[ImageRecord]: ...
def _class_name(spec: dict[Any, Any], raw: str, where: str) -> str: ...
def _from_cxcywh(v: _Box, w: int, h: int) -> _Box: ...
def _from_polygon(v: _Box, w: int, h: int) -> _Box: ...

# The box comes back as the very array given, clamped in place.
def _clip[B: npt.NDArray[numpy.floating[Any]]](box: B, w: int, h: int) -> B: ...
