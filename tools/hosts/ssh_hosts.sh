#!/usr/bin/env bash
# Fake SSH hosts for tests: one OpenSSH server per loopback address, each in its
# own mount and UTS namespace so that it has its own host name, its own
# /usr/local/vantrel, its own remote work directory and its own failure switches.
#
#   ssh_hosts.sh start DIR [--remote-parent PATH] [--owner PID] [--same-port] IP...
#                                                          start one host per IP
#   ssh_hosts.sh stop DIR                                  stop what DIR's start began
#   ssh_hosts.sh stop-host DIR IP                          one host goes down: its server and
#                                                          every connection to it end
#   ssh_hosts.sh start-host DIR IP                         that host comes back (same port, key
#                                                          and directories)
#
# DIR must be a fresh, empty directory (the caller makes it with mkdtemp), so
# several test binaries can run this at once. Each host listens on a free high
# port of its own address; with --same-port every host listens on the same port
# number (an installation submits one SSH port for its whole host list). With
# --owner, the servers are also stopped (and DIR removed) when process PID ends
# without stopping them (a test killed on a time-out, a demo whose output pipe
# broke), however it ends: the watcher that waits for it runs in its own
# session, out of reach of the terminal's Ctrl-C. "start" writes DIR/hosts.conf:
#
#   known_hosts=DIR/known_hosts            [ip]:port entries of every host
#   client_key=DIR/client_key              unencrypted ed25519 key (root, merx, merxnosudo)
#   client_key_encrypted=DIR/client_key_enc  the same kind of key, passphrase protected
#   host_key_pub=DIR/host_key.pub          the host key all servers present
#   password=...                           password of the users merx and merxnosudo
#   remote_parent=PATH                     privately mounted on every host
#   host=IP PORT HOSTNAME HOSTDIR PID      one line per host
#
# Per host, HOSTDIR holds the directories seen inside its namespace:
#   HOSTDIR/vantrel  -> /usr/local/vantrel
#   HOSTDIR/remote   -> the remote parent (mode 0777, so non-root users can write)
#   HOSTDIR/etc      -> /etc/merx-test (failure switches, date-offset)
#   HOSTDIR/home/root, HOSTDIR/home/merx, HOSTDIR/home/merxnosudo
#                    -> /root, /home/merx, /home/merxnosudo: empty home
#                       directories of the host's own, so no shell start-up
#                       file of the machine's accounts runs on a test host
#   HOSTDIR/sshd.log    the server's log
# /usr/bin/date is replaced by a wrapper that adds the seconds written in
# /etc/merx-test/date-offset to "date +%s" (clock skew).
#
# Users (created once per machine, under a lock): root logs in by key; "merx"
# (password or key) has password-less sudo; "merxnosudo" (password or key) has none.
set -euo pipefail
# The machine's own shell set-up (version-manager shims first in PATH, say)
# must not reach the hosts or this script.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

die() { echo "ssh_hosts.sh: $*" >&2; exit 1; }

USERS_LOCK=/run/lock/merx-test-hosts.lock
PASSWORD_FILE=/etc/merx-test-users.pw

