#!/usr/bin/env bash
# Packing an offline package: a staging tree of SIZE_MB (default 500) of
# already compressed package archives (the shape of a real static directory)
# packed by PackDir, by `tar czf` and by `tar cf - | pigz` (what a user packing
# gigabytes picks: all processors, pigz's default level). Each side is a whole
# process (a pipeline for pigz) timed from outside, its output removed before
# it starts; ROUNDS (default 3) paired rounds on a warm page cache. Prints the
# median and spread of each side and "ratio pack/PEER: X" per peer (targets:
# <= 1.00 against tar czf, <= 1.20 against tar | pigz). Every archive must list
# the same entries, and ours must unpack with `tar -xzf`.
#
#   bench/offline_pack.sh [build dir] [size in MB]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build}")
SIZE_MB=${2:-500}
ROUNDS=${ROUNDS:-3}
command -v pigz >/dev/null || { echo "pigz is not installed (Debian package pigz; ./dev.sh installs it)" >&2; exit 1; }
cmake --build "$BUILD" --target offline_pack_bench >/dev/null
. bench/common/timing.sh

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
BENCH_TIMES=$WORK/times
mkdir -p "$BENCH_TIMES"
name=vantrel-private-1-1
top="$WORK/$name"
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

before_pack() { rm -f "$WORK/pack.tar.gz"; }
side_pack() { "$BUILD/bench/offline_pack/offline_pack_bench" "$top" "$WORK/pack.tar.gz" >/dev/null; }
before_tar-czf() { rm -f "$WORK/tar.tar.gz"; }
side_tar-czf() { tar czf "$WORK/tar.tar.gz" -C "$WORK" "$name"; }
before_tar-pigz() { rm -f "$WORK/pigz.tar.gz"; }
side_tar-pigz() { tar cf - -C "$WORK" "$name" | pigz >"$WORK/pigz.tar.gz"; }

bench_rounds "$ROUNDS" pack tar-czf tar-pigz

# Every archive holds the same entries, and ours unpacks with tar.
for peer in tar pigz; do
  diff <(tar tzf "$WORK/pack.tar.gz" | sort) <(tar tzf "$WORK/$peer.tar.gz" | sort) >/dev/null ||
    { echo "entry lists differ: pack and $peer"; exit 1; }
done
mkdir "$WORK/unpacked"
tar -xzf "$WORK/pack.tar.gz" -C "$WORK/unpacked"
diff -r "$top" "$WORK/unpacked/$name" >/dev/null || { echo "the unpacked archive differs from the tree"; exit 1; }

echo "$SIZE_MB MB; archive sizes: pack $(stat -c %s "$WORK/pack.tar.gz"), tar czf $(stat -c %s "$WORK/tar.tar.gz"), tar | pigz $(stat -c %s "$WORK/pigz.tar.gz") bytes"
bench_report pack tar-czf tar-pigz
