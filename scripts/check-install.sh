#!/usr/bin/env bash
# Installs the built library into a temporary prefix, builds the host in
# examples/installedHost against it twice (CMake package, then pkg-config),
# and runs both against the simulated chassis set (build/sim/tamber_sim).
#   scripts/check-install.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

prefix="$work/prefix"
cmake --install "$BUILD" --prefix "$prefix" >/dev/null
pcdir=$(dirname "$(find "$prefix" -name tamber.pc | head -n 1)")

# Every installed header stands on its own with only the installed ones.
for h in $(cd "$prefix/include/tamber" && find . -name '*.h' | sort); do
  echo "#include \"${h#./}\"" | c++ -std=c++17 -fsyntax-only -x c++ -I"$prefix/include/tamber" - \
    || { echo "check-install: $h does not compile on its own"; exit 1; }
done

cmake -S examples/installedHost -B "$work/host-cmake" -DTAMBER_LOOKUP=cmake \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/host-cmake" >/dev/null
PKG_CONFIG_PATH="$pcdir" cmake -S examples/installedHost -B "$work/host-pkgconfig" \
  -DTAMBER_LOOKUP=pkgconfig >/dev/null
cmake --build "$work/host-pkgconfig" >/dev/null

"$BUILD/sim/tamber_sim" >"$work/sim.out" &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^resource ' "$work/sim.out" && break
  sleep 0.1
done
resource=$(sed -n 's/^resource //p' "$work/sim.out")
[ -n "$resource" ] || { echo "check-install: the simulator printed no resource"; exit 1; }

for mode in cmake pkgconfig; do
  echo "-- host built with $mode"
  "$work/host-$mode/tamber_host" "$resource"
done

# ---- chassis data over DDS ----------------------------------------------------
# The DDS controller publishes chassis data for 127.0.0.61 on a DDS domain of
# this run's own (leased through the lock files the tests use), 50 samples a
# second once the host's reader has met it; each host build reads them
# through the installed library.
dds_pid=""
dds_cleanup() {
  if [ -n "$dds_pid" ]; then kill "$dds_pid" 2>/dev/null || true; wait "$dds_pid" 2>/dev/null || true; fi
  exec 4>&- 5>&- 2>/dev/null || true
}
trap 'dds_cleanup; cleanup' EXIT
lease_dir=${TMPDIR:-/tmp}
dds_domain=""
for i in $(seq 0 199); do
  d=$(( 1 + ($$ + i) % 200 ))
  exec 5>"$lease_dir/tamber-dds-domain-$d.lock"
  if flock -n 5; then dds_domain=$d; break; fi
  exec 5>&-
done
[ -n "$dds_domain" ] || { echo "check-install: no free DDS domain"; exit 1; }
echo "data 50 100000 1 127.0.0.61" >"$work/dds.conf"
mkfifo "$work/dds.in"
"$BUILD/sim/tamber_dds_controller" "$dds_domain" 127.0.0.1 "$work/dds.conf" \
  <"$work/dds.in" >"$work/dds.out" &
dds_pid=$!
exec 4>"$work/dds.in"  # its standard input stays open while it serves
for _ in $(seq 100); do
  grep -q '^ready' "$work/dds.out" && break
  sleep 0.1
done
grep -q '^ready' "$work/dds.out" || { echo "check-install: the DDS controller did not start"; exit 1; }
for mode in cmake pkgconfig; do
  echo "-- host built with $mode: chassis data over DDS"
  "$work/host-$mode/tamber_host" --dds "$dds_domain" 127.0.0.61
done
# ---- end of chassis data over DDS ---------------------------------------------
