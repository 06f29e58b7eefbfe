#!/usr/bin/env bash
# Installs the Debian packages that one or more groups of work need:
#
#   scripts/setup.sh [group...]        (no group: build)
#
#   build  the library, the simulator and the demo (what `make demo` needs)
#   test   the test suite: GoogleTest and GoogleMock, cpp-httplib (the IPv6
#          discovery test's controller), the HDF5 tools (h5dump), the C
#          library's locale sources (a host's decimal-comma locale)
#   bench  the benchmarks: Google Benchmark, msgpack-c (a baseline)
#   fuzz   the fuzz targets: clang with its sanitizer and libFuzzer runtime
#   ci     everything CI runs: all of the above, valgrind and jq
#
# Every group includes build. Idempotent: when everything is present it
# prints nothing and changes nothing.
set -euo pipefail

build=(
  build-essential cmake pkg-config make
  libcurl4-openssl-dev libjansson-dev libtbb-dev libhdf5-dev
  libboost-dev libboost-thread-dev libboost-chrono-dev libboost-system-dev
  libzstd-dev
  cyclonedds-dev cyclonedds-tools
)
test=(googletest libgtest-dev libgmock-dev libcpp-httplib-dev hdf5-tools locales)
bench=(libbenchmark-dev libmsgpack-dev)
fuzz=(clang libclang-rt-14-dev)
# CI alone: valgrind, and jq for the installed-surface check
ciOnly=(valgrind jq)

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build)
packages=("${build[@]}")
for g in "${groups[@]}"; do
  case "$g" in
    build) ;;
    test) packages+=("${test[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    fuzz) packages+=("${fuzz[@]}") ;;
    ci) packages+=("${test[@]}" "${bench[@]}" "${fuzz[@]}" "${ciOnly[@]}") ;;
    *) echo "setup: unknown group \"$g\" (build, test, bench, fuzz, ci)" >&2; exit 2 ;;
  esac
done

missing=()
declare -A seen=()
for p in "${packages[@]}"; do
  [ -z "${seen[$p]:-}" ] || continue
  seen[$p]=1
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
