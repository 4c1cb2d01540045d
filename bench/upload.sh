#!/usr/bin/env bash
# A 1 GiB offline package uploaded to route 7 (multipart part "pkg", streamed
# to a temporary file by merixd's engine and controller) beside `curl -T` of
# the same file to a bare cpp-httplib receiver that writes the body to disk,
# in the same run. Targets: route 7 within 1.2x the bare receiver's time
# (median of three rounds each), and the server's peak RSS growing by less
# than 64 MiB over its idle size.
#
#   bench/upload.sh [build dir] [size in MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build}")
SIZE_MB=${2:-1024}
cmake --build "$BUILD" --target upload_server >/dev/null
SERVER="$BUILD/bench/upload/upload_server"

WORK=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/in"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$WORK/pkg.tar.gz"
export NO_PROXY=127.0.0.1 no_proxy=127.0.0.1

kib() { awk -v k="$1" '$1 == k":" { print $2 }' "/proc/$pid/status"; }
start_server() { # start_server MODE: sets pid and port
  "$SERVER" "$1" "$WORK/in" >"$WORK/port" 2>"$WORK/server.log" &
  pid=$!
  for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
  port=$(head -1 "$WORK/port")
}
stop_server() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }
median() { sort -n | sed -n 2p; }
seconds() { # seconds CMD...: wall time of the command
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$end" -v b="$start" 'BEGIN { printf "%.3f\n", a - b }'
}

run() { # run MODE: three timed rounds, then the RSS figures; prints "median idle_kib peak_kib"
  local mode=$1 times idle peak
  start_server "$mode"
  idle=$(kib VmRSS)
  times=$(for _ in 1 2 3; do
    if [ "$mode" = route7 ]; then
      seconds curl -sf -F "pkg=@$WORK/pkg.tar.gz;type=application/gzip" "http://127.0.0.1:$port/offline/upload-pkg"
    else
      seconds curl -sf -T "$WORK/pkg.tar.gz" "http://127.0.0.1:$port/upload"
    fi
  done | median)
  peak=$(kib VmHWM)
  [ -z "$(ls -A "$WORK/in")" ] || { echo "$mode left files behind: $(ls "$WORK/in")"; exit 1; }
  grep -c "received $((SIZE_MB * 1024 * 1024)) bytes" "$WORK/server.log" | grep -qx 3 || {
    echo "$mode did not receive every upload whole:"; cat "$WORK/server.log"; exit 1; }
  stop_server
  echo "$times $idle $peak"
}

read -r ours ours_idle ours_peak < <(run route7)
read -r bare bare_idle bare_peak < <(run bare)
awk -v o="$ours" -v b="$bare" -v oi="$ours_idle" -v op="$ours_peak" -v bi="$bare_idle" -v bp="$bare_peak" \
  -v mb="$SIZE_MB" 'BEGIN {
    printf "route 7: %.3f s   curl -T to a bare receiver: %.3f s   ratio: %.2f (target <= 1.20)\n", o, b, o / b
    printf "route 7 server RSS: idle %.1f MiB, peak %.1f MiB, growth %.1f MiB (target < 64) for %d MiB\n",
           oi / 1024, op / 1024, (op - oi) / 1024, mb
    printf "bare receiver RSS: idle %.1f MiB, peak %.1f MiB, growth %.1f MiB\n", bi / 1024, bp / 1024, (bp - bi) / 1024
  }'
