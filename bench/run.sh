#!/usr/bin/env bash
# Runs every benchmark: the C++ Google Benchmark binaries, then the Python comparisons
# against peer tools (bench/*_bench.py), each printing its ratios.
set -uo pipefail
BUILD_DIR=${1:-build}
cd "$(dirname "$0")/.."
export PYTHONPATH="$PWD/python"
status=0
for exe in "$BUILD_DIR"/bench/*_bench; do
  [ -x "$exe" ] || continue
  echo "== $(basename "$exe")"
  "$exe" --benchmark_min_time=0.2 || status=1
done
for py in bench/*_bench.py; do
  [ -f "$py" ] || continue
  echo "== $(basename "$py")"
  /usr/bin/python3 "$py" || status=1
done
exit $status
