#!/usr/bin/env bash
# Runs every benchmark: the C++ Google Benchmark binaries that no Python script drives, then the
# Python comparisons against peer tools (bench/*_bench.py), each printing its ratios. The peers
# come from the bench/*setup*.sh scripts; a benchmark whose peer is missing says so.
#   bench/run.sh [BUILD_DIR]     (default: build; the module is imported from python/)
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# Resolved before the cd below, so that a relative BUILD_DIR means what it meant to the caller.
BUILD_DIR="$(realpath -m -- "${1:-$root/build}")"
export BUILD_DIR
cd "$root"
export PYTHONPATH="$root/python${PYTHONPATH:+:$PYTHONPATH}"
status=0
for exe in "$BUILD_DIR"/bench/*_bench; do
  [ -x "$exe" ] || continue
  name="$(basename "$exe")"
  # A binary with a Python driver of the same name needs the input files that driver writes;
  # the driver runs it below.
  [ -f "bench/$name.py" ] && continue
  echo "== $name"
  "$exe" --benchmark_min_time=0.2 || status=1
done
for py in bench/*_bench.py; do
  [ -f "$py" ] || continue
  echo "== $(basename "$py")"
  /usr/bin/python3 "$py" || status=1
done
exit $status
