#!/usr/bin/env bash
# Runs every built benchmark program in turn; each prints its own figures.
set -euo pipefail
build="${1:-build/release}"
for exe in "$build"/bench/*_bench; do
  [ -x "$exe" ] || continue
  echo "== $(basename "$exe")"
  "$exe"
done
