#!/usr/bin/env bash
# Installs the built library into a temporary prefix and checks what a host
# gets from it:
#   - every installed header compiles on its own, at the C++ standard the
#     package asks for (C++14) and at C++17;
#   - the exported surface: every function an installed header declares is
#     exported, and the library exports no data of its own (a host's global
#     of the same name must not change what the library reads);
#   - the host in examples/installedHost, built through the CMake package as
#     a C++11 project and through pkg-config, run against the simulated
#     chassis set (build/sim/tamber_sim) and the simulated DDS chassis
#     controller (build/sim/tamber_dds_controller);
#   - every C++ example of README.md, wrapped in a main(), built the way the
#     README tells a pkg-config host to, and run against the same.
#   scripts/check-install.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ddsLease.sh
BUILD=${1:-build}
work=$(mktemp -d)
sim_pid=""
dds_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  if [ -n "$dds_pid" ]; then kill "$dds_pid" 2>/dev/null || true; wait "$dds_pid" 2>/dev/null || true; fi
  exec 4>&- 2>/dev/null || true
  if [ -n "${lease_fd:-}" ]; then exec {lease_fd}<&- 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check-install: $*" >&2; exit 1; }

prefix="$work/prefix"
cmake --install "$BUILD" --prefix "$prefix" >/dev/null
pcdir=$(dirname "$(find "$prefix" -name tamber.pc | head -n 1)")
export PKG_CONFIG_PATH="$pcdir"
library=$(find "$prefix" -name 'libTamber.so.*' -type f | head -n 1)
include="$prefix/include/tamber"
headers=$(cd "$include" && find . -name '*.h' | sed 's|^\./||' | sort)

# ---- the installed headers --------------------------------------------------------
# Each stands on its own with only the installed ones, at the standard the
# CMake package asks for and at a newer one.
echo "-- the installed headers on their own, as C++14 and as C++17"
for std in c++14 c++17; do
  for h in $headers; do
    echo "#include \"$h\"" | c++ -std=$std -fsyntax-only -x c++ $(pkg-config --cflags tamber) - \
      || fail "$h does not compile on its own as $std"
  done
done

# ---- the exported surface ---------------------------------------------------------
# clang dumps what the installed headers declare: the standard and Boost
# headers they include come from a precompiled header, so the dump holds
# the library's own declarations only.
echo "-- the exported surface"
nm -D --defined-only "$library" | awk '{print $3}' | sort -u >"$work/exported"
(cd "$include" && grep -h '^#include <' $headers | sort -u) >"$work/system.h"
for h in $headers; do echo "#include \"$h\""; done >"$work/headers.cpp"
clang++ -std=c++17 $(pkg-config --cflags tamber) -x c++-header "$work/system.h" -o "$work/system.pch"
clang++ -std=c++17 $(pkg-config --cflags tamber) -fsyntax-only -include-pch "$work/system.pch" \
  -Xclang -ast-dump=json "$work/headers.cpp" >"$work/headers.json"
jq -r -f scripts/installedDeclarations.jq "$work/headers.json" | sort -u >"$work/declared"
grep -qx '_ZN9LibTamber6CreateEv' "$work/declared" \
  || fail "the declarations of the installed headers were not read (LibTamber::Create is missing)"
missing=$(comm -23 "$work/declared" "$work/exported")
if [ -n "$missing" ]; then
  echo "check-install: the installed headers declare functions the library does not export:"
  echo "$missing" | c++filt | sed 's/^/  /'
  exit 1
fi
# Data the library exports binds to a host's global of the same name: only
# type information, vtables and what Boost's headers make unique may be.
data=$(nm -D --defined-only "$library" | awk '$2 ~ /^[BDGRSVu]$/ {print $3}' \
  | grep -Ev '^_ZT[ISVT]|^_ZN5boost|^_ZGVZN5boost|^_ZZN5boost' || true)
[ -z "$data" ] || fail "the library exports data of its own: $(echo "$data" | c++filt | tr '\n' ' ')"

# ---- the installed host -----------------------------------------------------------
# A C++11 project through the CMake package (the package raises its
# standard), a C++17 one through pkg-config.
cmake -S examples/installedHost -B "$work/host-cmake" -DTAMBER_LOOKUP=cmake \
  -DCMAKE_CXX_STANDARD=11 -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/host-cmake" >/dev/null
cmake -S examples/installedHost -B "$work/host-pkgconfig" -DTAMBER_LOOKUP=pkgconfig >/dev/null
cmake --build "$work/host-pkgconfig" >/dev/null

# ---- the README's examples --------------------------------------------------------
# Every ```cpp block of the README becomes readmeExample(given)
# (scripts/readmeExample.h): its #include lines go to the top of its file,
# the rest into the function, whose first lines bind the names its
# "// given:" line lists -- driver, streams, domain -- to what
# scripts/readmeExampleMain.cpp makes. A block that prints
# "<n> records of <names>" must have read at least one record.
mkdir -p "$work/readme" "$work/tmp" "$work/data"
awk -v out="$work/readme/example" '
  /^```cpp[[:space:]]*$/ { n++; inside = 1; file = out n ".txt"; printf "" > file; next }
  /^```/ && inside { inside = 0; close(file); next }
  inside { print > file }
