# Sourced by the benchmark scripts: every side timed the same way, in paired
# rounds, so that a change in the machine's load hits all sides alike.
#
# A side NAME is a shell function `side_NAME` (the timed work: whole processes,
# started and waited for by the function; it runs in a subshell, so it sets no
# variables) and, optionally, `before_NAME` and `after_NAME` (untimed, run in
# the script's shell just before and just after it: removing the outputs of the
# last round, sampling a server's CPU time). Both start and stop points are the
# same for every side: the clock is read just before `side_NAME` is called and
# just after it returns.
#
#   bench_rounds ROUNDS NAME...   runs every side once per round, the order
#                                 rotated from round to round; a failing side
#                                 ends the script
#   bench_report OURS PEER...     per side the median and spread of its times,
#                                 then one line "ratio OURS/PEER: X" per peer,
#                                 X the median of the round-by-round ratios
#
# Needs `BENCH_TIMES`, a directory for the times (one file per side).

bench_seconds() { # bench_seconds CMD...: wall seconds of CMD
  local start end
  start=$(date +%s.%N)
  "$@" || return
  end=$(date +%s.%N)
  awk -v a="$end" -v b="$start" 'BEGIN { printf "%.3f\n", a - b }'
}

bench_rounds() {
  local rounds=$1 r i n t
  shift
  local sides=("$@")
  n=${#sides[@]}
  for r in $(seq 0 $((rounds - 1))); do
    for i in $(seq 0 $((n - 1))); do
      local side=${sides[$(((i + r) % n))]}
      if declare -F "before_$side" >/dev/null; then "before_$side"; fi
      t=$(bench_seconds "side_$side") || { echo "$side failed in round $((r + 1))" >&2; exit 1; }
      echo "$t" >>"$BENCH_TIMES/$side"
      if declare -F "after_$side" >/dev/null; then "after_$side"; fi
    done
  done
}

# The median of the numbers on standard input (the mean of the middle two for
# an even count).
bench_median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

bench_report() {
  local ours=$1 side peer
  shift
  for side in "$ours" "$@"; do
    sort -g "$BENCH_TIMES/$side" | awk -v s="$side" -v m="$(bench_median <"$BENCH_TIMES/$side")" \
      '{ v[NR] = $1 } END { printf "%-12s median %.3f s (min %.3f, max %.3f, %d rounds)\n", s, m, v[1], v[NR], NR }'
  done
  for peer in "$@"; do
    local r
    r=$(paste "$BENCH_TIMES/$ours" "$BENCH_TIMES/$peer" | awk '{ printf "%.4f\n", $1 / $2 }' | bench_median)
    paste "$BENCH_TIMES/$ours" "$BENCH_TIMES/$peer" | awk '{ print $1 / $2 }' | sort -g |
      awk -v n="$ours/$peer" '{ v[NR] = $1 } END { printf "  %s round by round: min %.2f, max %.2f\n", n, v[1], v[NR] }'
    printf 'ratio %s/%s: %.2f\n' "$ours" "$peer" "$r"
  done
}
