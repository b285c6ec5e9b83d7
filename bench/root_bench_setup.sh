#!/usr/bin/env bash
# Installs the peers of the ROOT benchmark: jsroot 7.11 (npm, into build-bench/jsroot_peer),
# numexpr and the compressors the file generator uses (Debian). Not part of install-deps.sh.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
need=()
for p in python3-numpy python3-numexpr python3-zstandard nodejs npm; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
# nodejs packages from other origins ship npm themselves.
if command -v npm >/dev/null; then need=("${need[@]/npm/}"); fi
if command -v node >/dev/null; then need=("${need[@]/nodejs/}"); fi
need=($(printf '%s\n' "${need[@]}" | grep -v '^$' || true))
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
# Outside bench/ (whose sources make lint scans): node_modules ships C headers.
peer="$here/../build-bench/jsroot_peer"
if [ ! -f "$peer/node_modules/jsroot/package.json" ]; then
  mkdir -p "$peer"
  (cd "$peer" && { [ -f package.json ] || npm init -y >/dev/null; } &&
    npm install --no-audit --no-fund --ignore-scripts --omit=optional jsroot@7.11 >/dev/null)
fi
cp "$here/root_bench_peer.mjs" "$peer/"
node -e "console.log('jsroot', require('$peer/node_modules/jsroot/package.json').version)"
