#!/usr/bin/env bash
# Start-to-exit time of vesk, measured with hyperfine beside /bin/true in the
# same run: one -s lookup against the fake agent on the fixed socket path, and
# one lookup in mock mode over a file of 1,000 services (about 200 KB).
# Targets: the agent lookup within 1.5 ms and the mock lookup within 1.0 ms of
# /bin/true's median. Prints each median with its spread, its distance from
# /bin/true's, and "ratio NAME/true: X" (the ratio of the medians).
#
#   bench/vesk.sh [build dir]       (root: runs in a private mount namespace)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build}")

if [ "${VESK_BENCH_INSIDE:-}" != 1 ]; then
  cmake --build "$BUILD" --target cmd_vesk vesk_fake_agent >/dev/null
  # A tmpfs over /usr/local, private to this run, holds the agent's socket.
  exec unshare -m --propagation private env VESK_BENCH_INSIDE=1 "$0" "$BUILD"
fi

VESK=$BUILD/cmd/vesk/vesk
AGENT=$BUILD/tests/vesk_sdk/support/vesk_fake_agent
SOCKET=/usr/local/vantrel/vesk_client/vesk_client.sock
WORK=$(mktemp -d)
mount -t tmpfs none /usr/local
mkdir -p "$(dirname "$SOCKET")"

"$AGENT" "$SOCKET" --seq 100000 --host 10.0.0.1:8080:0 --host 10.0.0.2:8081:7 &
agent_pid=$!
trap 'kill "$agent_pid" 2>/dev/null; rm -rf "$WORK"' EXIT
for _ in $(seq 100); do [ -S "$SOCKET" ] && break; sleep 0.05; done

python3 - "$WORK/mock.json" <<'PY'
import json, sys
services = []
for i in range(1000):
    services.append({
        "id": f"id-{i:06d}", "service_name": f"svc-{i}",
        "hosts": [{"ip": f"10.{i % 250}.{j}.{(i * 7) % 250}", "tag": [f"r{i % 40}"],
                   "port": 8000 + j, "weight": j} for j in range(2)],
        "ctime": 1700000000, "mtime": 1700000000 + i})
with open(sys.argv[1], "w") as f:
    json.dump(services, f)
PY
echo "mock file: $(stat -c %s "$WORK/mock.json") bytes"
"$VESK" -s api
VANTREL_NAME_SERVICE_MOCK=$WORK/mock.json "$VESK" -s svc-999

# Prints each command's median and its distance from /bin/true's median, then
# the ratio line of the second command (named $2).
medians() {
  python3 - "$1" "$2" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
base = results[0]["median"]
for r in results:
    print(f"  {r['command']}: median {r['median'] * 1000:.2f} ms (min {r['min'] * 1000:.2f}, max {r['max'] * 1000:.2f};"
          f" {(r['median'] - base) * 1000:+.2f} ms vs /bin/true)")
print(f"ratio {sys.argv[2]}/true: {results[1]['median'] / base:.2f}")
PY
}

echo "== agent lookup"
hyperfine -N --warmup 20 --runs 300 --export-json "$WORK/agent.json" /bin/true "$VESK -s api"
medians "$WORK/agent.json" agent
echo "== mock lookup"
VANTREL_NAME_SERVICE_MOCK=$WORK/mock.json hyperfine -N --warmup 20 --runs 300 --export-json "$WORK/mock-run.json" \
  /bin/true "$VESK -s svc-999"
medians "$WORK/mock-run.json" mock
