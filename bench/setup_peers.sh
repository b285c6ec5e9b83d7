#!/usr/bin/env bash
# Installs the peers the sampler benchmark compares against: R with rstan (Stan's NUTS) and
# the posterior package. Not part of install-deps.sh: only benchmarks need them.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
need=()
for p in r-base-core r-cran-rstan r-cran-posterior; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
# Debian's BH package is virtual and ships no include directory; rstan looks for Boost there.
bh=$(Rscript -e 'cat(system.file(package="BH"))')
if [ -n "$bh" ] && [ ! -e "$bh/include/boost" ]; then
  boost_dir=$(dirname "$(dpkg -L libboost1.74-dev | grep '/boost/version.hpp$')")
  $SUDO mkdir -p "$bh/include"
  $SUDO ln -sfn "$boost_dir" "$bh/include/boost"
fi
Rscript -e 'suppressMessages(library(rstan)); cat("rstan", as.character(packageVersion("rstan")), "\n")'
