# The README's commands. Every target sets itself up from nothing but the clone:
# it finds CPython 3.13 (PYTHON=... overrides), builds a virtualenv, installs the
# stand-ins for the host package and the extension, and redoes only what changed.
SHELL := /bin/bash
VENV ?= .venv
VPY := $(VENV)/bin/python
MODULE_SRC := $(wildcard src/yolo_txt/*) CMakeLists.txt pyproject.toml
HOST_SRC := $(shell find host -name '*.py' -o -name pyproject.toml)
PYTEST_ARGS ?=
CXX_SRC := $(wildcard src/yolo_txt/*.cpp src/yolo_txt/*.h)

.PHONY: setup test demo bench lint format
setup: $(VENV)/.host $(VENV)/.module

$(VENV)/.deps: tools/requirements-dev.txt
	test -x $(VPY) || "$$(tools/find-python)" -m venv $(VENV)
	$(VPY) -m pip install -q --disable-pip-version-check -r tools/requirements-dev.txt
	touch $@

$(VENV)/.host: $(VENV)/.deps $(HOST_SRC)
	$(VPY) -m pip install -q --disable-pip-version-check --no-deps ./host
	touch $@

$(VENV)/.module: $(VENV)/.deps $(MODULE_SRC)
	$(VPY) -m pip install -q --disable-pip-version-check --no-deps --no-build-isolation -C build-dir=build/$(notdir $(VENV)) .
	touch $@

# The style checks run after the tests, so a formatting slip never hides a result.
test: setup
	cd tests && ../$(VPY) -m pytest -q $(PYTEST_ARGS)
	$(MAKE) --no-print-directory lint

lint: $(VENV)/.deps
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_SRC)
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .

format: $(VENV)/.deps
	$(VENV)/bin/clang-format -i $(CXX_SRC)
	$(VENV)/bin/ruff check --fix .
	$(VENV)/bin/ruff format .

demo: setup
	$(VPY) examples/demo.py $(ARGS)

bench: setup
	$(VPY) bench/run.py --scaling $(ARGS)
