#!/usr/bin/env bash
# Installs the peers of bench/pmx_data_bench.py: R with r-cran-haven, pandas and numpy.
set -euo pipefail
"$(dirname "$0")/apt_peers.sh" r-base-core r-cran-haven python3-pandas python3-numpy python3-scipy
