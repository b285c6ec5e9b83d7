#!/usr/bin/env bash
# Installs the peers of bench/risk_bench.py: R with r-cran-evd (fgev, fpot) and scipy.
set -euo pipefail
"$(dirname "$0")/apt_peers.sh" r-base-core r-cran-evd python3-scipy python3-numpy