ensure_users() {
  mkdir -p /run/lock /run/sshd
  (
    flock 9
    local fresh=""
    if [ ! -s "$PASSWORD_FILE" ]; then
      (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$PASSWORD_FILE")
      fresh=1
    fi
    local pw
    pw=$(cat "$PASSWORD_FILE")
    for u in merx merxnosudo; do
      # The password is set once, when the user or the password file is new:
      # every host start of every test run passes through this lock.
      if ! getent passwd "$u" >/dev/null; then
        useradd -m -s /bin/bash "$u"
        echo "$u:$pw" | chpasswd
      elif [ -n "$fresh" ]; then
        echo "$u:$pw" | chpasswd
      fi
    done
    if [ ! -f /etc/sudoers.d/merx-test ]; then
      echo 'merx ALL=(ALL) NOPASSWD:ALL' >/etc/sudoers.d/merx-test.tmp
      chmod 0440 /etc/sudoers.d/merx-test.tmp
      mv /etc/sudoers.d/merx-test.tmp /etc/sudoers.d/merx-test
    fi
  ) 9>"$USERS_LOCK"
}

HOST_USERS="root merx merxnosudo"

home_of() { # home_of USER: the user's home directory on the machine
  getent passwd "$1" | cut -d: -f6
}

make_homes() { # make_homes HOSTDIR: an empty, private home per user
  local hd=$1 u home
  for u in $HOST_USERS; do
    home=$(home_of "$u")
    [ -n "$home" ] && [ -d "$home" ] || die "user $u has no home directory on this machine"
    mkdir -p "$hd/home/$u"
    chown "$u:$(id -gn "$u")" "$hd/home/$u"
    chmod 0700 "$hd/home/$u"
  done
  chmod 0755 "$hd/home"
}

# The system's own interpreter: a version manager's shim on PATH would run the
# caller's shell set-up for every port.
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3

free_port() { # free_port IP
  "$PYTHON" -c 'import socket,sys; s=socket.socket(); s.bind((sys.argv[1],0)); print(s.getsockname()[1])' "$1"
}

write_date_wrapper() { # write_date_wrapper HOSTDIR
  local hd=$1
  cp /usr/bin/date "$hd/date.real"
  cat >"$hd/date" <<EOF
#!/bin/sh
if [ "\$#" -eq 1 ] && [ "\$1" = "+%s" ] && [ -s /etc/merx-test/date-offset ]; then
  echo \$(( \$("$hd/date.real" +%s) + \$(cat /etc/merx-test/date-offset) ))
  exit 0
fi
exec "$hd/date.real" "\$@"
EOF
  chmod 0755 "$hd/date"
}

# Runs inside the new namespaces (argv: hostname hostdir remote_parent sshd_config).
namespace_main() {
  local name=$1 hd=$2 parent=$3 cfg=$4
  hostname "$name"
  mount --bind "$hd/vantrel" /usr/local/vantrel
  mount --bind "$hd/remote" "$parent"
  mount --bind "$hd/etc" /etc/merx-test
  mount --bind "$hd/hosts" /etc/hosts
  mount --bind "$hd/date" /usr/bin/date
  local u
  for u in $HOST_USERS; do mount --bind "$hd/home/$u" "$(home_of "$u")"; done
  exec /usr/sbin/sshd -D -e -f "$cfg"
}

start_host() { # start_host DIR INDEX IP REMOTE_PARENT [PORT] -> prints "PORT PID"
  local dir=$1 i=$2 ip=$3 parent=$4 fixed=${5:-}
  local name="fake-host$i" hd="$dir/host$i"
  mkdir -p "$hd/vantrel" "$hd/remote" "$hd/etc"
  chmod 0777 "$hd/remote"
  chmod 0755 "$hd" "$hd/vantrel" "$hd/etc"
  { cat /etc/hosts; echo "$ip $name"; } >"$hd/hosts"
  write_date_wrapper "$hd"
  make_homes "$hd"
  local attempt port pid listening
  # The log is appended to across restarts: count the starts already in it.
  listening=$(grep -c "Server listening on" "$hd/sshd.log" 2>/dev/null || true)
  for attempt in 1 2 3 4 5; do
    if [ -n "$fixed" ]; then port=$fixed; else port=$(free_port "$ip"); fi
    cat >"$hd/sshd_config" <<EOF
ListenAddress $ip:$port
HostKey $dir/host_key
PidFile none
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
UsePAM no
PermitRootLogin yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AcceptEnv LANG LC_*
Subsystem sftp internal-sftp
LogLevel VERBOSE
MaxStartups 100:30:200
EOF
    unshare --mount --uts --propagation private -- "$0" __ns "$name" "$hd" "$parent" "$hd/sshd_config" \
      >>"$hd/sshd.log" 2>&1 </dev/null &
    pid=$!
    local waited
    for waited in $(seq 1 100); do
      if ! kill -0 "$pid" 2>/dev/null; then break; fi
      if [ "$(grep -c "Server listening on" "$hd/sshd.log" 2>/dev/null || true)" -gt "${listening:-0}" ]; then
        echo "$port $pid"
        return 0
      fi
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  die "host $ip did not start; see $hd/sshd.log"
}

common_port() { # common_port IP...: a port free on every given address
  "${PYTHON:-python3}" - "$@" <<'PY'
import socket, sys
for _ in range(200):
    held = [socket.socket()]
    held[0].bind((sys.argv[1], 0))
    port, ok = held[0].getsockname()[1], True
    for ip in sys.argv[2:]:
        held.append(socket.socket())
        try:
            held[-1].bind((ip, port))
        except OSError:
            ok = False
            break
    for s in held:
        s.close()
    if ok:
        print(port)
        sys.exit(0)
sys.exit("no port free on every address")
PY
}

cmd_start() {
  local dir=$1; shift
  local parent=/opt/merx-hosts owner="" same_port=""
  while [ "$#" -gt 0 ]; do
    case "$1" in
      --remote-parent) parent=$2; shift 2 ;;
      --owner) owner=$2; shift 2 ;;
      --same-port) same_port=yes; shift ;;
      *) break ;;
    esac
  done
  [ "$#" -ge 1 ] || die "no address given"
  [ -d "$dir" ] || die "no directory $dir"
  case "$parent" in /*) ;; *) die "remote parent must be absolute";; esac
  chmod 0755 "$dir"
  ensure_users
  # Mount points on the machine itself; they stay empty outside the hosts.
  mkdir -p /usr/local/vantrel "$parent" /etc/merx-test
  ssh-keygen -q -t ed25519 -N '' -C merx-test-host -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -C merx-test-client -f "$dir/client_key"
  ssh-keygen -q -t ed25519 -N 'not-empty' -C merx-test-client-enc -f "$dir/client_key_enc"
  cp "$dir/client_key.pub" "$dir/authorized_keys"
  chmod 0644 "$dir/authorized_keys"
  : >"$dir/pids"
  local conf="$dir/hosts.conf.tmp" hostkey i=0 ip port pid
  hostkey=$(cut -d' ' -f1,2 "$dir/host_key.pub")
  {
    echo "known_hosts=$dir/known_hosts"
    echo "client_key=$dir/client_key"
    echo "client_key_encrypted=$dir/client_key_enc"
    echo "host_key_pub=$dir/host_key.pub"
    echo "password=$(cat "$PASSWORD_FILE")"
    echo "remote_parent=$parent"
  } >"$conf"
  : >"$dir/known_hosts"
  local common=""
  if [ -n "$same_port" ]; then common=$(common_port "$@"); fi
  for ip in "$@"; do
    i=$((i + 1))
    read -r port pid < <(start_host "$dir" "$i" "$ip" "$parent" "$common")
    echo "$pid" >>"$dir/pids"
    echo "$pid" >"$dir/host$i/pid"
    echo "[$ip]:$port $hostkey" >>"$dir/known_hosts"
    if [ "$ip" = "127.0.0.1" ]; then echo "[localhost]:$port $hostkey" >>"$dir/known_hosts"; fi
    echo "host=$ip $port fake-host$i $dir/host$i $pid" >>"$conf"
  done
  mv "$conf" "$dir/hosts.conf"
  if [ -n "$owner" ]; then
    # The watcher runs in a session of its own: the Ctrl-C or hang-up of a
    # terminal that ends the owner must not end the watcher with it.
    local since
    since=$(start_time "$owner") || die "owner $owner does not run"
    setsid "$0" __watch "$dir" "$owner" "$since" </dev/null >/dev/null 2>&1 &
    # Started only once it is in its session: a Ctrl-C right after "start"
    # returns must not find it still in the caller's process group.
    local waited
    for waited in $(seq 1 200); do
      [ -s "$dir/watcher.pid" ] && break
      sleep 0.05
    done
    [ -s "$dir/watcher.pid" ] || die "the owner's watcher did not start"
  fi
}

start_time() { # start_time PID: when PID started (clock ticks since boot); fails once it has ended
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # The fields after the command name: state (3rd field), ..., start time (22nd).
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  [ "$1" != Z ] || return 1
  echo "${20}"
}

cmd_watch() { # cmd_watch DIR OWNER SINCE: stops DIR's servers once OWNER (started at SINCE) is gone
  local dir=$1 owner=$2 since=$3
  trap '' INT QUIT HUP
  echo "$$" >"$dir/watcher.pid"
  # Gone: ended, a zombie, or its PID taken by a later process.
  while [ -f "$dir/pids" ] && [ "$(start_time "$owner")" = "$since" ]; do sleep 1; done
  if [ -f "$dir/pids" ]; then cmd_stop "$dir"; rm -rf "$dir"; fi
}

children_of() { # children_of PID: the PIDs whose parent is PID (read from /proc)
  # One grep over every status file (a process per entry is slow on a busy
  # machine); -s skips processes that end meanwhile.
  grep -s -H '^PPid:' /proc/[0-9]*/status | awk -v want="$1" -F'[/:[:space:]]+' '$6 == want { print $3 }' || true
}

