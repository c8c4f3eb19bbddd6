"""Stand-in for the host's parser helpers (tests and demo only)."""

import numpy as np


def require_finite(values, *, path, image, label, what):
    if not np.isfinite(values).all():
        raise ValueError(f"{path}: non-finite {what} for {label!r} in {image}")
    return values
