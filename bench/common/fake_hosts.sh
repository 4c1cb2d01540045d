# Sourced by the copy benchmarks (run from the source root).
#
# start_fake_hosts: three fake SSH hosts in a fresh work directory; sets `work`,
#   `hosts` (the harness directory) and `targets` (IP:PORT each), and stops the
#   hosts and removes the work directory when the script exits.
# each_host CMD...: runs `CMD... IP PORT` for every host at once, waits for
#   all, and fails when one failed.
# The peers a user would run, one host each (each its own whole process with
#   its own SSH connection and authentication, as our side pays them too):
#   ssh_to LINE IP PORT           runs LINE on the host as root
#   scp_to SRC DEST IP PORT       OpenSSH's scp -r
#   tar_ssh_to SRC DEST IP PORT   tar cf - | ssh 'tar xf -' (SRC arrives as DEST/<its name>)
#   rsync_to SRC DEST IP PORT     rsync -a over ssh (a later run skips files of
#                                 the same size and time)
# The same peers as sides for bench_rounds (timing.sh): scp, tar-ssh and rsync
#   copy $PEER_SRC to /opt/merx-hosts/<side>/ on every host, emptied first.

start_fake_hosts() {
  work=$(mktemp -d /tmp/merx-bench-XXXXXX)
  hosts=$work/hosts
  mkdir -p "$hosts"
  trap 'tools/hosts/ssh_hosts.sh stop "$hosts" || true; rm -rf "$work"' EXIT
  tools/hosts/ssh_hosts.sh start "$hosts" --remote-parent /opt/merx-hosts 127.0.0.2 127.0.0.3 127.0.0.4 >/dev/null
  targets=()
  while read -r ip port _; do targets+=("$ip:$port"); done < <(sed -n 's/^host=//p' "$hosts/hosts.conf")
}

each_host() {
  local t pids=() rc=0
  for t in "${targets[@]}"; do
    "$@" "${t%:*}" "${t#*:}" &
    pids+=($!)
  done
  for t in "${pids[@]}"; do wait "$t" || rc=1; done
  return "$rc"
}

ssh_options() { # ssh_options PORT: the options every peer passes to ssh
  printf '%s\n' -o BatchMode=yes -o UserKnownHostsFile="$hosts/known_hosts" -i "$hosts/client_key" -p "$1"
}

ssh_to() {
  local line=$1 ip=$2 port=$3
  mapfile -t opts < <(ssh_options "$port")
  ssh -q "${opts[@]}" "root@$ip" "$line"
}

scp_to() {
  local src=$1 dest=$2 ip=$3 port=$4
  scp -q -r -o BatchMode=yes -o UserKnownHostsFile="$hosts/known_hosts" -i "$hosts/client_key" -P "$port" \
    "$src" "root@$ip:$dest/"
}

tar_ssh_to() {
  local src=$1 dest=$2 ip=$3 port=$4
  mapfile -t opts < <(ssh_options "$port")
  tar cf - -C "$(dirname "$src")" "$(basename "$src")" | ssh -q "${opts[@]}" "root@$ip" "tar xf - -C '$dest'"
}

rsync_to() {
  local src=$1 dest=$2 ip=$3 port=$4
  rsync -a -e "ssh -q -o BatchMode=yes -o UserKnownHostsFile=$hosts/known_hosts -i $hosts/client_key -p $port" \
    "$src" "root@$ip:$dest/"
}

fresh_on_hosts() { each_host ssh_to "rm -rf /opt/merx-hosts/$1 && mkdir -p /opt/merx-hosts/$1"; }
before_scp() { fresh_on_hosts scp; }
side_scp() { each_host scp_to "$PEER_SRC" /opt/merx-hosts/scp; }
before_tar-ssh() { fresh_on_hosts tar-ssh; }
side_tar-ssh() { each_host tar_ssh_to "$PEER_SRC" /opt/merx-hosts/tar-ssh; }
before_rsync() { fresh_on_hosts rsync; }
side_rsync() { each_host rsync_to "$PEER_SRC" /opt/merx-hosts/rsync; }
