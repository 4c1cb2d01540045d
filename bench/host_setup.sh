#!/usr/bin/env bash
# Benchmark (not a test): the host set-up of an installation (Ready: connect,
# name and send the worker files to every host; then the environment check's
# second sending of the worker files) on FEW (default 3) and on MANY (default
# 30) namespace SSH hosts, both timed in-process by bench_host_setup, ROUNDS
# (default 3) paired rounds. With the hosts readied at once, many hosts should
# take no longer than few: prints each side's median and spread and
# "ratio many/few: X" (target <= 1.00). Run from a build tree's source root:
#   bench/host_setup.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
FEW=${FEW:-3}
MANY=${MANY:-30}
ROUNDS=${ROUNDS:-3}
cmake --build "$BUILD" --target bench_host_setup >/dev/null
. bench/common/timing.sh

work=$(mktemp -d /tmp/merx-bench-XXXXXX)
hosts=$work/hosts
mkdir -p "$hosts" "$work/scripts" "$work/tools" "$work/times"
BENCH_TIMES=$work/times
trap 'tools/hosts/ssh_hosts.sh stop "$hosts" || true; rm -rf "$work"' EXIT
ips=()
for i in $(seq 2 $((MANY + 1))); do ips+=("127.0.0.$i"); done
tools/hosts/ssh_hosts.sh start "$hosts" --remote-parent /opt/merx-hosts "${ips[@]}" >/dev/null
targets=()
while read -r ip port _; do targets+=("$ip:$port"); done < <(sed -n 's/^host=//p' "$hosts/hosts.conf")
# The worker files as an installation ships them.
cp scripts/merx-worker.py "$work/scripts/"
cp tools/check_install_env.sh "$work/tools/"

setup() { # setup N: prints the in-process seconds of the set-up of the first N hosts
  "$BUILD/bench/host_setup/bench_host_setup" "$hosts/known_hosts" "$hosts/client_key" "$work/scripts" "$work/tools" \
    /opt/merx-hosts/merx "${targets[@]:0:$1}" | awk '$1 == "total" { print $2 }'
}
for r in $(seq "$ROUNDS"); do
  if ((r % 2)); then setup "$FEW" >>"$BENCH_TIMES/few"; setup "$MANY" >>"$BENCH_TIMES/many"
  else setup "$MANY" >>"$BENCH_TIMES/many"; setup "$FEW" >>"$BENCH_TIMES/few"; fi
done
echo "host set-up: $FEW hosts (few) against $MANY hosts (many)"
bench_report many few