' README.md
examples=$(find "$work/readme" -name 'example*.txt' | sort -V)
[ -n "$examples" ] || fail "README.md has no C++ example"
for txt in $examples; do
  b=${txt%.txt}
  given=$(sed -n 's|^[[:space:]]*//[[:space:]]*given:||p' "$txt" | tr ',' '\n' | sed 's/(.*//; s/[[:space:]]//g')
  echo "$given" >"$b.given"
  {
    for name in $given; do
      case $name in
        driver) echo "#include <driver/libTamber.h>";;
        streams) echo "#include <streaming/streamManager.h>";;
        domain) ;;
        *) fail "$(basename "$txt"): unknown given '$name'";;
      esac
    done
    echo "#include \"readmeExample.h\""
    grep '^#include' "$txt" || true
    echo "void readmeExample(ReadmeGiven& given)"
    echo "{"
    for name in $given; do
      case $name in
        driver) echo "    std::unique_ptr<LibTamber>& driver = given.driver;";;
        streams) echo "    StreamManager& streams = *given.streams;";;
        domain) echo "    const int domain = given.domain;";;
      esac
    done
    echo "    (void)given;"
    grep -v '^#include' "$txt"
    echo "}"
  } >"$b.cpp"
  # As written, at the standard the README names, without a warning.
  c++ -std=c++14 -Wall -Wextra -Werror -fsyntax-only -Iscripts "$b.cpp" $(pkg-config --cflags tamber) \
    || fail "the README example $(basename "$b") does not compile as written"
done
c++ -std=c++14 -c scripts/readmeExampleMain.cpp -Iscripts $(pkg-config --cflags tamber) \
  -o "$work/readme/main.o"

# Runs README example $1 with the placeholders replaced: 192.168.1.20 and
# 192.168.1.30 (with their slot parts) are the HTTP and ZKP chassis of the
# simulator, or in a DDS example the DDS chassis; 192.168.1.5 is loopback;
# /tmp/ and /data/ are folders of this run. It is built as the README
# tells a pkg-config host to: C++14 or later, and the run-time path of the
# prefix's library folder.
run_readme() {
  local b=$1 http=$2 zkp=$3 dds_chassis=$4 domain=$5
  local txt="$b.txt" src="$b.cpp"
  if grep -q DDSClient "$txt"; then
    sed -i "s/192\.168\.1\.20/$dds_chassis/g" "$src"
  else
    sed -i -E "s/192\.168\.1\.20(::slot[0-9_]+)?/$http/g; s/192\.168\.1\.30(::inst[0-9]+)?/$zkp/g" "$src"
  fi
  sed -i -E "s/192\.168\.1\.5\b/127.0.0.1/g; s#([\"=])/(tmp|data)/#\1$work/\2/#g" "$src"
  if grep -q '192\.168\.' "$src"; then fail "$(basename "$b") names an address this check does not replace"; fi
  c++ -std=c++14 -Iscripts "$src" "$work/readme/main.o" $(pkg-config --cflags --libs tamber) \
    -Wl,-rpath,"$(pkg-config --variable=libdir tamber)" -o "$b" \
    || fail "the README example $(basename "$b") does not build"
  echo "-- README example $(basename "$b")"
  "$b" "$http" "$domain" $(cat "$b.given") | tee "$b.out" || fail "the README example $(basename "$b") failed"
  if grep -q 'records of' "$txt"; then
    grep -Eq '^[1-9][0-9]* records of ' "$b.out" || fail "the README example $(basename "$b") read no record"
  fi
}

# ---- against the simulated chassis set --------------------------------------------
"$BUILD/sim/tamber_sim" >"$work/sim.out" &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^zkp ' "$work/sim.out" && break
  sleep 0.1
done
resource=$(sed -n 's/^resource //p' "$work/sim.out")
http=$(sed -n 's/^http //p' "$work/sim.out")
zkp=$(sed -n 's/^zkp //p' "$work/sim.out")
[ -n "$resource" ] && [ -n "$http" ] && [ -n "$zkp" ] || fail "the simulator printed no resource"

for mode in cmake pkgconfig; do
  echo "-- host built with $mode"
  "$work/host-$mode/tamber_host" "$resource"
done

for txt in $examples; do
  grep -q DDSClient "$txt" || run_readme "${txt%.txt}" "$http" "$zkp" "" 0
done
if grep -q '"/data/' README.md; then
  stream_file=$(find "$work/data" -name '*.h5' | head -n 1)
  [ -n "$stream_file" ] && [ "$(head -c 4 "$stream_file" | tail -c 3)" = "HDF" ] \
    || fail "the README's disk streaming example wrote no HDF5 file"
fi

# ---- chassis data over DDS --------------------------------------------------------
# The DDS controller publishes chassis data for 127.0.0.61 on a DDS domain of
# this run's own (leased through the lock files the tests use), 50 samples a
# second once a reader has met it; each host build and the README's example
# read them through the installed library. Its standard input stays open
# while it serves.
dds_domain=""
lease_fd=""
for i in $(seq 0 199); do
  d=$(( 1 + ($$ + i) % 200 ))
  dds_lease_open "$d" lease_fd || continue
  if flock -n "$lease_fd"; then dds_domain=$d; break; fi
  exec {lease_fd}<&-
done
[ -n "$dds_domain" ] || fail "no free DDS domain"
echo "data 50 100000 1 127.0.0.61" >"$work/dds.conf"
mkfifo "$work/dds.in"
"$BUILD/sim/tamber_dds_controller" "$dds_domain" 127.0.0.1 "$work/dds.conf" \
  <"$work/dds.in" >"$work/dds.out" &
dds_pid=$!
exec 4>"$work/dds.in"
for _ in $(seq 100); do
  grep -q '^ready' "$work/dds.out" && break
  sleep 0.1
done
grep -q '^ready' "$work/dds.out" || fail "the DDS controller did not start"
for mode in cmake pkgconfig; do
  echo "-- host built with $mode: chassis data over DDS"
  "$work/host-$mode/tamber_host" --dds "$dds_domain" 127.0.0.61
done
for txt in $examples; do
  if grep -q DDSClient "$txt"; then run_readme "${txt%.txt}" "$http" "$zkp" 127.0.0.61 "$dds_domain"; fi
done
echo "-- check-install passed"
