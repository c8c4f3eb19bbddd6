"""nc-mismatch: data.yaml's nc is not an integer, or not the number of names."""

from ..model import Finding
from .base import Kind, yaml_text


def detect(ctx):
    spec, names, where = ctx.spec, ctx.names, str(ctx.yaml_path)
    try:
        if "nc" not in spec:
            return
        nc = spec.get("nc")
    except Exception:
        return
    defined = len(names) if isinstance(names, dict | list) else None
    if isinstance(nc, bool) or not isinstance(nc, int):
        to = "the number of classes names defines" if defined is None else defined
        yield Finding(KIND.name, where, None, f"nc is {yaml_text(nc)}, not an integer: set it to {to}")
    elif defined is not None and nc != defined:
        yield Finding(KIND.name, where, None, f"nc is {nc}, but names defines {defined} classes: make them agree")


KIND = Kind(
    "nc-mismatch",
    "nc is not an integer, or not the number of names",
    needs=frozenset({"data.yaml"}),
    placed="top",
    detect=detect,
)
