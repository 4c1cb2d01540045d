#!/usr/bin/env bash
# Eight packages of 50 MB fetched from the repository server at once: through
# Downloader on eight threads, and by eight curl processes in the same run.
# Target: Downloader within 1.1x curl's time (median of three rounds each).
#
#   bench/download.sh [build dir] [size in MB]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build}")
SIZE_MB=${2:-50}
cmake --build "$BUILD" --target download_bench tools_repository_server >/dev/null

WORK=$(mktemp -d)
server_pid=""
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/files" "$WORK/out" "$WORK/curl"
names=()
for i in $(seq 1 8); do
  head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$WORK/files/pkg$i.tar.gz"
  names+=("pkg$i.tar.gz")
done
echo '{}' >"$WORK/seed.json"
"$BUILD/tools/repository/server/tools_repository_server" --listen 127.0.0.1:0 --seed "$WORK/seed.json" \
  --files "$WORK/files" --port-file "$WORK/port" 2>/dev/null &
server_pid=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
PREFIX="http://127.0.0.1:$(cat "$WORK/port")/download"
export NO_PROXY=127.0.0.1 no_proxy=127.0.0.1

median() { sort -n | sed -n 2p; }
ours=$(for _ in 1 2 3; do "$BUILD/bench/download/download_bench" "$PREFIX" "$WORK/out" "${names[@]}"; done | median)
theirs=$(for _ in 1 2 3; do
  start=$(date +%s.%N)
  for n in "${names[@]}"; do curl -sf -o "$WORK/curl/$n" "$PREFIX/$n" & done
  wait
  awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN { printf "%.3f\n", a - b }' 
done | median)
for n in "${names[@]}"; do cmp -s "$WORK/files/$n" "$WORK/out/$n" || { echo "mismatch: $n"; exit 1; }; done
awk -v o="$ours" -v c="$theirs" \
  'BEGIN { printf "Downloader: %.3f s   curl: %.3f s   ratio: %.2f (target <= 1.10)\n", o, c, o / c }' 
