#!/usr/bin/env bash
# Installs the peers of the plot benchmarks (bench/viz_kinds_bench.py, bench/viz_render_bench.py):
# matplotlib and rsvg-convert.
set -euo pipefail
"$(dirname "$0")/apt_peers.sh" python3-matplotlib librsvg2-bin
