#!/usr/bin/env bash
# Installs the peer of bench/poppk_bench.py: R with r-cran-nlme (and numpy for the generator).
set -euo pipefail
"$(dirname "$0")/apt_peers.sh" r-base-core r-cran-nlme python3-numpy
