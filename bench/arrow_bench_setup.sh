#!/usr/bin/env bash
# Installs the JavaScript peers and writers of bench/arrow_bench.py (tests/fixtures/arrow) and of
# the unbinned benchmarks' Parquet files (tests/data/unbinned): node with the locked modules.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# node packages from other origins ship npm themselves.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then "$root/bench/apt_peers.sh" nodejs npm; fi
for dir in tests/fixtures/arrow tests/data/unbinned; do
  (cd "$root/$dir" && npm ci --no-audit --no-fund >/dev/null)
done
