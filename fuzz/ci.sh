#!/usr/bin/env bash
# The bounded fuzz run CI makes: set up VENV, fuzz for 60 s, and pass only on
# the fuzzer's own end-of-run report; any other end is named, with the end of
# build/fuzz-ci.log. The remaining arguments go to libFuzzer.
# Usage: fuzz/ci.sh VENV [libFuzzer flags...]
set -uo pipefail
cd "$(dirname "$0")/.."
venv=$1; shift
log=build/fuzz-ci.log
fail() {
    tools/step fail fuzz-ci "$log" "$@"
    exit
}
mkdir -p build
# The log, the corpus and the virtualenv belong to the checkout: a second run
# here waits for the first rather than writing over its log.
exec 9>build/fuzz-ci.lock
flock 9

tools/step run fuzz-setup build/fuzz-setup.log fuzz/setup.sh "$venv" || exit
fuzz/run.sh "$venv" -max_total_time=60 -len_control=20 "$@" >"$log" 2>&1
status=$?
artifact=$(grep -a -o 'Test unit written to [^ ]*' "$log" | tail -n 1)
[ "$status" -eq 0 ] || grep -q '^INFO: Seed:' "$log" ||
    fail "the fuzzer stopped before fuzzing began (exit status $status)" "$status"
case $status in
    0) cause= ;;
    70) cause="an input ran past -timeout" ;;
    71) cause="the fuzzer went past -rss_limit_mb" ;;
    72 | 130 | 143) cause="interrupted" ;;
    *) cause="a crash, a sanitizer report or a broken oracle" ;;
esac
[ -z "$cause" ] || fail "$cause (exit status $status)${artifact:+; $artifact}" "$status"
report=$(grep -a -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec)' "$log")
[ "$(grep -c . <<<"$report")" -eq 3 ] ||
    fail "the fuzzer exited 0 without its end-of-run report: its output was cut off"
echo "$report"
