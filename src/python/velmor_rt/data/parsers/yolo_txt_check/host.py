"""The parse's modules the checker walks with: the host package's
velmor_rt.data.parsers when the host's modules import, else the same modules
loaded in `standins.parsers`, so that the checker runs where only this package
is installed. A real host is never shadowed: its modules are tried first, and
the stand-ins are never bound to its names.

The engine walks against the namespace of the yolo_txt beside it, so the
stand-ins reach the walk through the yolo_txt and engine loaded among them: the
same walk, with the stand-ins' ImageRecord, Instance and require_finite. They
differ from the host's in effect only where require_finite raises, whose
message says it was the checker's own test."""

from importlib import import_module

HOST = "velmor_rt.data.parsers"
STANDINS = f"{__package__}.standins.parsers"
# What importing yolo_txt imports of the host package.
HOST_MODULES = frozenset({"velmor_rt.data.labelspace", "velmor_rt.data.schema", "velmor_rt.data.parsers.dispatch"})


def _modules(package):
    return import_module(f"{package}._yolo_txt_core"), import_module(f"{package}.yolo_txt_parallel")


def _host_or_standins():
    try:
        return _modules(HOST)
    except ModuleNotFoundError as exc:
        if exc.name not in HOST_MODULES:
            raise
    return _modules(STANDINS)


_core, _parallel = _host_or_standins()
yolo_txt = _core.yolo_txt
engine = _core.engine
size_source = _parallel.size_source