cmd_stop() {
  local dir=$1 pid child
  [ -f "$dir/pids" ] || return 0
  while read -r pid; do
    [ -n "$pid" ] || continue
    # The per-connection servers are children of the listener.
    for child in $(children_of "$pid"); do kill "$child" 2>/dev/null || true; done
    kill "$pid" 2>/dev/null || true
  done <"$dir/pids"
  rm -f "$dir/pids"
}

host_line() { # host_line DIR IP: "IP PORT HOSTNAME HOSTDIR PID" of that host, from hosts.conf
  local line
  line=$(grep "^host=$2 " "$1/hosts.conf") || die "no host $2 in $1"
  echo "${line#host=}"
}

stop_pid() { # stop_pid PID: ends a host's server and its connections, and waits until they are gone
  local pid=$1 child waited
  for child in $(children_of "$pid"); do kill "$child" 2>/dev/null || true; done
  kill "$pid" 2>/dev/null || true
  for waited in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  die "the server $pid did not stop"
}

cmd_stop_host() { # cmd_stop_host DIR IP
  local dir=$1 ip=$2 line port name hd pid
  line=$(host_line "$dir" "$ip")
  read -r _ port name hd _ <<<"$line"
  [ -s "$hd/pid" ] || return 0
  pid=$(cat "$hd/pid")
  stop_pid "$pid"
  rm -f "$hd/pid"
  # The pids file lists the servers that run; sed -i would swap its inode
  # under a concurrent reader, so it is rewritten in place.
  local rest
  rest=$(grep -vx "$pid" "$dir/pids" || true)
  printf '%s\n' "$rest" | sed '/^$/d' >"$dir/pids"
}

cmd_start_host() { # cmd_start_host DIR IP
  local dir=$1 ip=$2 line port name hd pid i parent
  line=$(host_line "$dir" "$ip")
  read -r _ port name hd _ <<<"$line"
  if [ -s "$hd/pid" ]; then die "host $ip runs already"; fi
  i=${name#fake-host}
  parent=$(sed -n 's/^remote_parent=//p' "$dir/hosts.conf")
  read -r port pid < <(start_host "$dir" "$i" "$ip" "$parent" "$port")
  echo "$pid" >>"$dir/pids"
  echo "$pid" >"$hd/pid"
}

case "${1:-}" in
  start) shift; cmd_start "$@" ;;
  stop) shift; cmd_stop "$@" ;;
  stop-host) shift; cmd_stop_host "$@" ;;
  start-host) shift; cmd_start_host "$@" ;;
  __ns) shift; namespace_main "$@" ;;
  __watch) shift; cmd_watch "$@" ;;
  *) echo "usage: $0 start DIR [--remote-parent PATH] [--owner PID] [--same-port] IP... | stop DIR | stop-host DIR IP | start-host DIR IP" >&2; exit 2 ;;
esac
