#!/usr/bin/env bash
# Benchmark (not a test): one package of SIZE_MB (default 200) of random data
# delivered to three fake SSH hosts through the SSH worker (DeliverPackage: the
# digest check, the group directory and the recursive SCP sink in one
# command), beside what a user would run instead, one process per host and
# all hosts at once: OpenSSH's scp -r, `tar cf - | ssh 'tar xf -'` and
# rsync -a. Every side is a whole process timed from outside that pays its own
# SSH connections and authentication (ours connects and readies the hosts
# first); each side's output on the hosts is removed before it starts; ROUNDS
# (default 5) paired rounds. Prints the median and spread of each side and a
# "ratio worker/PEER: X" line per peer. Run from a build tree's source root:
#   bench/scp_vs_openssh.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
SIZE_MB=${SIZE_MB:-200}
ROUNDS=${ROUNDS:-5}
command -v rsync >/dev/null || { echo "rsync is not installed (Debian package rsync; ./dev.sh installs it)" >&2; exit 1; }
cmake --build "$BUILD" --target bench_worker_copy >/dev/null

. bench/common/fake_hosts.sh
. bench/common/timing.sh
start_fake_hosts
BENCH_TIMES=$work/times
mkdir -p "$BENCH_TIMES"

pkg=$work/static/logic/benchpkg
mkdir -p "$pkg" "$work/payload"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$work/payload/data.bin"
tar -zcf "$pkg/benchpkg.tar.gz" -C "$work/payload" .
echo "service_list: []" >"$pkg/package.conf.yaml"

PEER_SRC=$pkg
# Ready empties the remote work directory, so every round copies the package.
side_worker() { "$BUILD/bench/worker_copy/bench_worker_copy" "$hosts/known_hosts" "$hosts/client_key" "$work/static" \
  logic benchpkg /opt/merx-hosts/merx "${targets[@]}" >/dev/null; }
bench_rounds "$ROUNDS" worker scp tar-ssh rsync

printf 'package: %s MB to %d hosts\n' "$SIZE_MB" "${#targets[@]}"
bench_report worker scp tar-ssh rsync
