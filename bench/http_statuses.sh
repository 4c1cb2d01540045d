#!/usr/bin/env bash
# Benchmark (not a test): GET /api/v2/statuses through merixd's engine with the
# whole middleware chain (access log, recovery, request ID, ORG/USER, tracing
# with the trace file on), beside a bare cpp-httplib server answering the same
# bytes from memory, tuned as a user would for this load: a thread for every
# connection (a pool of 2 x CONNS threads; our engine keeps threads for the
# requests in progress only), up to 1,000 requests per connection,
# TCP_NODELAY. Both
# run on loopback in the same run and are timed the same way: wrk with THREADS
# threads and CONNS connections (default 64) for DURATION seconds (default 10),
# ROUNDS times (default 3), alternating which goes first. Prints the requests
# per second of each round with its ratio and one line
#   ratio statuses_vs_bare_httplib: X      (ours / bare, the median of the rounds' ratios; target >= 0.80)
# A figure of a round with errors means nothing: a socket error (connect, read,
# write or timeout) or a reply other than 2xx/3xx that wrk reports ends the
# script with wrk's line, whichever side it came from.
# Run from the source root on a Release build:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   bench/http_statuses.sh build-rel
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common/servers.sh
. bench/common/timing.sh
BUILD=${1:-build}
CONNS=${CONNS:-64}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
THREADS=${THREADS:-4}
command -v wrk >/dev/null || { echo "wrk is not installed (Debian package wrk; ./dev.sh installs it)" >&2; exit 1; }
cmake --build "$BUILD" --target http_statuses_server >/dev/null
server=$BUILD/bench/http_statuses/http_statuses_server

server_work http

bare_port=$(free_port)
"$server" bare "$bare_port" "$work" "$((2 * CONNS))" & pids+=($!)
ours_port=$(free_port)
"$server" ours "$ours_port" "$work" & pids+=($!)
wait_ready "$bare_port"
wait_ready "$ours_port"
if [ "$(curl -fsS "http://127.0.0.1:$bare_port/api/v2/statuses")" != "$(curl -fsS "http://127.0.0.1:$ours_port/api/v2/statuses")" ]; then
  echo "the two servers answer different bodies" >&2
  exit 1
fi

rps() { # rps SIDE PORT -> requests per second; fails on any error wrk reports
  local out errors
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" "http://127.0.0.1:$2/api/v2/statuses") ||
    { echo "wrk against $1 failed" >&2; return 1; }
  errors=$(grep -E '^[[:space:]]*(Socket errors|Non-2xx or 3xx responses):' <<<"$out" || true)
  if [ -n "$errors" ]; then
    echo "wrk against $1 reports errors:" >&2
    echo "$errors" >&2
    return 1
  fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

ratios=()
for r in $(seq "$ROUNDS"); do
  if ((r % 2)); then
    o=$(rps ours "$ours_port"); b=$(rps bare "$bare_port")
  else
    b=$(rps bare "$bare_port"); o=$(rps ours "$ours_port")
  fi
  ratio=$(awk -v o="$o" -v b="$b" 'BEGIN { printf "%.4f", o / b }')
  ratios+=("$ratio")
  echo "round $r: bare $b req/s, ours $o req/s, ratio $(printf '%.2f' "$ratio")"
done
sleep 0.5  # the buffered logs reach their files within 200 ms
echo "access log lines: $(wc -l <"$work/access.log"), trace lines: $(wc -l <"$work/trace.log")"
printf '%s\n' "${ratios[@]}" | sort -g |
  awk '{ v[NR] = $1 } END { printf "  ours/bare round by round: min %.2f, max %.2f\n", v[1], v[NR] }'
printf 'ratio statuses_vs_bare_httplib: %.2f\n' "$(printf '%s\n' "${ratios[@]}" | bench_median)"
