#!/usr/bin/env bash
# Installs the peers the sampler benchmark compares against: R with rstan (Stan's NUTS) and
# the posterior package. Not part of install-deps.sh: only benchmarks need them.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
"$(dirname "$0")/apt_peers.sh" r-base-core r-cran-rstan r-cran-posterior
# Debian's BH package is virtual and ships no include directory; rstan looks for Boost there.
bh=$(Rscript -e 'cat(system.file(package="BH"))')
if [ -n "$bh" ] && [ ! -e "$bh/include/boost" ]; then
  boost_dir=$(dirname "$(dpkg -L libboost1.74-dev | grep '/boost/version.hpp$')")
  $SUDO mkdir -p "$bh/include"
  $SUDO ln -sfn "$boost_dir" "$bh/include/boost"
fi
Rscript -e 'suppressMessages(library(rstan)); cat("rstan", as.character(packageVersion("rstan")), "\n")'
