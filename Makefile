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

.PHONY: setup test demo bench lint format wheel-test
setup: $(VENV)/.host $(VENV)/.module

$(VENV)/.deps: tools/requirements-dev.txt
	test -x $(VPY) || { py=$$(tools/find-python) && "$$py" -m venv $(VENV); }
	$(VPY) -m pip install -q --disable-pip-version-check -r tools/requirements-dev.txt
	touch $@

$(VENV)/.host: $(VENV)/.deps $(HOST_SRC)
	$(VPY) -m pip install -q --disable-pip-version-check --no-deps ./host
	touch $@

# YOLO_TXT_WERROR=ON (CI sets it) makes every compiler warning an error.
YOLO_TXT_WERROR ?= OFF
$(VENV)/.module: $(VENV)/.deps $(MODULE_SRC)
	$(VPY) -m pip install -q --disable-pip-version-check --no-deps --no-build-isolation \
	  -C build-dir=build/$(notdir $(VENV)) -C cmake.define.YOLO_TXT_WERROR=$(YOLO_TXT_WERROR) .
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

# The wheel on its own: built as a user would build it, installed with the host
# stand-ins into a fresh virtualenv outside the source tree, and the suite run
# there against it, so that nothing can come from the checkout.
wheel-test: $(VENV)/.deps
	rm -rf dist && $(VPY) -m build -q --outdir dist .
	$(VENV)/bin/auditwheel show dist/*.whl
	set -e; tmp=$$(mktemp -d); trap 'rm -rf "$$tmp"' EXIT; \
	"$$(tools/find-python)" -m venv "$$tmp/venv"; \
	"$$tmp/venv/bin/pip" install -q --disable-pip-version-check "$$(ls dist/*.whl)[test]" ./host; \
	cp -r tests examples pyproject.toml "$$tmp/"; \
	cd "$$tmp/tests" && "$$tmp/venv/bin/python" -m pytest -q -p no:cacheprovider

bench: setup
	$(VPY) bench/run.py --scaling $(ARGS)
