#!/usr/bin/env bash
# Set up the fuzzing virtualenv: clang with its sanitizer runtimes (from the
# distribution's packages when missing), the extension built with clang under
# AddressSanitizer + UBSan with libFuzzer's coverage instrumentation, atheris.
# Usage: fuzz/setup.sh VENV
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${1:-.venv-fuzz}

# Each is installed only when missing: clang alone, without its runtimes, does
# not link a sanitized build.
tools/apt-install clang libclang-rt-dev

CXX=clang++ CXXFLAGS=-fsanitize=fuzzer-no-link \
    make --no-print-directory setup VENV="$venv" \
    BUILD_ARGS="-C cmake.define.YOLO_TXT_SANITIZE=ON -C install.strip=false"
if ! "$venv/bin/python" -c 'import atheris' 2>/dev/null; then
    "$venv/bin/python" -m pip install -q --disable-pip-version-check -r fuzz/requirements.txt
fi
