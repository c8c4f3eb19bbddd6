"""The record types the walk builds."""

from dataclasses import dataclass, field

import numpy as np


@dataclass
class Instance:
    category_id: object
    box: np.ndarray


@dataclass
class ImageRecord:
    image_path: str
    width: int
    height: int
    image_id: str
    instances: list[Instance] = field(default_factory=list)
