"""atheris entry point: coverage of the sanitized extension (and of the
harness and PyYAML, which shape the inputs) guides the mutation of inputs to
fuzz/targets.py. Run through fuzz/run.sh, which preloads the sanitizer runtime."""

import sys
from pathlib import Path

import atheris

sys.path.insert(0, str(Path(__file__).resolve().parent))
# PyYAML is first imported by the extension, inside this block.
with atheris.instrument_imports(include=["targets", "yaml"]):
    import targets


def main():
    atheris.Setup(sys.argv, targets.one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
