#!/usr/bin/env bash
# Benchmark (not a test): one package of SIZE_MB (default 200) of random data
# delivered to three fake SSH hosts through the SSH worker, and in the same run
# to the same hosts with OpenSSH's scp (one scp per host, all at once).
# Prints both times and their ratio. Run from a build tree's source root:
#   bench/scp_vs_openssh.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
SIZE_MB=${SIZE_MB:-200}
cmake --build "$BUILD" --target bench_worker_copy >/dev/null

. bench/common/fake_hosts.sh
start_fake_hosts

pkg=$work/static/logic/benchpkg
mkdir -p "$pkg" "$work/payload"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$work/payload/data.bin"
tar -zcf "$pkg/benchpkg.tar.gz" -C "$work/payload" .
echo "service_list: []" >"$pkg/package.conf.yaml"

ours=$("$BUILD/bench/worker_copy/bench_worker_copy" "$hosts/known_hosts" "$hosts/client_key" "$work/static" \
  logic benchpkg /opt/merx-hosts/merx "${targets[@]}")

raw=$(RAW=1 "$BUILD/bench/worker_copy/bench_worker_copy" "$hosts/known_hosts" "$hosts/client_key" "$work/static" \
  logic benchpkg /opt/merx-hosts/merx "${targets[@]}")

theirs=$(time_parallel_scp "$pkg")

printf 'package: %s MB to %d hosts\nworker:  %.2f s (DeliverPackage: digest check, group directory and recursive SCP sink in one command)\nsink:    %.2f s (the archive alone through our SCP sink)\nscp:     %.2f s\nratio worker/scp: %.2f\nratio sink/scp:   %.2f\n' \
  "$SIZE_MB" "${#targets[@]}" "$ours" "$raw" "$theirs" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }')" "$(awk -v a="$raw" -v b="$theirs" 'BEGIN { print a / b }')"
