#!/usr/bin/env bash
# Installs the peers of bench/churn_bench.py: R with r-cran-survival and r-cran-boot.
set -euo pipefail
"$(dirname "$0")/apt_peers.sh" r-base-core r-cran-survival r-cran-boot python3-numpy
