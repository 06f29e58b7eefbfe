#!/usr/bin/env bash
# Runs the benchmark programs of a build and ends with one table: every
# figure they print, its goal (bench/goals.txt) and whether it is met.
#
#   BUILD         the build folder (default build)
#   BENCH_FILTER  extended regular expression: only the programs whose
#                 names (bench_...) match run (default: all)
#   BENCH_ARGS    extra arguments for every program, for example
#                 --benchmark_repetitions=3 (the programs then take medians)
#
# Each program's own output is shown as it runs and kept in
# $BUILD/bench-logs/<program>.txt. The exit status is not 0 when a program
# failed or none matched; goals that are not met only show in the table.
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build}
filter=${BENCH_FILTER:-.}
goals="$here/bench/goals.txt"
logs="$build/bench-logs"
mkdir -p "$logs"

figures="$logs/figures.txt"
: >"$figures"
failed=0
ran=0

# Prints "program<TAB>figure<TAB>value" for every figure of one program's
# output (colour codes removed first).
extract() {
  local program=$1 log=$2
  sed 's/\x1b\[[0-9;]*m//g' "$log" | awk -v program="$program" '
    function num(s,   m) {
      m = 1
      sub(/\/s$/, "", s)
      if (s ~ /k$/) { m = 1e3 } else if (s ~ /M$/) { m = 1e6 } else if (s ~ /G$/) { m = 1e9 }
      sub(/[kMG]$/, "", s)
      return s * m
    }
    function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); gsub(/ +/, " ", s); return s }
    # "ratio NAME project/baseline = x ...", "ratio NAME / bare = x ...",
    # "ratio NAME client/baseline = x", "throughput NAME project/baseline = x"
    /^(ratio|throughput) / && / = [0-9.]+/ {
      line = $0
      sub(/^(ratio|throughput) +/, "", line)
      name = line
      sub(/ +(project\/baseline|client\/baseline|\/ bare) = .*$/, "", name)
      value = line
      sub(/^.* = /, "", value)
      sub(/[^0-9.].*$/, "", value)
      if (name != line && value != "") print program "\t" trim(name) "\t" value
      next
    }
    # The codec table: "<encode|decode> <case> <p> us <m> us <r>x"
    /^(encode|decode) / && /x$/ {
      value = $NF; sub(/x$/, "", value)
      name = $0; sub(/ +[0-9.]+ us .*$/, "", name)
      print program "\t" trim(name) "\t" value
      next
    }
    # The ZKP round trip: "median ZKP round trip ..., ratio x (goal ...)"
    /^median ZKP round trip .*, ratio [0-9.]+/ {
      value = $0; sub(/^.*, ratio /, "", value); sub(/[^0-9.].*$/, "", value)
      print program "\troundtrip\t" value
      next
    }
    # Counter columns of the project lines, by the header above them; the
    # median of repetitions stands for the case.
    /^Benchmark / { ncol = split($0, header, / +/); next }
    /_project(_median)?[ \/]/ && ncol > 4 {
      name = $1
      if (name ~ /_(mean|stddev|cv)$/) next
      median = name ~ /_median$/
      sub(/_median$/, "", name); sub(/\/real_time$/, "", name); sub(/_project$/, "", name)
      if (!median && (name in seen)) next
      seen[name] = 1
      for (k = 5; k <= ncol; ++k) {
        f = 6 + (k - 4)
        if (f <= NF) counter[name " " header[k]] = num($f)
      }
    }
    END { for (c in counter) print program "\t" c "\t" counter[c] "\tcounter" }
  ' | sed 's/\troundtrip\t/\tround trip\t/'
}

for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  echo "$name" | grep -Eq -- "$filter" || continue
  ran=$((ran + 1))
  echo "== $name"
  # shellcheck disable=SC2086
  "$b" ${BENCH_ARGS:-} 2>&1 | tee "$logs/$name.txt"
  status=${PIPESTATUS[0]}
  if [ "$status" -ne 0 ]; then
    echo "!! $name exited with $status"
    failed=$((failed + 1))
    printf '%s\t(exited with %s)\t-\n' "$name" "$status" >>"$figures"
  fi
  extract "$name" "$logs/$name.txt" >>"$figures"
done

if [ "$ran" -eq 0 ]; then
  echo "no benchmark program in $build/bench matches '$filter'"
  exit 1
fi

# The table: each figure with the first goal line that matches it.
echo
echo "Figures: time ratios (project / baseline time: goal <=), throughput ratios"
echo "(project / baseline throughput, the codec's msgpack time / pilk time: goal >=),"
echo "counters as measured. Goals: bench/goals.txt."
awk -F'\t' -v goalsFile="$goals" '
  function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
  BEGIN {
    while ((getline line < goalsFile) > 0) {
      if (line ~ /^[ \t]*(#|$)/) continue
      # program | figure | goal; the figure may hold "|" itself
      first = index(line, "|")
      last = first
      while ((i = index(substr(line, last + 1), "|")) > 0) last += i
      n = ++goals
      gProgram[n] = trim(substr(line, 1, first - 1))
      gFigure[n] = trim(substr(line, first + 1, last - first - 1))
      gGoal[n] = trim(substr(line, last + 1))
    }
    printf "%-28s %-34s %12s  %-9s %s\n", "program", "figure", "value", "goal", "met"
    met = 0; missed = 0; none = 0
  }
  {
    program = $1; figure = $2; value = $3; isCounter = $4 == "counter"
    goal = ""
    # A counter only takes a goal that names a counter (a figure with a blank).
    for (n = 1; n <= goals; ++n)
      if (gProgram[n] == program && (!isCounter || gFigure[n] ~ / /) && figure ~ ("^(" gFigure[n] ")$")) {
        goal = gGoal[n]
        break
      }
    if (isCounter && goal == "") next
    if (value == "-") { printf "%-28s %-34s %12s  %-9s %s\n", program, figure, "-", goal, "no"; ++missed; next }
    verdict = "no goal"
    if (goal != "") {
      split(goal, g, / +/)
      ok = (g[1] == ">=") ? (value + 0 >= g[2] + 0) : (value + 0 <= g[2] + 0)
      verdict = ok ? "yes" : "no"
      if (ok) ++met; else ++missed
    } else {
      ++none
    }
    shown = (value + 0 >= 1e4) ? sprintf("%.3g", value) : sprintf("%.3f", value)
    printf "%-28s %-34s %12s  %-9s %s\n", program, figure, shown, goal, verdict
  }
  END { printf "goals met: %d, not met: %d; figures without a goal: %d\n", met, missed, none }
' "$figures"

[ "$failed" -eq 0 ]
