#!/usr/bin/env bash
# Run the fuzzer on the sanitized build in VENV; the remaining arguments go to
# libFuzzer (for example -max_total_time=60). New inputs go to
# build/fuzz-corpus; fuzz/corpus is read as seeds and never written; a failing
# input is saved under build/fuzz-artifacts/.
# Usage: fuzz/run.sh VENV [libFuzzer flags...]
set -euo pipefail
cd "$(dirname "$0")/.."
venv=$1; shift
runtime=$("$venv/bin/python" -c 'import atheris, os; print(os.path.join(atheris.path(), "asan_with_fuzzer.so"))')
mkdir -p build/fuzz-corpus build/fuzz-artifacts
# libFuzzer ends the process without the interpreter's exit handlers, so the
# scenarios' datasets (TMPDIR) go to a directory of this run, removed here
# however the run ends.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/yolo-txt-fuzz-run.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
export TMPDIR=$tmp LD_PRELOAD=$runtime PYTHONMALLOC=malloc
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
"$venv/bin/python" fuzz/fuzz.py -dict=fuzz/yolo.dict -max_len=2048 -timeout=20 -rss_limit_mb=4096 \
    -artifact_prefix=build/fuzz-artifacts/ -print_final_stats=1 "$@" build/fuzz-corpus fuzz/corpus
