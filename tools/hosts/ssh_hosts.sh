#!/usr/bin/env bash
# Fake SSH hosts for tests and the demo: one OpenSSH server per loopback
# address, each in its own mount and UTS namespace so that it has its own host
# name, its own accounts, /usr/local/vantrel, remote work directory and failure
# switches. Everything a host has lives in DIR and in its namespace: nothing
# is written to the machine's /etc, /opt, /usr/local or /run, no account is
# added to the machine, and once DIR's hosts are stopped and DIR is removed the
# machine is as it was.
#
#   ssh_hosts.sh start DIR [--remote-parent PATH] [--owner PID] [--same-port] IP...
#                                                          start one host per IP
#   ssh_hosts.sh stop DIR                                  stop every server of DIR
#   ssh_hosts.sh stop-host DIR IP                          one host goes down: its server and
#                                                          every connection to it end
#   ssh_hosts.sh start-host DIR IP                         that host comes back (same port, key
#                                                          and directories)
#
# DIR must be a fresh, empty directory (the caller makes it with mkdtemp), so
# several test binaries can run this at once; it must not lie under /etc,
# /usr/local or /run, which each host sees a private copy of. Each host listens
# on a free high port of its own address; with --same-port every host listens
# on the same port number (an installation submits one SSH port for its whole
# host list). With --owner, the servers are stopped and DIR is removed when
# process PID ends without stopping them (a test killed on a time-out, a demo
# whose output pipe broke, a Ctrl-C during the start), however it ends: the
# watcher that waits for it starts before any server and runs in its own
# session, out of reach of the terminal's Ctrl-C. A start that fails or is
# interrupted (SIGINT, SIGTERM, SIGHUP) stops every server it began before it
# exits; "stop" finds DIR's servers by their command line, so it also ends one
# that was still starting. "start" writes DIR/hosts.conf (mode 0600):
#
#   known_hosts=DIR/known_hosts            [ip]:port entries of every host
#   client_key=DIR/client_key              unencrypted ed25519 key (root, merx, merxnosudo)
#   client_key_encrypted=DIR/client_key_enc  the same kind of key, passphrase protected
#   host_key_pub=DIR/host_key.pub          the host key all servers present
#   password=...                           password of the users merx and merxnosudo (new for each DIR)
#   remote_parent=PATH                     privately mounted on every host
#   host=IP PORT HOSTNAME HOSTDIR PID      one line per host
#
# Users of every host: root logs in by key; "merx" (password or key) has
# password-less sudo; "merxnosudo" (password or key) has none. They exist only
# inside the hosts: each host's namespace has its own copies of /etc/passwd,
# /etc/shadow, /etc/group and /etc/gshadow (the machine's, less their
# passwords, plus the two users) and its own /etc/sudoers.d, bind-mounted over
# the machine's.
#
# Per host, HOSTDIR holds what is seen inside its namespace:
#   HOSTDIR/vantrel  -> /usr/local/vantrel
#   HOSTDIR/remote   -> the remote parent (mode 0777, so non-root users can write)
#   HOSTDIR/etc      -> /etc/merx-test (failure switches, date-offset)
#   HOSTDIR/accounts -> /etc/passwd, /etc/shadow, /etc/group, /etc/gshadow, /etc/sudoers.d
#   HOSTDIR/home/root -> root's home directory (/root); HOSTDIR/home/merx and
#                       HOSTDIR/home/merxnosudo are the other users' homes.
#                       All start empty, so no shell start-up file of the
#                       machine's accounts runs on a test host.
#   HOSTDIR/sshd.log    the server's log
# /etc, /usr/local and /run are overlays inside each host (their changes go to
# memory of the namespace), which gives the mount points above and sshd's
# /run/sshd without creating them on the machine; a missing remote parent is
# made the same way under its nearest existing directory. The machine's login
# records (wtmp, btmp, lastlog) are /dev/null inside the hosts.
# /usr/bin/date is replaced by a wrapper that adds the seconds written in
# /etc/merx-test/date-offset to "date +%s" (clock skew).
set -euo pipefail
# The machine's own shell set-up (version-manager shims first in PATH, say)
# must not reach the hosts or this script.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

