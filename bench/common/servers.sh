# Sourced by the benchmark scripts that run HTTP servers on loopback (run from
# the source root).
#
# server_work NAME: a fresh work directory /tmp/merix-NAME-bench-XXXXXX in
#   `work`, and an empty `pids`; a script appends the id of every process it
#   starts to `pids`. When the script exits, each of them is killed and
#   waited for, and the work directory removed.
# free_port: a loopback port that nothing listens on at the time of asking.
# wait_ready PORT: waits up to 10 s for GET /api/v2/statuses on
#   127.0.0.1:PORT to answer; when it does not, says so on standard error and
#   fails.

server_work() {
  work=$(mktemp -d "/tmp/merix-$1-bench-XXXXXX")
  pids=()
  trap server_cleanup EXIT
}

server_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_ready() {
  for _ in $(seq 100); do
    curl -fsS "http://127.0.0.1:$1/api/v2/statuses" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "server on port $1 did not start" >&2
  return 1
}
