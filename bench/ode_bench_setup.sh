#!/usr/bin/env bash
# Installs the peers of bench/ode_bench.py and bench/pk_bench.py: R with r-cran-desolve and
# r-cran-nlme (R CMD SHLIB compiles their right-hand sides), and scipy.
set -euo pipefail
"$(dirname "$0")/apt_peers.sh" r-base-core r-base-dev r-cran-desolve r-cran-nlme python3-scipy python3-numpy
