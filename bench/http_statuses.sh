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
# per second of each round and one line
#   ratio statuses_vs_bare_httplib: X      (ours / bare, sums of the rounds; target >= 0.80)
# Run from the source root on a Release build:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   bench/http_statuses.sh build-rel
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common/servers.sh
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

rps() { # rps PORT -> requests per second
  wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" "http://127.0.0.1:$1/api/v2/statuses" |
    awk '/^Requests\/sec:/ { print $2 }'
}

sum_bare=0 sum_ours=0
for r in $(seq "$ROUNDS"); do
  if ((r % 2)); then
    o=$(rps "$ours_port"); b=$(rps "$bare_port")
  else
    b=$(rps "$bare_port"); o=$(rps "$ours_port")
  fi
  echo "round $r: bare $b req/s, ours $o req/s"
  sum_bare=$(awk -v a="$sum_bare" -v b="$b" 'BEGIN { print a + b }')
  sum_ours=$(awk -v a="$sum_ours" -v b="$o" 'BEGIN { print a + b }')
done
sleep 0.5  # the buffered logs reach their files within 200 ms
echo "access log lines: $(wc -l <"$work/access.log"), trace lines: $(wc -l <"$work/trace.log")"
awk -v o="$sum_ours" -v b="$sum_bare" \
  'BEGIN { printf "ratio statuses_vs_bare_httplib: %.2f\n", o / b }'
