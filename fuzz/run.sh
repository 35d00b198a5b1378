#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each one.
#   fuzz/run.sh BUILD_DIR 0    replay every seed corpus once (what the tests do)
#   fuzz/run.sh BUILD_DIR 60   fuzz each target for 60 seconds
set -euo pipefail
build="${1:-build/fuzz}"
seconds="${2:-0}"
root="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELLUMAR_FUZZ=ON -DVELLUMAR_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzzers -j "$(nproc)"
status=0
for exe in "$build"/fuzz/*_fuzz; do
  [ -x "$exe" ] || continue
  name="$(basename "$exe" _fuzz)"
  corpus="$root/fuzz/corpus/$name"
  mkdir -p "$corpus"
  if [ "$seconds" = 0 ]; then
    if ! "$exe" -runs=0 "$corpus" >"$build/$name.log" 2>&1; then
      echo "fuzz: $name failed on its corpus"; tail -40 "$build/$name.log"; status=1
    else
      echo "fuzz: $name replayed $(ls "$corpus" | wc -l) seeds"
    fi
  else
    work="$build/corpus-$name"; mkdir -p "$work"
    if ! "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 "$work" "$corpus" >"$build/$name.log" 2>&1; then
      echo "fuzz: $name found a failure"; tail -40 "$build/$name.log"; status=1
    else
      echo "fuzz: $name ran ${seconds}s clean"
    fi
  fi
done
exit $status
