"""The host's parsers package as the stand-ins lay it out: `dispatch` here, and
the modules this package installs beside the host's (the extension `yolo_txt`,
its engine and the parallel parse's size sources) found where they are
installed, so that they load here a second time under these names. Their
relative imports then bind the stand-ins, and the engine loaded here walks with
the yolo_txt loaded here: the same code, given these types."""

from pathlib import Path

# velmor_rt/data/parsers, which holds yolo_txt and this checker.
__path__.append(str(Path(__file__).parents[3]))