die() { echo "ssh_hosts.sh: $*" >&2; exit 1; }

TEST_USERS="merx merxnosudo"
# Directories every host sees a private copy of.
OVERLAID="/run /etc /usr/local"

# The system's own interpreter: a version manager's shim on PATH would run the
# caller's shell set-up for every port.
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3

under() { # under PATH DIR: whether PATH is DIR or lies below it
  case "$1/" in "${2%/}/"*) return 0 ;; esac
  return 1
}

existing_ancestor() { # existing_ancestor PATH: PATH's nearest directory that exists
  local p=$1
  while [ ! -e "$p" ]; do p=$(dirname "$p"); done
  echo "$p"
}

# mount_base PATH: the directory whose private copy makes PATH's mount point
# inside a host ("" when PATH exists or lies in a directory copied anyway).
mount_base() {
  local path=$1 d base
  for d in $OVERLAID; do under "$path" "$d" && return 0; done
  [ -e "$path" ] && return 0
  base=$(existing_ancestor "$path")
  [ "$base" != / ] || die "$path lies in no existing directory but /: there is nothing to make it in privately"
  echo "$base"
}

free_port() { # free_port IP
  "$PYTHON" -c 'import socket,sys; s=socket.socket(); s.bind((sys.argv[1],0)); print(s.getsockname()[1])' "$1"
}

common_port() { # common_port IP...: a port free on every given address
  "$PYTHON" - "$@" <<'PY'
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

new_password() { head -c 18 /dev/urandom | base64 | tr -d '/+='; }

password_hash() { # password_hash PASSWORD: its SHA-512 crypt hash
  local salt hash
  salt=$(head -c 12 /dev/urandom | base64 | tr '+' '.')
  # The password goes through the environment: the command line is public.
  hash=$(PW=$1 SALT=$salt perl -e 'print crypt($ENV{PW}, "\$6\$$ENV{SALT}\$")')
  case "$hash" in '$6$'*) echo "$hash" ;; *) die "the C library's crypt() does not make SHA-512 hashes" ;; esac
}

