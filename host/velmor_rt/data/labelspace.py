"""Stand-in for the host's label space (tests and demo only)."""

from collections.abc import Mapping


class LabelSpace:
    """Maps class names to category ids; names it does not know map to None."""

    def __init__(self, mapping: Mapping[str, int]):
        self._ids = dict(mapping)

    def category_id(self, name: str, context: str = "") -> int | None:
        return self._ids.get(name)
