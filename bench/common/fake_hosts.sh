# Sourced by the copy benchmarks (run from the source root).
#
# start_fake_hosts: three fake SSH hosts in a fresh work directory; sets `work`,
#   `hosts` (the harness directory) and `targets` (IP:PORT each), and stops the
#   hosts and removes the work directory when the script exits.
# time_parallel_scp SRC: copies SRC to /opt/merx-hosts/ on every host with
#   OpenSSH's scp, one scp per host, all at once; prints the seconds taken.

start_fake_hosts() {
  work=$(mktemp -d /tmp/merx-bench-XXXXXX)
  hosts=$work/hosts
  mkdir -p "$hosts"
  trap 'tests/support/hosts/ssh_hosts.sh stop "$hosts" || true; rm -rf "$work"' EXIT
  tests/support/hosts/ssh_hosts.sh start "$hosts" --remote-parent /opt/merx-hosts 127.0.0.2 127.0.0.3 127.0.0.4 >/dev/null
  targets=()
  while read -r ip port _; do targets+=("$ip:$port"); done < <(sed -n 's/^host=//p' "$hosts/hosts.conf")
}

time_parallel_scp() {
  local src=$1 start t ip port pids=()
  start=$(date +%s.%N)
  for t in "${targets[@]}"; do
    ip=${t%:*} port=${t#*:}
    scp -q -r -o BatchMode=yes -o UserKnownHostsFile="$hosts/known_hosts" -i "$hosts/client_key" -P "$port" \
      "$src" "root@$ip:/opt/merx-hosts/" &
    pids+=($!)
  done
  for t in "${pids[@]}"; do wait "$t"; done
  awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN { printf "%.3f", a - b }'
}
