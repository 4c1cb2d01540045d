#!/usr/bin/env bash
# Benchmark (not a test): COUNT packages (default 20) of SIZE_MB (default 10) of
# random data delivered to three fake SSH hosts by the delivery phase of a
# deployment (per host one digest listing and one recursive SCP sink stream of
# the changed packages), and in the same run the same package directories copied to the
# same hosts with OpenSSH's scp (one scp per host, all hosts at once).
# Prints both times and their ratio. With CONCURRENCY=1 it also times the same
# delivery package by package on each host's one connection, five at once and
# one at a time (concurrent channels on one SSH session against serial ones).
# Run from a build tree's source root:
#   bench/deliver.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
COUNT=${COUNT:-20}
SIZE_MB=${SIZE_MB:-10}
cmake --build "$BUILD" --target bench_deliver >/dev/null

. bench/common/fake_hosts.sh
start_fake_hosts

for i in $(seq -w 1 "$COUNT"); do
  pkg=$work/static/logic/bench$i
  mkdir -p "$pkg" "$work/payload$i"
  head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$work/payload$i/data.bin"
  tar -cf - -C "$work/payload$i" . | gzip -1 >"$pkg/bench$i.tar.gz"
  echo "service_list: []" >"$pkg/package.conf.yaml"
done

ours=$("$BUILD/bench/deliver/bench_deliver" "$hosts/known_hosts" "$hosts/client_key" "$work/static" logic \
  /opt/merx-hosts/merx "${targets[@]}")

theirs=$(time_parallel_scp "$work/static/logic")


printf 'packages: %d x %s MB to %d hosts\ndelivery: %.2f s\nscp:      %.2f s\nratio delivery/scp: %.2f\n' \
  "$COUNT" "$SIZE_MB" "${#targets[@]}" "$ours" "$theirs" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }')"

if [ "${CONCURRENCY:-}" = 1 ]; then
  per_package() {
    rm -rf "$hosts"/host*/remote/merx
    PER_PACKAGE=$1 "$BUILD/bench/deliver/bench_deliver" "$hosts/known_hosts" "$hosts/client_key" "$work/static" logic \
      /opt/merx-hosts/merx "${targets[@]}"
  }
  five=$(per_package 5)
  one=$(per_package 1)
  printf 'per package, 5 at once: %.2f s\nper package, serial:    %.2f s\nratio concurrent/serial: %.2f\n' \
    "$five" "$one" "$(awk -v a="$five" -v b="$one" 'BEGIN { print a / b }')"
fi
