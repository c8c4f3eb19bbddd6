"""Stand-in for the host's record types (tests and demo only)."""

from dataclasses import dataclass, field

import numpy as np


@dataclass
class Instance:
    category_id: int
    box: np.ndarray


@dataclass
class ImageRecord:
    image_path: str
    width: int
    height: int
    image_id: str
    instances: list[Instance] = field(default_factory=list)