# write_accounts HOSTDIR HASH: the host's own account files, made from the
# machine's (every password replaced by "*": login by key only; "!" locks
# stay locked) with the test users added, whose password has the crypt HASH,
# and the users' empty home directories. Made once: a restarted host keeps
# them.
write_accounts() {
  local hd=$1 hash=$2 acc="$1/accounts" files ids mask u
  [ -d "$acc" ] && return 0
  [ -n "$hash" ] || die "$acc is missing"
  # Readable by root only until each file has its mode: the shadow copy holds
  # the test users' password hash.
  mask=$(umask)
  umask 077
  rm -rf "$acc.tmp"
  mkdir -p "$acc.tmp/sudoers.d" "$hd/home"
  files="/etc/passwd /etc/shadow /etc/group"
  [ ! -f /etc/gshadow ] || files="$files /etc/gshadow"
  # One pass over the machine's files; the test users get the first number
  # from 1000 on that no user and no group has, as user and group id.
  # shellcheck disable=SC2086
  ids=$(awk -F: -v OFS=: -v out="$acc.tmp" -v home="$hd/home" -v hash="$hash" -v users="$TEST_USERS" '
    BEGIN { n = split(users, user, " "); for (i = 1; i <= n; i++) mine[user[i]] = 1 }
    FNR == 1 { file = FILENAME; sub(/.*\//, "", file); seen[file] = 1 }
    $1 in mine { next }
    file == "passwd" || file == "group" { used[$3] = 1 }
    file == "shadow" { $2 = ($1 != "root" && $2 ~ /^!/) ? "!" : "*" }
    file == "gshadow" { $2 = "!" }
    { print > (out "/" file) }
    END {
      id = 1000
      for (i = 1; i <= n; i++) {
        while (id in used) id++
        print user[i], "x", id, id, "", home "/" user[i], "/bin/bash" > (out "/passwd")
        print user[i], hash, "", 0, 99999, 7, "", "", "" > (out "/shadow")
        print user[i], "x", id, "" > (out "/group")
        if ("gshadow" in seen) print user[i], "!", "", "" > (out "/gshadow")
        printf "%s%d", (i > 1 ? " " : ""), id++
      }
      print ""
    }' $files)
  chmod 0644 "$acc.tmp/passwd" "$acc.tmp/group"
  chown --reference=/etc/shadow "$acc.tmp/shadow"
  chmod 0640 "$acc.tmp/shadow"
  if [ -f "$acc.tmp/gshadow" ]; then
    chown --reference=/etc/gshadow "$acc.tmp/gshadow"
    chmod 0640 "$acc.tmp/gshadow"
  fi
  # The hosts' sudo logs nothing to the machine's journal.
  printf '%s\n' 'Defaults !syslog' 'merx ALL=(ALL) NOPASSWD:ALL' >"$acc.tmp/sudoers.d/merx-test"
  chmod 0440 "$acc.tmp/sudoers.d/merx-test"
  chmod 0755 "$acc.tmp/sudoers.d" "$hd/home"
  mkdir -p "$hd/home/root"
  # shellcheck disable=SC2086
  set -- $ids
  for u in $TEST_USERS; do
    mkdir -p "$hd/home/$u"
    chown "$1:$1" "$hd/home/$u"
    shift
  done
  umask "$mask"
  mv "$acc.tmp" "$acc"
}

# Runs inside the new namespaces (argv: hostname hostdir remote_parent sshd_config).
namespace_main() {
  local name=$1 hd=$2 parent=$3 cfg=$4 d n=0 base
  hostname "$name"
  # mount -n throughout: util-linux would otherwise make /run/mount on the
  # machine before /run is private. The upper layers of the private copies
  # live in memory of this namespace.
  mount -n -t tmpfs -o mode=0700 merx-host "$hd/ns"
  base=$(mount_base "$parent")
  mkdir "$hd/ns/upper" "$hd/ns/work"
  for d in $OVERLAID $base; do
    n=$((n + 1))
    mkdir "$hd/ns/upper/$n" "$hd/ns/work/$n"
    mount -n -t overlay merx-host -o "lowerdir=$d,upperdir=$hd/ns/upper/$n,workdir=$hd/ns/work/$n" "$d"
  done
  # shellcheck disable=SC2174 # the mode is for the mount points themselves
  mkdir -p -m 0755 /usr/local/vantrel /etc/merx-test /etc/sudoers.d /run/sshd "$parent"
  mount -n --bind "$hd/vantrel" /usr/local/vantrel
  mount -n --bind "$hd/remote" "$parent"
  mount -n --bind "$hd/etc" /etc/merx-test
  mount -n --bind "$hd/hosts" /etc/hosts
  mount -n --bind "$hd/date" /usr/bin/date
  local f
  for f in passwd shadow group gshadow sudoers.d; do
    [ ! -e "$hd/accounts/$f" ] || mount -n --bind "$hd/accounts/$f" "/etc/$f"
  done
  # A name-service cache would answer from the machine's accounts.
  [ ! -d /run/nscd ] || mount -n -t tmpfs -o mode=0755 merx-host /run/nscd
  for f in /var/log/wtmp /var/log/btmp /var/log/lastlog; do
    [ ! -f "$f" ] || mount -n --bind /dev/null "$f"
  done
  local user home
  while IFS=: read -r user _ _ _ _ home _; do [ "$user" != root ] || break; done </etc/passwd
  mount -n --bind "$hd/home/root" "$home"
  exec /usr/sbin/sshd -D -e -f "$cfg"
}

# start_host DIR INDEX IP REMOTE_PARENT HASH [PORT]: sets HOST_PORT and HOST_PID
# (HASH: crypt hash of the test users' password, for a host's first start).
# Runs in the calling shell (not a subshell): its server is one of STARTED as
# soon as it exists, so an interrupted start can stop it.
start_host() {
  local dir=$1 i=$2 ip=$3 parent=$4 hash=$5 fixed=${6:-}
  local name="fake-host$i" hd="$dir/host$i"
  mkdir -p "$hd/vantrel" "$hd/remote" "$hd/etc" "$hd/ns"
  chmod 0777 "$hd/remote"
  chmod 0755 "$hd" "$hd/vantrel" "$hd/etc"
  { cat /etc/hosts; echo "$ip $name"; } >"$hd/hosts"
  write_date_wrapper "$hd"
  write_accounts "$hd" "$hash"
  local port pid listening
  # The log is appended to across restarts: count the starts already in it.
  listening=$(grep -c "Server listening on" "$hd/sshd.log" 2>/dev/null || true)
  for _ in 1 2 3 4 5; do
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
    STARTED+=("$pid")
    local waited
    for waited in $(seq 1 100); do
      if ! kill -0 "$pid" 2>/dev/null; then break; fi
      if [ "$(grep -c "Server listening on" "$hd/sshd.log" 2>/dev/null || true)" -gt "${listening:-0}" ]; then
        HOST_PORT=$port
        HOST_PID=$pid
        return 0
      fi
      sleep 0.05
    done
    stop_pids "$pid"
  done
  die "host $ip did not start; see $hd/sshd.log"
}

# --- stopping ---------------------------------------------------------------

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

children_of() { # children_of PID: the PIDs whose parent is PID (read from /proc)
  # One grep over every status file (a process per entry is slow on a busy
  # machine); -s skips processes that end meanwhile.
  grep -s -H '^PPid:' /proc/[0-9]*/status | awk -v want="$1" -F'[/:[:space:]]+' '$6 == want { print $3 }' || true
}

regex_quote() { printf '%s' "$1" | sed 's/[][\.*^$()+?{}|]/\\&/g'; }

# servers_of DIR [HOSTDIR]: the PIDs of DIR's servers (of one host with
# HOSTDIR), at every stage of their start: each has its sshd_config path on
# its command line, from unshare to sshd (one process, exec after exec), also
# once sshd has rewritten it into one title ("sshd: ... -f PATH [listener] ...").
servers_of() {
  local path
  if [ -n "${2:-}" ]; then path="$(regex_quote "$2")/sshd_config"; else path="$(regex_quote "$1")/host[0-9]+/sshd_config"; fi
  grep -s -l -z -E "(^|[[:space:]])$path([[:space:]]|\$)" /proc/[0-9]*/cmdline | cut -d/ -f3 || true
}

# stop_pids PID...: ends each server and its connections, and returns once all
# are gone. A server is halted first, so it accepts no connection while its
# connections are ended.
stop_pids() {
  local pid child waited
  for pid; do
    kill -STOP "$pid" 2>/dev/null || continue
    for child in $(children_of "$pid"); do kill "$child" 2>/dev/null || true; done
    kill -TERM "$pid" 2>/dev/null || true
    kill -CONT "$pid" 2>/dev/null || true
  done
  for waited in $(seq 1 200); do
    local alive=""
    for pid; do if start_time "$pid" >/dev/null; then alive="$alive $pid"; fi; done
    [ -n "$alive" ] || return 0
    # shellcheck disable=SC2086
    if [ "$waited" -eq 100 ]; then kill -KILL $alive 2>/dev/null || true; fi
    sleep 0.05
  done
  die "the servers$alive did not stop"
}

# end_starters DIR: a start or start-host of DIR that still runs (the owner
# went away during it) is stopped first; it ends the servers it began. Sets
# ENDED_STARTERS when there was one.
ENDED_STARTERS=""
end_starters() {
  local dir=$1 f pid since waited
  for f in "$dir"/starting.*; do
    [ -e "$f" ] || continue
    pid=${f##*.}
    [ "$pid" != "$$" ] || continue
    since=$(cat "$f" 2>/dev/null) || continue
    [ "$(start_time "$pid" || true)" = "$since" ] || continue
    ENDED_STARTERS=yes
    kill -TERM "$pid" 2>/dev/null || true
    for waited in $(seq 1 400); do
      [ "$(start_time "$pid" || true)" = "$since" ] || break
      if [ "$waited" -eq 200 ]; then kill -KILL "$pid" 2>/dev/null || true; fi
      sleep 0.05
    done
  done
}

cmd_stop() {
  local dir=$1 pids
  end_starters "$dir"
  pids=$(servers_of "$dir")
  # shellcheck disable=SC2086
  stop_pids $pids
  if [ -n "$ENDED_STARTERS" ]; then
    # A server that was being started while its starter was ended.
    pids=$(servers_of "$dir")
    # shellcheck disable=SC2086
    stop_pids $pids
  fi
  rm -f "$dir/pids"
}

# --- starting: whatever ends a start early, its servers end with it ---------

STARTED=()
START_DIR=""
START_DONE=""

begin_start() { # begin_start DIR: this run starts servers of DIR
  START_DIR=$1
  start_time $$ >"$START_DIR/starting.$$"
  trap 'start_interrupted INT' INT
  trap 'start_interrupted TERM' TERM
  trap 'start_interrupted HUP' HUP
  trap 'start_ended' EXIT
}

finish_start() {
  START_DONE=yes
  rm -f "$START_DIR/starting.$$"
  trap - INT TERM HUP EXIT
}

abandon_start() { # stops every server this run began, including one forked an instant ago
  trap '' INT TERM HUP
  local last=${!:-}
  stop_pids "${STARTED[@]}" $last
  rm -f "$START_DIR/starting.$$"
}

start_ended() { [ -n "$START_DONE" ] || abandon_start; }

start_interrupted() { # start_interrupted SIGNAL: the caller sees the signal that ended us
  abandon_start
  trap - EXIT "$1"
  kill -s "$1" $$
  exit 1
}

start_watcher() { # start_watcher DIR OWNER SINCE: returns once the watcher runs in its own session
  local dir=$1 waited
  setsid -f "$0" __watch "$@" </dev/null >/dev/null 2>&1
  # Started only once it is in its session: a Ctrl-C right after this must
  # not find it still in the caller's process group.
  for waited in $(seq 1 200); do
    [ -s "$dir/watcher.pid" ] && return 0
    sleep 0.05
  done
  die "the owner's watcher did not start"
}

cmd_watch() { # cmd_watch DIR OWNER SINCE: stops DIR's servers and removes DIR once OWNER (started at SINCE) is gone
  local dir=$1 owner=$2 since=$3
  trap '' INT QUIT HUP
  echo "$$" >"$dir/watcher.pid"
  # Gone: ended, a zombie, or its PID taken by a later process.
  while [ -f "$dir/pids" ] && [ "$(start_time "$owner" || true)" = "$since" ]; do sleep 1; done
  if [ -f "$dir/pids" ]; then
    cmd_stop "$dir"
    rm -rf "$dir"
  fi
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
  dir=${dir%/}
  case "$parent" in /*) ;; *) die "remote parent must be absolute";; esac
  local d base
  base=$(mount_base "$parent")
  for d in $OVERLAID $base; do
    ! under "$dir" "$d" || die "$dir lies under $d, which every host has a private copy of: use a directory elsewhere"
  done
  local since=""
  if [ -n "$owner" ]; then since=$(start_time "$owner") || die "owner $owner does not run"; fi
  chmod 0755 "$dir"
  : >"$dir/pids"
  begin_start "$dir"
  [ -z "$owner" ] || start_watcher "$dir" "$owner" "$since"
  ssh-keygen -q -t ed25519 -N '' -C merx-test-host -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -C merx-test-client -f "$dir/client_key"
  ssh-keygen -q -t ed25519 -N 'not-empty' -C merx-test-client-enc -f "$dir/client_key_enc"
  cp "$dir/client_key.pub" "$dir/authorized_keys"
  chmod 0644 "$dir/authorized_keys"
  local conf="$dir/hosts.conf.tmp" hostkey i=0 ip password hash
  password=$(new_password)
  hash=$(password_hash "$password")
  hostkey=$(cut -d' ' -f1,2 "$dir/host_key.pub")
  # The password gives root on the hosts (merx's sudo): root reads it only.
  (umask 077; : >"$conf")
  {
    echo "known_hosts=$dir/known_hosts"
    echo "client_key=$dir/client_key"
    echo "client_key_encrypted=$dir/client_key_enc"
    echo "host_key_pub=$dir/host_key.pub"
    echo "password=$password"
    echo "remote_parent=$parent"
  } >>"$conf"
  : >"$dir/known_hosts"
  local common=""
  if [ -n "$same_port" ]; then common=$(common_port "$@"); fi
  for ip in "$@"; do
    i=$((i + 1))
    start_host "$dir" "$i" "$ip" "$parent" "$hash" "$common"
    echo "$HOST_PID" >>"$dir/pids"
    echo "$HOST_PID" >"$dir/host$i/pid"
    echo "[$ip]:$HOST_PORT $hostkey" >>"$dir/known_hosts"
    if [ "$ip" = "127.0.0.1" ]; then echo "[localhost]:$HOST_PORT $hostkey" >>"$dir/known_hosts"; fi
    echo "host=$ip $HOST_PORT fake-host$i $dir/host$i $HOST_PID" >>"$conf"
  done
  mv "$conf" "$dir/hosts.conf"
  finish_start
}

host_line() { # host_line DIR IP: "IP PORT HOSTNAME HOSTDIR PID" of that host, from hosts.conf
  local line
  line=$(grep "^host=$2 " "$1/hosts.conf") || die "no host $2 in $1"
  echo "${line#host=}"
}

cmd_stop_host() { # cmd_stop_host DIR IP
  local dir=$1 ip=$2 line port name hd pids
  line=$(host_line "$dir" "$ip")
  read -r _ port name hd _ <<<"$line"
  pids=$(servers_of "$dir" "$hd")
  # shellcheck disable=SC2086
  stop_pids $pids
  rm -f "$hd/pid"
  # The pids file lists the servers that run; sed -i would swap its inode
  # under a concurrent reader, so it is rewritten in place.
  local rest
  rest=$(grep -vxF -f <(echo "$pids") "$dir/pids" || true)
  printf '%s\n' "$rest" | sed '/^$/d' >"$dir/pids"
}

cmd_start_host() { # cmd_start_host DIR IP
  local dir=$1 ip=$2 line port name hd i parent
  [ -f "$dir/pids" ] || die "the hosts of $dir were stopped"
  line=$(host_line "$dir" "$ip")
  read -r _ port name hd _ <<<"$line"
  [ -z "$(servers_of "$dir" "$hd")" ] || die "host $ip runs already"
  i=${name#fake-host}
  parent=$(sed -n 's/^remote_parent=//p' "$dir/hosts.conf")
  begin_start "$dir"
  # The accounts are there since the first start: no password hash is needed.
  start_host "$dir" "$i" "$ip" "$parent" "" "$port"
  echo "$HOST_PID" >>"$dir/pids"
  echo "$HOST_PID" >"$hd/pid"
  finish_start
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
