#!/usr/bin/env bash
# A 1 GiB offline package uploaded to POST /offline/upload-pkg (multipart part
# "pkg", streamed to a temporary file by merixd's engine and controller) beside
# `curl -T` of the same file to the receiver a user would write for the job: a
# plain server that copies the raw body to a file with read and write of 1 MiB
# (no multipart to parse, no framework). Both are timed the same way: the whole
# curl process, each server already running, the upload removed by the server
# once received. Both servers run at once and the two sides alternate in
# paired rounds (bench/common/timing.sh), so a change in the machine's load
# hits both alike.
# Targets: the upload within 1.0x the plain receiver's time, printed as
# "ratio upload-pkg/plain: X" (the median of the round-by-round ratios), and
# the server's peak RSS growing by less than 64 MiB over its idle size. Also
# shown: each server's CPU time per upload (user + system), steadier than wall
# time on a busy machine, and its ratio by the same pairing.
#
#   bench/upload.sh [build dir] [size in MiB] [rounds]   (rounds also ROUNDS=)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build}")
SIZE_MB=${2:-1024}
ROUNDS=${3:-${ROUNDS:-5}}
cmake --build "$BUILD" --target upload_server >/dev/null
. bench/common/timing.sh
SERVER="$BUILD/bench/upload/upload_server"

WORK=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"' EXIT
BENCH_TIMES=$WORK/times
mkdir -p "$WORK/upload-pkg" "$WORK/plain" "$WORK/cpu" "$BENCH_TIMES"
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

read -r ours_pid ours_port < <(start_server upload-pkg)
pids+=("$ours_pid")
read -r plain_pid plain_port < <(start_server plain)
pids+=("$plain_pid")
ours_idle=$(kib "$ours_pid" VmRSS)

cpu_before=0
before_upload-pkg() { cpu_before=$(cpu "$ours_pid"); }
side_upload-pkg() {
  curl -sSf -o /dev/null -F "pkg=@$WORK/pkg.tar.gz;type=application/gzip" \
    "http://127.0.0.1:$ours_port/offline/upload-pkg"
}
after_upload-pkg() { awk -v a="$(cpu "$ours_pid")" -v b="$cpu_before" 'BEGIN { printf "%.2f\n", a - b }' >>"$WORK/cpu/upload-pkg"; }
before_plain() { cpu_before=$(cpu "$plain_pid"); }
side_plain() { curl -sSf -o /dev/null -T "$WORK/pkg.tar.gz" "http://127.0.0.1:$plain_port/upload"; }
after_plain() { awk -v a="$(cpu "$plain_pid")" -v b="$cpu_before" 'BEGIN { printf "%.2f\n", a - b }' >>"$WORK/cpu/plain"; }

bench_rounds "$ROUNDS" upload-pkg plain
ours_peak=$(kib "$ours_pid" VmHWM)
for mode in upload-pkg plain; do
  [ -z "$(ls -A "$WORK/$mode")" ] || { echo "$mode left files behind: $(ls "$WORK/$mode")"; exit 1; }
  grep -c "received $((SIZE_MB * 1024 * 1024)) bytes" "$WORK/$mode.log" | grep -qx "$ROUNDS" || {
    echo "$mode did not receive every upload whole:"; cat "$WORK/$mode.log"; exit 1; }
done

echo "$SIZE_MB MiB per upload; curl -F to POST /offline/upload-pkg vs curl -T to the plain receiver"
bench_report upload-pkg plain
paste "$BENCH_TIMES/upload-pkg" "$BENCH_TIMES/plain" |
  awk '{ printf "%s %.2f", (NR == 1 ? "wall ratio upload-pkg/plain per round:" : ""), $1 / $2 } END { print "" }'
paste "$WORK/cpu/upload-pkg" "$WORK/cpu/plain" | awk '$2 > 0 { print $1, $2, $1 / $2 }' | sort -g -k3 |
  awk '{ o[NR] = $1; p[NR] = $2; r[NR] = $3 } END {
    m = (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
    printf "server CPU per upload (upload-pkg/plain s, sorted by ratio):"
    for (i = 1; i <= NR; i++) printf " %.2f/%.2f", o[i], p[i]
    printf "\ncpu ratio upload-pkg/plain: %.2f (median of %d rounds)\n", m, NR
  }'
awk -v oi="$ours_idle" -v op="$ours_peak" -v mb="$SIZE_MB" 'BEGIN {
  printf "upload-pkg server RSS: idle %.1f MiB, peak %.1f MiB, growth %.1f MiB (target < 64) for %d MiB\n",
         oi / 1024, op / 1024, (op - oi) / 1024, mb
}'
