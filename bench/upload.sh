#!/usr/bin/env bash
# A 1 GiB offline package uploaded to POST /offline/upload-pkg (multipart part
# "pkg", streamed to a temporary file by merixd's engine and controller) beside
# `curl -T` of the same file to the receiver a user would write for the job: a
# plain server that copies the raw body to a file with read and write of 1 MiB
# (no multipart to parse, no framework). A second peer sends that receiver the
# very request of ours (curl -F, the same multipart body), which it stores
# unparsed: the gap between the two peers is curl's own cost of sending a form.
# All are timed the same way: the whole curl process, each server already
# running, the upload removed by the server once received. Both servers run at
# once and the sides take turns in paired rounds, the order rotated from round
# to round (bench/common/timing.sh), so a change in the machine's load hits all
# alike.
# Targets: the upload within 1.0x the plain receiver's time, printed as
# "ratio upload-pkg/plain: X" (the median of the round-by-round ratios), and
# the server's peak RSS growing by less than 64 MiB over its idle size. Also
# shown: the server's CPU time per upload (user + system), steadier than wall
# time on a busy machine, and its ratios by the same pairing.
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
cpu_sample() { cpu_before=$(cpu "$1"); }
cpu_record() { # cpu_record PID SIDE: the server's CPU seconds since cpu_sample
  awk -v a="$(cpu "$1")" -v b="$cpu_before" 'BEGIN { printf "%.2f\n", a - b }' >>"$WORK/cpu/$2"
}
form_to() { curl -sSf -o /dev/null -F "pkg=@$WORK/pkg.tar.gz;type=application/gzip" "$1"; }
before_upload-pkg() { cpu_sample "$ours_pid"; }
side_upload-pkg() { form_to "http://127.0.0.1:$ours_port/offline/upload-pkg"; }
after_upload-pkg() { cpu_record "$ours_pid" upload-pkg; }
before_plain() { cpu_sample "$plain_pid"; }
side_plain() { curl -sSf -o /dev/null -T "$WORK/pkg.tar.gz" "http://127.0.0.1:$plain_port/upload"; }
after_plain() { cpu_record "$plain_pid" plain; }
before_plain-form() { cpu_sample "$plain_pid"; }
side_plain-form() { form_to "http://127.0.0.1:$plain_port/upload"; }
after_plain-form() { cpu_record "$plain_pid" plain-form; }

bench_rounds "$ROUNDS" upload-pkg plain plain-form
ours_peak=$(kib "$ours_pid" VmHWM)
for mode in upload-pkg plain; do
  [ -z "$(ls -A "$WORK/$mode")" ] || { echo "$mode left files behind: $(ls "$WORK/$mode")"; exit 1; }
  grep -c "received $((SIZE_MB * 1024 * 1024)) bytes" "$WORK/$mode.log" | grep -qx "$ROUNDS" || {
    echo "$mode did not receive every upload whole:"; cat "$WORK/$mode.log"; exit 1; }
done
# The form's body is the file and its multipart framing.
awk -v s="$((SIZE_MB * 1024 * 1024))" '$2 > s && $2 < s + 1024' "$WORK/plain.log" | wc -l | grep -qx "$ROUNDS" || {
  echo "plain-form did not send every upload whole:"; cat "$WORK/plain.log"; exit 1; }

echo "$SIZE_MB MiB per upload; curl -F to POST /offline/upload-pkg vs curl -T (plain) and curl -F (plain-form) to the plain receiver"
bench_report upload-pkg plain plain-form
for peer in plain plain-form; do
  paste "$BENCH_TIMES/upload-pkg" "$BENCH_TIMES/$peer" |
    awk -v p="$peer" '{ r = r sprintf(" %.2f", $1 / $2) } END { print "  upload-pkg/" p " in round order:" r }'
done
for peer in plain plain-form; do
  paste "$WORK/cpu/upload-pkg" "$WORK/cpu/$peer" | awk '$2 > 0 { print $1 / $2, $1, $2 }' | sort -g |
    awk -v p="$peer" '{ r[NR] = $1; s = s sprintf(" %.2f/%.2f", $2, $3) } END {
      printf "server CPU per upload, upload-pkg/%s seconds by ratio:%s\n", p, s
      printf "cpu ratio upload-pkg/%s: %.2f\n", p, (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
    }'
done
awk -v oi="$ours_idle" -v op="$ours_peak" -v mb="$SIZE_MB" 'BEGIN {
  printf "upload-pkg server RSS: idle %.1f MiB, peak %.1f MiB, growth %.1f MiB (target < 64) for %d MiB\n",
         oi / 1024, op / 1024, (op - oi) / 1024, mb
}'
