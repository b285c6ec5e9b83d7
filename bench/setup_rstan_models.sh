#!/usr/bin/env bash
# Installs R with rstan, the peer of the sampling benchmark (bench/sampling_bench.py) and the
# source of the eight-schools test fixture (bench/sampling_stan.R): the same peers as
# bench/setup_peers.sh, which does the work.
set -euo pipefail
exec bash "$(dirname "$0")/setup_peers.sh"
