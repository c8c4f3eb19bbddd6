"""`yolo-txt check`, by the names it has always had: the checker itself is the
package `yolo_txt_check`; this module keeps `python -m ...yolo_txt_cli` and the
names scripts import from here."""

from importlib import import_module

# Each name's module, imported when the name is first asked for: run with
# `python -m`, this module hands the process to the console script before any
# of the checker loads, so that a Ctrl-C meanwhile is handled.
_HOMES = {
    "KINDS": ("findings", "REGISTRY"),
    "SplitData": ("walk", "SplitData"),
    "check": ("check", "check"),
    "image_facts": ("walk", "image_facts"),
    "main": ("cli", "main"),
}
__all__ = sorted(_HOMES)


def __getattr__(name):
    if name not in _HOMES:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    module, attr = _HOMES[name]
    return getattr(import_module(f"velmor_rt.data.parsers.yolo_txt_check.{module}"), attr)


if __name__ == "__main__":
    from velmor_rt.data.parsers.yolo_txt_check import console

    console.main()
