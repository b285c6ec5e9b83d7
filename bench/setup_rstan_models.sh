#!/usr/bin/env bash
# Installs R with rstan, the peer of the sampling benchmark (bench/sampling_bench.py) and the
# source of the eight-schools test fixture (bench/sampling_stan.R). Only benchmarks need it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -x bench/setup_peers.sh ]; then
  exec bench/setup_peers.sh
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
need=()
for p in r-base-core r-cran-rstan; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
# Debian's BH package ships no include directory; rstan looks for Boost there.
bh=$(Rscript -e 'cat(system.file(package="BH"))')
if [ -n "$bh" ] && [ ! -e "$bh/include/boost" ]; then
  boost_dir=$(dirname "$(dpkg -L libboost1.74-dev | grep '/boost/version.hpp$')")
  $SUDO mkdir -p "$bh/include"
  $SUDO ln -sfn "$boost_dir" "$bh/include/boost"
fi
Rscript -e 'suppressMessages(library(rstan)); cat("rstan", as.character(packageVersion("rstan")), "\n")'
