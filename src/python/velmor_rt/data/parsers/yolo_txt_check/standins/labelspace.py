"""The label space type the parse's namespace binds; the checker's walks pass
a label space of their own."""


class LabelSpace:
    """Maps class names to category ids; names it does not know map to None."""

    def __init__(self, mapping):
        self._ids = dict(mapping)

    def category_id(self, name, context=""):
        return self._ids.get(name)
