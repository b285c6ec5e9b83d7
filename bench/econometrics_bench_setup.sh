#!/usr/bin/env bash
# Installs the peers of bench/econometrics_bench.py: R with r-cran-plm and r-cran-aer, and statsmodels.
set -euo pipefail
"$(dirname "$0")/apt_peers.sh" r-base-core r-cran-plm r-cran-aer python3-statsmodels python3-numpy
