#!/usr/bin/env bash
# Benchmark (not a test): COUNT packages (default 20) of SIZE_MB (default 10) of
# random data delivered to three fake SSH hosts by the delivery phase of a
# deployment (per host one digest listing and one recursive SCP sink stream of
# the changed packages), beside what a user would run instead, one process per
# host and all hosts at once: OpenSSH's scp -r, `tar cf - | ssh 'tar xf -'`
# and rsync -a. Then a redelivery of the same, unchanged packages: ours (the
# hosts' digests against the local ones: nothing is copied) beside a second
# rsync -a (its quick check: nothing is copied).
#
# Every side is a whole process timed from outside and pays its own SSH
# connections and authentication: ours is bench_deliver, which connects and
# readies the hosts (Ready) before delivering. Ready empties the remote work
# directory, so the redelivery run puts back the packages the last round left
# (one rename per host) before it delivers; that rename is counted against us.
# Each side's output on the hosts is removed (or, for the redeliveries, left
# complete) before it starts; ROUNDS (default 5) paired rounds. Prints the
# median and spread of each side and a "ratio ..." line per peer (targets:
# delivery <= 1.00 against scp, redelivery <= 1.50 against rsync).
#
# With CONCURRENCY=1 it also times the same delivery package by package on
# each host's one connection, five at once and one at a time (concurrent
# channels on one SSH session against serial ones), in-process.
# Run from a build tree's source root:
#   bench/deliver.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
COUNT=${COUNT:-20}
SIZE_MB=${SIZE_MB:-10}
ROUNDS=${ROUNDS:-5}
command -v rsync >/dev/null || { echo "rsync is not installed (Debian package rsync; ./dev.sh installs it)" >&2; exit 1; }
cmake --build "$BUILD" --target bench_deliver >/dev/null

. bench/common/fake_hosts.sh
. bench/common/timing.sh
start_fake_hosts
BENCH_TIMES=$work/times
mkdir -p "$BENCH_TIMES"

for i in $(seq -w 1 "$COUNT"); do
  pkg=$work/static/logic/bench$i
  mkdir -p "$pkg" "$work/payload$i"
  head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$work/payload$i/data.bin"
  tar -cf - -C "$work/payload$i" . | gzip -1 >"$pkg/bench$i.tar.gz"
  echo "service_list: []" >"$pkg/package.conf.yaml"
done

REMOTE=/opt/merx-hosts/merx
SAVED=/opt/merx-hosts/delivered  # the packages of the last delivery, kept aside for the redelivery
deliver() { "$BUILD/bench/deliver/bench_deliver" "$hosts/known_hosts" "$hosts/client_key" "$work/static" logic \
  "$REMOTE" "${targets[@]}" >/dev/null; }
PEER_SRC=$work/static/logic
side_deliver() { deliver; }
bench_rounds "$ROUNDS" deliver scp tar-ssh rsync

# Redelivery: the hosts hold every package already.
each_host ssh_to "rm -rf $SAVED && mv $REMOTE/logic $SAVED"
before_redeliver() { each_host ssh_to "test -d $SAVED || mv $REMOTE/logic $SAVED"; }
side_redeliver() { RESTORE_FROM=$SAVED deliver; }
side_rsync-again() { each_host rsync_to "$PEER_SRC" /opt/merx-hosts/rsync; }
bench_rounds "$ROUNDS" redeliver rsync-again
# Nothing was copied again: no file of the redelivered packages is newer than
# the worker files the last run's Ready wrote.
each_host ssh_to "test ! -e $SAVED && test -z \"\$(find $REMOTE/logic -type f -cnewer $REMOTE/scripts)\"" ||
  { echo "the redelivery copied packages again" >&2; exit 1; }

printf 'packages: %d x %s MB to %d hosts\n' "$COUNT" "$SIZE_MB" "${#targets[@]}"
bench_report deliver scp tar-ssh rsync
bench_report redeliver rsync-again

if [ "${CONCURRENCY:-}" = 1 ]; then
  per_package() {
    PER_PACKAGE=$1 "$BUILD/bench/deliver/bench_deliver" "$hosts/known_hosts" "$hosts/client_key" "$work/static" logic \
      "$REMOTE" "${targets[@]}"
  }
  five=$(per_package 5)
  one=$(per_package 1)
  printf 'per package, 5 at once: %.2f s\nper package, serial:    %.2f s\nratio concurrent/serial: %.2f\n' \
    "$five" "$one" "$(awk -v a="$five" -v b="$one" 'BEGIN { print a / b }')"
fi
