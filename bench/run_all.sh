#!/usr/bin/env bash
# Runs every built benchmark program in turn and says how each one ended.
#
#   bench/run_all.sh [--smoke] [build dir] [program ...]
#
# Every program runs, whatever the ones before it did. A program that
# completes has its figures printed; one that fails (a non-zero exit, a
# signal, the time limit, or no output at all) is reported by name with its
# exit status and the last lines it printed, and none of its figures count.
# A summary follows, and the runner exits non-zero if any program failed.
#
# --smoke runs each program once at its smallest size (VELLUMAR_BENCH_SMOKE=1)
# to show that it still completes and prints its figures; `make test` runs it
# a program at a time. Programs that need nginx or wrk skip those parts in it,
# saying so. BENCH_TIMEOUT (seconds, 0 for none) bounds each program; the
# smoke run's default is 600.
set -uo pipefail

smoke=0
if [ "${1:-}" = "--smoke" ]; then
  smoke=1
  shift
fi
build="${1:-build/release}"
[ $# -gt 0 ] && shift
limit="${BENCH_TIMEOUT:-$([ $smoke = 1 ] && echo 600 || echo 0)}"

if [ ! -d "$build/bench" ]; then
  echo "run_all: no benchmarks in $build/bench (configure with -DVELLUMAR_BENCH=ON and build)" >&2
  exit 2
fi

programs=()
if [ $# -gt 0 ]; then
  for name in "$@"; do programs+=("$build/bench/$name"); done
else
  for exe in "$build"/bench/*_bench; do programs+=("$exe"); done
fi

logs="$(mktemp -d "${TMPDIR:-/tmp}/bench-logs-XXXXXX")"
trap 'rm -rf "$logs"' EXIT
[ $smoke = 1 ] && export VELLUMAR_BENCH_SMOKE=1

passed=()
failed=()
for exe in "${programs[@]}"; do
  name="$(basename "$exe")"
  log="$logs/$name.log"
  echo "== $name"
  if [ ! -x "$exe" ]; then
    echo "-- $name: FAILED: not built ($exe)"
    failed+=("$name (not built)")
    continue
  fi
  start=$(date +%s.%N)
  if [ "$limit" != 0 ]; then
    timeout -k 10 "$limit" "$exe" >"$log" 2>&1 </dev/null
  else
    "$exe" >"$log" 2>&1 </dev/null
  fi
  rc=$?
  secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  why=""
  if [ $rc = 124 ] && [ "$limit" != 0 ]; then
    why="did not finish within $limit s"
  elif [ $rc -gt 128 ]; then
    why="killed by signal $((rc - 128))"
  elif [ $rc != 0 ]; then
    why="exit status $rc"
  elif [ ! -s "$log" ]; then
    why="printed nothing"
  fi
  if [ -z "$why" ]; then
    cat "$log"
    echo "-- $name: ok ($secs s)"
    passed+=("$name")
  else
    echo "-- $name: FAILED: $why after $secs s; no figures count. Its last lines:"
    tail -n 20 "$log" | sed 's/^/   | /'
    failed+=("$name ($why)")
  fi
done

echo
echo "== summary$([ $smoke = 1 ] && echo ' (smoke run)'): ${#passed[@]} of ${#programs[@]} completed"
for f in "${failed[@]+"${failed[@]}"}"; do echo "   FAILED: $f"; done
[ ${#failed[@]} = 0 ]
