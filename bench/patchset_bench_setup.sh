#!/usr/bin/env bash
# Installs the peer of bench/patchset_bench.py: python3-jsonpatch.
set -euo pipefail
"$(dirname "$0")/apt_peers.sh" python3-jsonpatch
