"""The coordinates' finiteness test the walk calls for every box."""

import numpy as np


def require_finite(values, *, path, image, label, what):
    if not np.isfinite(values).all():
        # The host's require_finite words its own message: this one says whose it is.
        raise ValueError(
            f"{path}: non-finite {what} for {label!r} in {image} (the checker's own test: no host package installed)"
        )
    return values
