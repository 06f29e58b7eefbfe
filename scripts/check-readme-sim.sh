#!/usr/bin/env bash
# Runs the shell blocks of the README's section "The simulator as a program"
# as written, each as a script of its own, so that the README and what CI
# runs cannot drift apart:
#   scripts/check-readme-sim.sh [build folder]
# A block runs in a scratch folder where `build` leads to the build folder,
# with its standard input at /dev/null, for at most BLOCK_SECONDS (120 by
# default); whatever it leaves running is ended after it. A block naming a
# DDS domain (ddsdomainid=N) runs while this script holds that domain's
# lock file, the lease every DDS test, demo and benchmark process of this
# machine takes, so it meets none of them (and no other run of this script:
# the blocks' files are temporary files of their own).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ddsLease.sh
BUILD=$(cd "${1:-build}" && pwd)
BLOCK_SECONDS=${BLOCK_SECONDS:-120}
section="The simulator as a program"

work=$(mktemp -d)
group=""
cleanup() {
  if [ -n "$group" ]; then kill -TERM -- "-$group" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The blocks: lines indented by four spaces in the section, a block ending
# at the next line of text.
awk -v section="## $section" -v out="$work/block" '
  $0 == section { inside = 1; next }
  inside && /^## / { inside = 0 }
  !inside { next }
  /^    / { if (!open) { n++; open = 1 } print substr($0, 5) > (out n ".sh"); next }
  /^[^ ]/ { open = 0 }
' README.md
blocks=("$work"/block*.sh)
[ -e "${blocks[0]}" ] || { echo "check-readme-sim: no shell block in the section \"$section\""; exit 1; }

ln -s "$BUILD" "$work/build"
for block in "${blocks[@]}"; do
  name=$(basename "$block" .sh)
  echo "-- README, $section, $name:"
  sed 's/^/   | /' "$block"
  # The leases of the domains the block names, held while it runs.
  leases=()
  for d in $(grep -oE 'ddsdomainid=[0-9]+' "$block" | cut -d= -f2 | sort -u); do
    dds_lease_open "$d" fd || { echo "check-readme-sim: the lock file of DDS domain $d does not open"; exit 1; }
    leases+=("$fd")
    flock -w 300 "$fd" || { echo "check-readme-sim: DDS domain $d stays taken"; exit 1; }
  done
  # A session of its own: what the block starts in the background is ended
  # with it, by process group.
  set +e
  (cd "$work" && exec timeout -k 5 "$BLOCK_SECONDS" \
    setsid -w bash -c 'echo $$ >"$0.pid"; exec bash -e "$0"' "$block") \
    </dev/null >"$work/$name.out" 2>&1
  status=$?
  set -e
  group=$(cat "$block.pid" 2>/dev/null || true)
  if [ -n "$group" ]; then
    kill -TERM -- "-$group" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 -- "-$group" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$group" 2>/dev/null || true
  fi
  group=""
  for fd in "${leases[@]}"; do exec {fd}<&-; done
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$work/$name.out"
    [ "$status" -eq 124 ] && echo "check-readme-sim: $name still ran after ${BLOCK_SECONDS}s"
    echo "check-readme-sim: $name failed (status $status)"
    exit 1
  fi
  echo "   ok ($(wc -l <"$work/$name.out") lines of output)"
done
