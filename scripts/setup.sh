#!/usr/bin/env bash
# Installs the Debian packages that building, testing, benchmarking and fuzzing
# need. Idempotent: when everything is present it prints nothing and changes nothing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config make
  libcurl4-openssl-dev libjansson-dev libtbb-dev
  libhdf5-dev hdf5-tools
  libboost-dev libboost-thread-dev libboost-chrono-dev libboost-system-dev
  libzstd-dev
  libcpp-httplib-dev
  cyclonedds-dev cyclonedds-tools
  googletest libgtest-dev libgmock-dev libbenchmark-dev libmsgpack-dev
  clang libclang-rt-14-dev
  valgrind
  jq
)

missing=()
for p in "${packages[@]}"; do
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
