#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (build-fuzz/) and runs each for N seconds on its
# seed corpus in fuzz/corpus/<harness>/. Fails on the first crash, leak, sanitizer report or
# failed check; the failing input is left in build-fuzz/artifacts/.
#   fuzz/run.sh [SECONDS] [HARNESS...]    (default: 30 seconds, every harness)
# Environment: CXX (default clang++-19, installed from Debian's packages when missing),
# BUILD_DIR (default build-fuzz), JOBS (default 4).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-30}"
shift || true
build="${BUILD_DIR:-$root/build-fuzz}"
cxx="${CXX:-clang++-19}"
all=(json_roundtrip patchset workspace_edit xml_export workspace_model root_file root_expr arrow_ipc parquet hs3 simplified
  histfactory_xml measurement_combine_spec measurement_combine_tables measurement_combine_manifest)
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=("${all[@]}")

# clang and its fuzzer and sanitizer runtimes (Debian packages), installed when missing.
if [ "$cxx" = clang++-19 ] && ! dpkg-query -W -f='${Status}\n' clang-19 libclang-rt-19-dev 2>/dev/null |
    grep -c "install ok installed" | grep -qx 2; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "fuzz: installing clang-19 libclang-rt-19-dev"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq clang-19 libclang-rt-19-dev >/dev/null
fi
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx not found" >&2
  exit 1
fi

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target "${harnesses[@]/#/fuzz_}"

mkdir -p "$build/artifacts"
for h in "${harnesses[@]}"; do
  # New inputs go to a scratch corpus in the build dir; the committed seeds stay as they are.
  mkdir -p "$build/corpus/$h"
  echo "fuzz: $h for ${seconds}s"
  set +e
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
    "$build/fuzz_$h" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=8192 \
    -dict="$root/fuzz/json.dict" -artifact_prefix="$build/artifacts/$h-" -print_final_stats=1 \
    "$build/corpus/$h" "$root/fuzz/corpus/$h" 2>&1 | grep -a -E --line-buffered -v '^#[0-9]+\s+(NEW|REDUCE|pulse)|# Uses: [0-9]+$'
  status=${PIPESTATUS[0]}
  set -e
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $h FAILED (inputs in $build/artifacts/)" >&2
    exit 1
  fi
done
echo "fuzz: ${#harnesses[@]} harnesses ran ${seconds}s each without a finding"
