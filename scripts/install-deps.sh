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
  poppler-utils python3-fonttools python3-pil python3-markdown
  # Independent implementations the tests compare with: a browser for our SVG, statsmodels for
  # the Kalman smoother, pandas for the transport files.
  chromium python3-statsmodels python3-pandas
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm fetches the embedded fonts below; any installed npm will do.
if ! command -v npm >/dev/null; then missing+=(npm); fi

if [ ${#missing[@]} -ne 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The plot renderer embeds three Inter faces (SIL Open Font License 1.1). They are not in
# Debian, so they come from the npm package into a git-ignored cache that CMake reads; each
# file is checked against its pinned SHA-256.
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
FONT_DIR="$REPO/.deps/inter"
FONT_PKG="@expo-google-fonts/inter@0.4.2"
FONTS=(
  "400Regular/Inter_400Regular.ttf a414b48aa577ef2c62ebb135341ddeef33ee26a4f5dc9f787f93c1aab08ebb50"
  "700Bold/Inter_700Bold.ttf fbe825cbfc749317f57a1433d3905aa9d3f388732fd29b8e8a36f34845e3bc3e"
  "400Regular_Italic/Inter_400Regular_Italic.ttf c8c09e4bd08de7b901b4561f16ce9bb1ab3ffa420cfaef9f2a40286e14300e75"
)
fonts_ok() {
  for entry in "${FONTS[@]}"; do
    set -- $entry
    local f="$FONT_DIR/$(basename "$1")"
    [ -f "$f" ] && [ "$(sha256sum "$f" | cut -d' ' -f1)" = "$2" ] || return 1
  done
}
if ! fonts_ok; then
  echo "install-deps: fetching $FONT_PKG into $FONT_DIR"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent "$FONT_PKG" >/dev/null && tar xzf ./*.tgz)
  mkdir -p "$FONT_DIR"
  for entry in "${FONTS[@]}"; do
    set -- $entry
    got="$(sha256sum "$tmp/package/$1" | cut -d' ' -f1)"
    if [ "$got" != "$2" ]; then
      echo "install-deps: $1 of $FONT_PKG has SHA-256 $got, expected $2" >&2
      exit 1
    fi
    cp "$tmp/package/$1" "$FONT_DIR/"
  done
fi

# The independent Arrow IPC and Parquet writers and readers of tests/fixtures/arrow, pinned by
# its lock file; installed again only when the lock file changed.
ARROW_DIR="$REPO/tests/fixtures/arrow"
if ! cmp -s "$ARROW_DIR/package-lock.json" "$ARROW_DIR/node_modules/.installed-lock.json" 2>/dev/null; then
  echo "install-deps: npm ci in $ARROW_DIR"
  (cd "$ARROW_DIR" && npm ci --silent --no-audit --no-fund >/dev/null &&
    cp package-lock.json node_modules/.installed-lock.json)
fi
