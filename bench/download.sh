#!/usr/bin/env bash
# Eight packages of SIZE_MB (default 50) fetched from the repository server at
# once: through Downloader on eight threads (one process), by one curl process
# fetching the eight in parallel (curl --parallel: one thread for all), and by
# eight curl processes at once. All are whole processes timed from outside,
# their outputs removed before they start; ROUNDS (default 5) paired rounds.
# Prints the median and spread of each and "ratio download/PEER: X" per peer
# (target <= 1.10).
#
#   bench/download.sh [build dir] [size in MB]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build}")
SIZE_MB=${2:-50}
ROUNDS=${ROUNDS:-5}
cmake --build "$BUILD" --target download_bench tools_repository_server >/dev/null
. bench/common/timing.sh

WORK=$(mktemp -d)
server_pid=""
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$WORK"' EXIT
BENCH_TIMES=$WORK/times
mkdir -p "$WORK/files" "$WORK/out" "$WORK/curl" "$BENCH_TIMES"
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
curl_args=(--parallel --parallel-max 8 --no-progress-meter -sSf)
for n in "${names[@]}"; do curl_args+=(-o "$WORK/curl/$n" "$PREFIX/$n"); done

before_download() { rm -f "$WORK/out"/*; }
side_download() { "$BUILD/bench/download/download_bench" "$PREFIX" "$WORK/out" "${names[@]}" >/dev/null; }
before_curl() { rm -f "$WORK/curl"/*; }
side_curl() { curl "${curl_args[@]}"; }
before_curl-8() { rm -f "$WORK/curl"/*; }
side_curl-8() {
  local n pids=() rc=0
  for n in "${names[@]}"; do curl -sSf -o "$WORK/curl/$n" "$PREFIX/$n" & pids+=($!); done
  for n in "${pids[@]}"; do wait "$n" || rc=1; done
  return "$rc"
}

bench_rounds "$ROUNDS" download curl curl-8
for n in "${names[@]}"; do
  cmp -s "$WORK/files/$n" "$WORK/out/$n" || { echo "mismatch: $n"; exit 1; }
  cmp -s "$WORK/files/$n" "$WORK/curl/$n" || { echo "curl mismatch: $n"; exit 1; }
done
echo "8 x $SIZE_MB MB"
bench_report download curl curl-8
