#!/usr/bin/env bash
# `make demo`: installs what building and running the demo needs, configures,
# builds the demo and runs it, one line per stage. The output of configuring
# and building goes to <build folder>/demo-build.log, whose error lines are
# shown when a stage fails.
#   BUILD=build JOBS=8 CMAKE_FLAGS="..." scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
JOBS=${JOBS:-$(nproc)}
read -r -a flags <<<"${CMAKE_FLAGS:-}"

# On a terminal the building line counts up in place; elsewhere (a log) it
# grows by a figure at every tenth.
tty=false
[ -t 1 ] && tty=true

failed() {
  echo
  echo "demo: $1 failed; the lines around its errors ($log):"
  grep -E -A4 'error|Error' "$log" | head -n 60 || tail -n 30 "$log"
  exit 1
}

echo "demo 1/4: installing what is missing (scripts/setup.sh build)"
bash scripts/setup.sh build

echo "demo 2/4: configuring $BUILD"
mkdir -p "$BUILD"
log="$BUILD/demo-build.log"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >"$log" 2>&1 \
  || failed "configuring"

# Make prints "[ 37%]" before each step, Ninja "[37/120]"; the count shown
# is the highest seen (parallel jobs finish out of order).
printf 'demo 3/4: building the demo:'
shown=-1
progress() {
  local line percent
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    if [[ $line =~ ^\[\ *([0-9]+)%\] ]]; then
      percent=${BASH_REMATCH[1]}
    elif [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
      percent=$(( 100 * BASH_REMATCH[1] / BASH_REMATCH[2] ))
    else
      continue
    fi
    if $tty; then
      (( percent > shown )) && printf '\rdemo 3/4: building the demo: %3d%%' "$percent"
    elif (( percent / 10 > shown / 10 )); then
      printf ' %d%%' "$percent"
    fi
    (( percent > shown )) && shown=$percent
  done
  return 0
}
set +e
MAKEFLAGS= cmake --build "$BUILD" -j "$JOBS" --target tamber_demo 2>&1 | progress
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 0 ] || failed "building"
if $tty; then
  printf '\rdemo 3/4: building the demo: done\n'
else
  printf ' done\n'
fi

echo "demo 4/4: running $BUILD/examples/tamber_demo"
echo
exec "$BUILD/examples/tamber_demo"
