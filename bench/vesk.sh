#!/usr/bin/env bash
# Start-to-exit time of vesk beside two programs that do nothing: a statically
# linked no-op built with the tree (bench/vesk: vesk is static too, so this is
# the floor of any static program) and /bin/true (dynamically linked: what a
# script pays for the smallest system command). Two lookups: one -s lookup
# against the fake agent on the fixed socket path, and one in mock mode over a
# file of 1,000 services (about 200 KB). Timed with hyperfine in paired rounds:
# each round runs the three commands RUNS times each (the order rotated from
# round to round) and yields per command the median of its runs; the figures
# are the medians over ROUNDS rounds of those medians, of the round-by-round
# distances from each no-op, and of the round-by-round ratios. A change in the
# machine's load thus hits all three alike.
# Targets: the agent lookup within 1.5 ms and the mock lookup within 1.0 ms of
# the static no-op. Prints per lookup its median, its distance from each no-op,
# and "ratio NAME/static-noop: X" and "ratio NAME/true: X".
#
#   [ROUNDS=15] [RUNS=20] bench/vesk.sh [build dir]
#                           (root: runs in a private mount namespace)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build}")
ROUNDS=${ROUNDS:-15}
RUNS=${RUNS:-20}

if [ "${VESK_BENCH_INSIDE:-}" != 1 ]; then
  cmake --build "$BUILD" --target cmd_vesk vesk_fake_agent vesk_static_noop >/dev/null
  # A tmpfs over /usr/local, private to this run, holds the agent's socket.
  exec unshare -m --propagation private env VESK_BENCH_INSIDE=1 "$0" "$BUILD"
fi

VESK=$BUILD/cmd/vesk/vesk
AGENT=$BUILD/tools/vesk_agent/vesk_fake_agent
NOOP=$BUILD/bench/vesk/vesk_static_noop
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

# paired NAME COMMAND: ROUNDS rounds of hyperfine over the static no-op,
# /bin/true and COMMAND (named NAME), the order rotated every round; one JSON
# file per round under $WORK/NAME.
paired() {
  local name=$1 cmd=$2 r i
  local names=(static-noop true "$name") cmds=("$NOOP" /bin/true "$cmd")
  mkdir -p "$WORK/$name"
  for r in $(seq 0 $((ROUNDS - 1))); do
    local args=()
    for i in 0 1 2; do args+=(-n "${names[$(((i + r) % 3))]}" "${cmds[$(((i + r) % 3))]}"); done
    hyperfine -N --style none --warmup 3 --runs "$RUNS" --export-json "$WORK/$name/$r.json" "${args[@]}" >/dev/null
  done
}

# report NAME: the figures of paired NAME.
report() {
  python3 - "$1" "$WORK/$1" <<'PY'
import glob, json, statistics, sys
name, folder = sys.argv[1], sys.argv[2]
rounds = []
for path in glob.glob(folder + "/*.json"):
    rounds.append({r["command"]: r["median"] * 1000 for r in json.load(open(path))["results"]})
med = statistics.median
for cmd in ("static-noop", "true", name):
    values = [r[cmd] for r in rounds]
    print(f"  {cmd}: median {med(values):.2f} ms (round medians from {min(values):.2f} to {max(values):.2f})")
for peer in ("static-noop", "true"):
    ratios = sorted(r[name] / r[peer] for r in rounds)
    print(f"  {name} vs {peer}: {med(r[name] - r[peer] for r in rounds):+.2f} ms;"
          f" ratio round by round from {ratios[0]:.2f} to {ratios[-1]:.2f}")
for peer in ("static-noop", "true"):
    print(f"ratio {name}/{peer}: {med(r[name] / r[peer] for r in rounds):.2f}")
PY
}

echo "== agent lookup ($ROUNDS paired rounds of $RUNS runs per command)"
paired agent "$VESK -s api"
report agent
echo "== mock lookup ($ROUNDS paired rounds of $RUNS runs per command)"
VANTREL_NAME_SERVICE_MOCK=$WORK/mock.json paired mock "$VESK -s svc-999"
report mock
