# The README's commands. Every target sets itself up from nothing but the clone:
# it finds CPython 3.13 (PYTHON=... overrides), builds a virtualenv, installs the
# stand-ins for the host package and the extension, and redoes only what changed.
SHELL := /bin/bash
VENV ?= .venv
VPY := $(VENV)/bin/python
MODULE_SRC := $(wildcard src/yolo_txt/*) $(shell find src/python -type f -not -path '*/__pycache__/*') CMakeLists.txt \
  pyproject.toml
HOST_SRC := $(shell find host -name '*.py' -o -name pyproject.toml)
PYTEST_ARGS ?=
# The suite runs on pytest-xdist workers (auto: one per core this process may
# use); the tests marked serial run one after the other on one of them.
TEST_WORKERS ?= auto
XDIST = -n $(TEST_WORKERS) --dist loadgroup
CXX_SRC := $(wildcard src/yolo_txt/*.cpp src/yolo_txt/*.h)
# Extra scikit-build-core settings for the extension's build (-C key=value ...).
BUILD_ARGS ?=
# Runs a check with its output kept in a log; on failure it prints the cause
# and the log's end (tools/step).
STEP := $(CURDIR)/tools/step

.PHONY: setup test demo bench lint format wheel-test sanitize leak-demo fuzz fuzz-ci FORCE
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
MODULE_SETTINGS := -C cmake.define.YOLO_TXT_WERROR=$(YOLO_TXT_WERROR) $(BUILD_ARGS)
# The settings the module was last built with, rewritten only when they change,
# so that switching YOLO_TXT_WERROR or BUILD_ARGS rebuilds it.
$(VENV)/.module-settings: FORCE
	@mkdir -p $(VENV); [ "$$(cat $@ 2>/dev/null)" = '$(MODULE_SETTINGS)' ] || echo '$(MODULE_SETTINGS)' >$@
# The module is built as a wheel, then installed from it: the suite installs that
# same wheel, alone, into a fresh virtualenv of its own (YOLO_TXT_WHEEL).
WHEEL_DIR := $(CURDIR)/build/wheel-$(notdir $(VENV))
$(VENV)/.module: $(VENV)/.deps $(VENV)/.module-settings $(MODULE_SRC)
	rm -rf $(WHEEL_DIR)
	$(STEP) run build build/install$(notdir $(VENV)).log bash -c '$(VPY) -m pip wheel -q --disable-pip-version-check \
	  --no-deps --no-build-isolation -C build-dir=build/$(notdir $(VENV)) $(MODULE_SETTINGS) -w $(WHEEL_DIR) . && \
	  $(VPY) -m pip install -q --disable-pip-version-check --no-deps --force-reinstall $(WHEEL_DIR)/*.whl'
	touch $@

# The style checks run after the tests, so a formatting slip never hides a result.
test: setup
	cd tests && YOLO_TXT_WHEEL=$$(ls $(WHEEL_DIR)/*.whl) \
	  $(STEP) run test $(CURDIR)/build/test.log ../$(VPY) -m pytest -q $(XDIST) $(PYTEST_ARGS)
	$(STEP) run lint build/lint.log $(MAKE) --no-print-directory lint

lint: $(VENV)/.deps
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_SRC)
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .

format: $(VENV)/.deps
	$(VENV)/bin/clang-format -i $(CXX_SRC)
	$(VENV)/bin/ruff check --fix .
	$(VENV)/bin/ruff format .

# What the parser makes of a dataset, then what the checker says of it. Paths in
# ARGS are the caller's: they are read from the directory make was started in
# (the shell's PWD), so `make -C path/to/checkout demo ARGS=data.yaml` works too.
# It runs in a virtualenv of its own that holds what a user installs: the package
# with its runtime dependencies and the extras it shows, none of the toolchain.
CALLER_DIR := $(or $(PWD),$(CURDIR))
DEMO_VENV ?= .venv-demo
DEMO_REPORT := $(CURDIR)/build/demo/report.html
$(DEMO_VENV)/.installed: $(MODULE_SRC) $(HOST_SRC)
	test -x $(DEMO_VENV)/bin/python || { py=$$(tools/find-python) && "$$py" -m venv $(DEMO_VENV); }
	$(STEP) run demo-install build/install-demo.log $(DEMO_VENV)/bin/python -m pip install -q \
	  --disable-pip-version-check -C build-dir=build/demo-venv ./host '.[plot,report]'
	touch $@
demo: $(DEMO_VENV)/.installed
	@mkdir -p "$(dir $(DEMO_REPORT))"; \
	cd "$(CALLER_DIR)" && args='$(or $(ARGS),$(shell realpath --relative-to="$(CALLER_DIR)" examples/sample/data.yaml))'; \
	"$(abspath $(DEMO_VENV))/bin/python" "$(CURDIR)/examples/demo.py" $$args; listed=$$?; \
	echo; echo "$$ yolo-txt check $$args --html $(DEMO_REPORT)"; \
	"$(abspath $(DEMO_VENV))/bin/yolo-txt" check $$args --html "$(DEMO_REPORT)"; checked=$$?; \
	[ -s "$(DEMO_REPORT)" ] && echo "the report, to open in a browser: $(DEMO_REPORT)"; \
	exit $$(( listed > checked ? listed : checked ))

# The wheel on its own: built as a user would build it, installed with its test
# Dask and report extras and the host stand-ins into a fresh virtualenv outside the
# source tree, and the suite run there against it, so that nothing can come from
# the checkout (the executor tests' Dask cluster included).
wheel-test: $(VENV)/.deps
	@$(STEP) run wheel-test build/wheel-test.log bash -c 'set -ex; \
	rm -rf dist; $(VPY) -m build -q --outdir dist .; \
	$(VENV)/bin/auditwheel show dist/*.whl; \
	tmp=$$(mktemp -d); trap "rm -rf $$tmp" EXIT; \
	"$$(tools/find-python)" -m venv "$$tmp/venv"; \
	"$$tmp/venv/bin/pip" install -q --disable-pip-version-check "$$(ls dist/*.whl)[test,distributed,report]" ./host; \
	cp -r tests examples fuzz pyproject.toml README.md "$$tmp/"; \
	export YOLO_TXT_WHEEL="$$(realpath dist/*.whl)"; \
	cd "$$tmp/tests" && "$$tmp/venv/bin/python" -m pytest -q -p no:cacheprovider $(XDIST)'

bench: setup
	$(VPY) bench/run.py --scaling $(ARGS)

# The whole suite against an AddressSanitizer + UBSan build, in its own
# virtualenv. The interpreter is not instrumented, so the runtime is preloaded;
# PYTHONMALLOC=malloc routes Python objects through the checked allocator, and
# --capture=sys keeps a sanitizer report on the terminal.
SAN_CXX ?= g++
SAN_VENV ?= .venv-asan
# Fewer workers than the suite's own: a sanitized worker holds about 0.7 GB, and
# one per core beside other work ran a 24 GB machine out of memory.
SAN_TEST_WORKERS ?= 4
SAN_ENV = LD_PRELOAD="$$($(SAN_CXX) -print-file-name=libasan.so) $$($(SAN_CXX) -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=0:exitcode=99:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=98 PYTHONMALLOC=malloc
sanitize:
	$(MAKE) --no-print-directory setup VENV=$(SAN_VENV) \
	  BUILD_ARGS="-C cmake.define.YOLO_TXT_SANITIZE=ON -C cmake.define.CMAKE_CXX_COMPILER=$(SAN_CXX) -C install.strip=false"
	cd tests && $(STEP) run sanitize $(CURDIR)/build/sanitize.log \
	  env $(SAN_ENV) ../$(SAN_VENV)/bin/python -m pytest -q --capture=sys -n $(SAN_TEST_WORKERS) --dist loadgroup $(PYTEST_ARGS)

# Proves the leak checks can fail: a build that leaks one reference per call
# must make tests/test_leaks.py fail with its leak message.
LEAK_VENV ?= .venv-leak
leak-demo:
	$(MAKE) --no-print-directory setup VENV=$(LEAK_VENV) BUILD_ARGS="-C cmake.define.YOLO_TXT_LEAK_DEMO=ON"
	@mkdir -p build; log=build/leak-demo.log; \
	if (cd tests && ../$(LEAK_VENV)/bin/python -m pytest -q -p no:cacheprovider test_leaks.py) >$$log 2>&1; then \
	  $(STEP) fail leak-demo $$log "the leak checks passed on a build that leaks"; exit; fi; \
	n=$$(grep -c '^E *AssertionError: leaked:' $$log); \
	if [ "$$n" -eq 0 ]; then $(STEP) fail leak-demo $$log "test_leaks.py failed, but not on a leak"; exit; fi; \
	echo "leak-demo: ok, the leaking build failed $$n leak checks (see $$log)"

# Coverage-guided fuzzing of the sanitized build (fuzz/README.md).
FUZZ_VENV ?= .venv-fuzz
FUZZ_TIME ?= 1800
FUZZ_ARGS ?=
fuzz-ci:
	fuzz/ci.sh $(FUZZ_VENV) $(FUZZ_ARGS)
fuzz:
	fuzz/setup.sh $(FUZZ_VENV)
	fuzz/run.sh $(FUZZ_VENV) -max_total_time=$(FUZZ_TIME) -len_control=20 $(FUZZ_ARGS)
