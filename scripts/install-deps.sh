#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need.
# Idempotent: does nothing when all packages are already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  python3 python3-dev python3-numpy python3-pytest python3-scipy
  pybind11-dev
  libeigen3-dev libboost-dev libtbb-dev
  nlohmann-json3-dev libyaml-cpp-dev libpugixml-dev
  libssl-dev zlib1g-dev liblzma-dev liblz4-dev libzstd-dev libsnappy-dev
  libcairo2-dev libfreetype-dev libharfbuzz-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format-19 python3-pyflakes
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
