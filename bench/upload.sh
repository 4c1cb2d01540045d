#!/usr/bin/env bash
# A 1 GiB offline package uploaded to route 7 (multipart part "pkg", streamed
# to a temporary file by merixd's engine and controller) beside `curl -T` of
# the same file to a bare cpp-httplib receiver that writes the body to disk in
# 128 KiB writes (as a user would buffer it). Both sides are timed the same
# way: the whole curl process, each server already running, the upload
# directory emptied after every upload. Both servers run at once and the
# rounds alternate, so a change in the machine's load hits both sides alike.
# Targets: route 7 within 1.0x the bare receiver's time (medians of the
# rounds), printed as "ratio upload_vs_buffering_receiver: X", and the
# server's peak RSS growing by less than 64 MiB over its idle size. Also shown: each server's CPU time
# per upload (user + system, medians), steadier than wall time on a busy machine.
#
#   bench/upload.sh [build dir] [size in MiB] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build}")
SIZE_MB=${2:-1024}
ROUNDS=${3:-5}
cmake --build "$BUILD" --target upload_server >/dev/null
SERVER="$BUILD/bench/upload/upload_server"

WORK=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/route7" "$WORK/bare"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$WORK/pkg.tar.gz"
export NO_PROXY=127.0.0.1 no_proxy=127.0.0.1
TICKS=$(getconf CLK_TCK)

kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
cpu() { awk -v t="$TICKS" '{ printf "%.2f\n", ($14 + $15) / t }' "/proc/$1/stat"; }
start_server() { # start_server MODE: prints "pid port"
  "$SERVER" "$1" "$WORK/$1" >"$WORK/$1.port" 2>"$WORK/$1.log" &
  local pid=$!
  for _ in $(seq 100); do [ -s "$WORK/$1.port" ] && break; sleep 0.05; done
  echo "$pid $(head -1 "$WORK/$1.port")"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
seconds() { # seconds CMD...: wall time of the command
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$end" -v b="$start" 'BEGIN { printf "%.3f\n", a - b }'
}
upload() { # upload MODE PID PORT: appends "wall cpu" of one upload to $WORK/MODE.times
  local mode=$1 pid=$2 port=$3 before wall
  before=$(cpu "$pid")
  if [ "$mode" = route7 ]; then
    wall=$(seconds curl -sf -F "pkg=@$WORK/pkg.tar.gz;type=application/gzip" "http://127.0.0.1:$port/offline/upload-pkg")
  else
    wall=$(seconds curl -sf -T "$WORK/pkg.tar.gz" "http://127.0.0.1:$port/upload")
  fi
  echo "$wall $(awk -v a="$(cpu "$pid")" -v b="$before" 'BEGIN { printf "%.2f", a - b }')" >>"$WORK/$mode.times"
}

read -r ours_pid ours_port < <(start_server route7)
pids+=("$ours_pid")
read -r bare_pid bare_port < <(start_server bare)
pids+=("$bare_pid")
ours_idle=$(kib "$ours_pid" VmRSS)
for round in $(seq "$ROUNDS"); do
  # Alternate which side goes first.
  if ((round % 2)); then
    upload route7 "$ours_pid" "$ours_port"; upload bare "$bare_pid" "$bare_port"
  else
    upload bare "$bare_pid" "$bare_port"; upload route7 "$ours_pid" "$ours_port"
  fi
done
ours_peak=$(kib "$ours_pid" VmHWM)
for mode in route7 bare; do
  [ -z "$(ls -A "$WORK/$mode")" ] || { echo "$mode left files behind: $(ls "$WORK/$mode")"; exit 1; }
  grep -c "received $((SIZE_MB * 1024 * 1024)) bytes" "$WORK/$mode.log" | grep -qx "$ROUNDS" || {
    echo "$mode did not receive every upload whole:"; cat "$WORK/$mode.log"; exit 1; }
done

ours=$(cut -d' ' -f1 "$WORK/route7.times" | median)
bare=$(cut -d' ' -f1 "$WORK/bare.times" | median)
ours_cpu=$(cut -d' ' -f2 "$WORK/route7.times" | median)
bare_cpu=$(cut -d' ' -f2 "$WORK/bare.times" | median)
awk -v o="$ours" -v b="$bare" -v oc="$ours_cpu" -v bc="$bare_cpu" -v oi="$ours_idle" -v op="$ours_peak" \
  -v mb="$SIZE_MB" -v n="$ROUNDS" 'BEGIN {
    printf "route 7: %.3f s   curl -T to a buffering bare receiver: %.3f s (medians of %d)\n", o, b, n
    printf "server CPU per upload: route 7 %.2f s, bare receiver %.2f s, ratio %.2f\n", oc, bc, oc / bc
    printf "route 7 server RSS: idle %.1f MiB, peak %.1f MiB, growth %.1f MiB (target < 64) for %d MiB\n",
           oi / 1024, op / 1024, (op - oi) / 1024, mb
    printf "ratio upload_vs_buffering_receiver: %.2f\n", o / b
  }'
