#!/usr/bin/env bash
# bench/run_all.sh over stand-in programs: every one runs whatever the ones
# before it did, a failed one is named with why and its last lines, its
# figures are not shown as a completed run's, and the runner fails at the end.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dir="$(mktemp -d "${TMPDIR:-/tmp}/run-all-test-XXXXXX")"
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/bench"
prog() { printf '#!/bin/sh\n%s\n' "$2" >"$dir/bench/$1"; chmod +x "$dir/bench/$1"; }
prog a_bench 'echo "first figure 1.0"'
prog b_bench 'echo "half figure 2.0"; echo "b: cannot start" >&2; exit 3'
prog c_bench ':'
prog d_bench 'exec sleep 30'
prog e_bench 'kill -SEGV $$'
prog f_bench 'echo "last figure 6.0"; if [ "${VELLUMAR_BENCH_SMOKE:-}" = 1 ]; then echo "smoke size"; fi'
fail=0
check() { grep -qF -- "$2" <<<"$1" || { echo "missing: $2"; fail=1; }; }
absent() { ! grep -qF -- "$2" <<<"$1" || { echo "unexpected: $2"; fail=1; }; }

out="$(BENCH_TIMEOUT=2 bash "$here/run_all.sh" "$dir")"; rc=$?
[ $rc != 0 ] || { echo "exit 0 although programs failed"; fail=1; }
check "$out" "-- a_bench: ok"
check "$out" "-- b_bench: FAILED: exit status 3"
check "$out" "   | b: cannot start"
check "$out" "-- c_bench: FAILED: printed nothing"
check "$out" "-- d_bench: FAILED: did not finish within 2 s"
check "$out" "-- e_bench: FAILED: killed by signal 11"
check "$out" "-- f_bench: ok"
check "$out" "== summary: 2 of 6 completed"
check "$out" "   FAILED: b_bench (exit status 3)"
absent "$out" "smoke size"
# A failed run's figure is shown only among its last lines, never as output.
absent "$(grep -v '^   | ' <<<"$out")" "half figure"

out="$(bash "$here/run_all.sh" --smoke "$dir" a_bench f_bench)"; rc=$?
[ $rc = 0 ] || { echo "smoke run of two good programs failed: $rc"; fail=1; }
check "$out" "smoke size"
check "$out" "== summary (smoke run): 2 of 2 completed"

out="$(bash "$here/run_all.sh" "$dir" a_bench nope_bench)"; rc=$?
[ $rc != 0 ] || { echo "a missing program passed"; fail=1; }
check "$out" "-- nope_bench: FAILED: not built"
[ $fail = 0 ] && echo "run_all: all cases hold"
exit $fail
