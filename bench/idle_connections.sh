#!/usr/bin/env bash
# Benchmark (not a test): what 10,000 idle kept-alive connections cost merixd.
# merixd runs from an install root of BUILD with a minimal conf.yaml (offline,
# 127.0.0.1, a free port), started the way a user starts it; a client opens
# CONNS connections (default 10000), sends one GET /api/v2/statuses on each,
# reads the reply and keeps the connection open and idle. After IDLE seconds
# (default 3) it reads merixd's threads and resident memory from /proc and
# times one more request on a new connection (curl). Prints one line per
# build:
#   idle_connections BUILD: 10000 open of 10000, threads T, rss M MiB, a request meanwhile S s
# With OLD_BUILD (a build of another revision, e.g. the engine before), the
# same line follows for it, measured the same way in the same run.
# Raises the descriptor limit (ulimit -n) for both sides, to twice CONNS where
# the hard limit allows: merixd's connection cap is half of it. Run from the
# source root on a Release build:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   bench/idle_connections.sh build-rel [OLD_BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common/servers.sh
BUILD=${1:-build}
OLD_BUILD=${2:-}
CONNS=${CONNS:-10000}
IDLE=${IDLE:-3}
hard=$(ulimit -Hn)
want=$((CONNS * 2 + 1024))
if [ "$hard" != unlimited ] && [ "$hard" -lt "$want" ]; then want=$hard; fi
ulimit -n "$want"
cmake --build "$BUILD" --target merixd >/dev/null

server_work idle

# The client: opens the connections, one request on each, then holds them
# until its standard input closes. Prints "open N" once they are idle.
cat >"$work/hold.py" <<'EOF'
import selectors, socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
request = b"GET /api/v2/statuses HTTP/1.1\r\nHost: bench\r\n\r\n"
sel = selectors.DefaultSelector()
conns = []
for i in range(count):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    conns.append(s)
    sel.register(s, selectors.EVENT_WRITE, [b"", False])
    if len(conns) % 500 == 0 or len(conns) == count:
        # Each pass: send the request once connected, read until the reply's body.
        pending = len(sel.get_map())
        while pending:
            events = sel.select(timeout=10)
            if not events:
                break
            for key, mask in events:
                s, state = key.fileobj, key.data
                if mask & selectors.EVENT_WRITE and not state[1]:
                    try:
                        s.send(request)
                    except OSError:
                        sel.unregister(s)
                        continue
                    state[1] = True
                    sel.modify(s, selectors.EVENT_READ, state)
                    continue
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                state[0] += data
                if not data or b'"data":' in state[0]:
                    sel.unregister(s)
            pending = len(sel.get_map())
        for key in list(sel.get_map().values()):
            sel.unregister(key.fileobj)
open_now = 0
for s in conns:
    try:
        open_now += s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        open_now += 1
    except OSError:
        pass
print("open", open_now, flush=True)
sys.stdin.read()
EOF

measure() { # measure BUILD
  local build=$1 root="$work/root-$(basename "$1")" port
  port=$(free_port)
  mkdir -p "$root/bin" "$root/conf" "$root/scripts" "$root/tools" "$root/static"
  cp "$build/cmd/merixd/merixd" "$root/bin/"
  cp conf/conf.default.yaml "$root/conf/"
  printf 'service:\n  ip: 127.0.0.1\n  port: %s\nedition: plenar\ncreator:\n  check_addr: ""\n' "$port" >"$root/conf/conf.yaml"
  chmod 600 "$root/conf/conf.yaml"
  (cd "$root" && exec bin/merixd >merixd.out 2>&1) &
  local merixd=$!
  pids+=("$merixd")
  # One that does not answer is measured all the same: its line shows it.
  wait_ready "$port" || true
  coproc HOLD { python3 "$work/hold.py" "$port" "$CONNS"; }
  local line open
  read -r line <&"${HOLD[0]}"
  open=${line#open }
  sleep "$IDLE"
  local threads rss took
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$merixd/status")
  rss=$(awk '/^VmRSS:/ { printf "%d", $2 / 1024 }' "/proc/$merixd/status")
  took=$(curl -fsS -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/api/v2/statuses" || echo failed)
  echo "idle_connections $build: $open open of $CONNS, threads $threads, rss $rss MiB, a request meanwhile $took s"
  exec {HOLD[1]}>&-
  wait "$HOLD_PID" 2>/dev/null || true
  kill "$merixd"
  wait "$merixd" 2>/dev/null || true
}

measure "$BUILD"
if [ -n "$OLD_BUILD" ]; then
  cmake --build "$OLD_BUILD" --target merixd >/dev/null
  measure "$OLD_BUILD"
fi
