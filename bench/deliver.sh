#!/usr/bin/env bash
# Benchmark (not a test): COUNT packages (default 20) of SIZE_MB (default 10) of
# random data delivered to three fake SSH hosts by the delivery phase of a
# deployment, and in the same run the same package directories copied to the
# same hosts with OpenSSH's scp (one scp per host, all hosts at once).
# Prints both times and their ratio. Run from a build tree's source root:
#   bench/deliver.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
COUNT=${COUNT:-20}
SIZE_MB=${SIZE_MB:-10}
cmake --build "$BUILD" --target bench_deliver >/dev/null

work=$(mktemp -d /tmp/merx-bench-XXXXXX)
hosts=$work/hosts
mkdir -p "$hosts"
cleanup() { tests/support/hosts/ssh_hosts.sh stop "$hosts" || true; rm -rf "$work"; }
trap cleanup EXIT
tests/support/hosts/ssh_hosts.sh start "$hosts" --remote-parent /opt/merx-hosts 127.0.0.2 127.0.0.3 127.0.0.4 >/dev/null

for i in $(seq -w 1 "$COUNT"); do
  pkg=$work/static/logic/bench$i
  mkdir -p "$pkg" "$work/payload$i"
  head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$work/payload$i/data.bin"
  tar -cf - -C "$work/payload$i" . | gzip -1 >"$pkg/bench$i.tar.gz"
  echo "service_list: []" >"$pkg/package.conf.yaml"
done

targets=()
while read -r ip port _; do targets+=("$ip:$port"); done < <(sed -n 's/^host=//p' "$hosts/hosts.conf")

ours=$("$BUILD/bench/deliver/bench_deliver" "$hosts/known_hosts" "$hosts/client_key" "$work/static" logic \
  /opt/merx-hosts/merx "${targets[@]}")

start=$(date +%s.%N)
pids=()
for t in "${targets[@]}"; do
  ip=${t%:*} port=${t#*:}
  scp -q -r -o BatchMode=yes -o UserKnownHostsFile="$hosts/known_hosts" -i "$hosts/client_key" -P "$port" \
    "$work/static/logic" "root@$ip:/opt/merx-hosts/" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
theirs=$(echo "$(date +%s.%N) - $start" | bc)

printf 'packages: %d x %s MB to %d hosts\ndelivery: %.2f s\nscp:      %.2f s\nratio delivery/scp: %.2f\n' \
  "$COUNT" "$SIZE_MB" "${#targets[@]}" "$ours" "$theirs" "$(echo "$ours / $theirs" | bc -l)"
