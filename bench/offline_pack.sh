#!/usr/bin/env bash
# Packing an offline package: a 500 MB staging tree of already compressed
# package archives (the shape of a real static directory) packed by PackDir
# and by `tar czf` in the same run. Target: PackDir within 1.0x tar's time
# (median of three rounds each; the page cache is warmed first).
#
#   bench/offline_pack.sh [build dir] [size in MB]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build}")
SIZE_MB=${2:-500}
cmake --build "$BUILD" --target offline_pack_bench >/dev/null

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
top="$WORK/vantrel-private-1-1"
# Groups of package archives: gzip of random bytes, as downloaded packages are.
left=$SIZE_MB
i=0
for group in vesk runtime runtime-db logic logic-db; do
  mkdir -p "$top/static/$group"
  printf -- '- {name: pkg}\n' >"$top/static/$group/deps.yaml"
done
while [ "$left" -gt 0 ]; do
  mb=$((left < 20 ? left : 20))
  groups=(vesk runtime runtime-db logic logic-db)
  g=${groups[$((i % 5))]}
  mkdir -p "$top/static/$g/pkg$i"
  head -c "$((mb * 1024 * 1024))" /dev/urandom | gzip -1 >"$top/static/$g/pkg$i/pkg$i.tar.gz"
  left=$((left - mb))
  i=$((i + 1))
done
mkdir -p "$top/conf" "$top/scripts" "$top/tools" "$top/data"
printf '{"is_install":true}' >"$top/merx_file"
find "$top" -type f -exec cat {} + >/dev/null

median() { sort -n | sed -n 2p; }
ours=$(for r in 1 2 3; do
  rm -f "$WORK/ours.tar.gz"
  "$BUILD/bench/offline_pack/offline_pack_bench" "$top" "$WORK/ours.tar.gz"
done | median)
theirs=$(for r in 1 2 3; do
  rm -f "$WORK/tar.tar.gz"
  start=$(date +%s.%N)
  tar czf "$WORK/tar.tar.gz" -C "$WORK" "$(basename "$top")"
  awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN { printf "%.3f\n", a - b }'
done | median)
# Both archives hold the same files.
diff <(tar tzf "$WORK/ours.tar.gz" | sort) <(tar tzf "$WORK/tar.tar.gz" | sort) >/dev/null ||
  { echo "entry lists differ"; exit 1; }
awk -v o="$ours" -v t="$theirs" -v s="$SIZE_MB" \
  'BEGIN { printf "PackDir: %.3f s   tar czf: %.3f s   (%d MB)   ratio: %.2f (target <= 1.00)\n", o, t, s, o / t }'
