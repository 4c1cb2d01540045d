#!/bin/bash
# Host check before an installation: check_install_env.sh MEM_LIMIT_MB DISK_LIMIT_MB
# (both in megabytes, as resource_limit gives them: memory in total, free
# disk space under /usr/local, where the platform is installed).
# Each failure is printed in red (the service shows the red lines), each pass
# in green. Exit status 0 when every check passed.
# Besides the limits it checks what the worker script needs: the commands,
# python3 of version 3.8 or later and every module the worker imports (read
# from the worker script itself, ../scripts/merx-worker.py beside this
# script's directory, so the list cannot fall behind it).
# A value the check cannot read (no MemTotal, a failing df) fails it with what
# could not be read, never as a figure of the host.
# A file /etc/merx-test/check-fail forces a failure with its text (tests).

mem_limit=$1
disk_limit=$2
failed=0
fail() { printf '\033[31m%s\033[0m\n' "$1"; failed=1; }
pass() { printf '\033[32m%s\033[0m\n' "$1"; }

number() { [[ $1 =~ ^[0-9]+$ ]]; }
# A command's output on one line (a red segment ends at the line's end).
one_line() { local s=${1//$'\n'/ }; printf '%s' "${s//$'\033'/}"; }

if ! number "$mem_limit" || ! number "$disk_limit"; then
  fail "检查参数无效: 内存限制=${mem_limit} 磁盘限制=${disk_limit}"
  exit 1
fi

mem_kb=$(awk '/^MemTotal:/ {print $2; exit}' /proc/meminfo 2>/dev/null)
if ! number "$mem_kb"; then
  fail "无法读取内存大小: /proc/meminfo 中没有可读的 MemTotal"
else
  mem_mb=$((mem_kb / 1024))
  if ((mem_mb < mem_limit)); then
    fail "内存不足: 需要 ${mem_limit}MB, 实际 ${mem_mb}MB"
  else
    pass "内存检查通过: ${mem_mb}MB"
  fi
fi

if ! df_out=$(df -Pk /usr/local 2>&1); then
  fail "无法读取 /usr/local 的可用磁盘空间: $(one_line "$df_out")"
elif disk_kb=$(awk 'NR==2 {print $4}' <<<"$df_out"); ! number "$disk_kb"; then
  fail "无法读取 /usr/local 的可用磁盘空间: df 的输出中没有可用空间: $(one_line "$df_out")"
else
  disk_mb=$((disk_kb / 1024))
  if ((disk_mb < disk_limit)); then
    fail "磁盘空间不足: /usr/local 需要 ${disk_limit}MB, 可用 ${disk_mb}MB"
  else
    pass "磁盘检查通过: ${disk_mb}MB"
  fi
fi

for c in python3 tar md5sum scp; do
  command -v "$c" >/dev/null 2>&1 || fail "缺少命令: ${c}"
done

# Prints "version X.Y.Z" for a python3 older than the worker needs, then
# "module NAME" for each module the worker imports that cannot be imported,
# or "unreadable WHY" when the worker script cannot be read.
read -r -d '' PROBE <<'PY'
import ast, importlib, sys
if sys.version_info < (3, 8):
    print("version %d.%d.%d" % tuple(sys.version_info[:3]))
try:
    with open(sys.argv[1], "rb") as f:
        tree = ast.parse(f.read())
except (OSError, SyntaxError, ValueError) as e:
    print("unreadable %s" % e)
    sys.exit(0)
names = set()
for node in ast.walk(tree):
    if isinstance(node, ast.Import):
        names.update(alias.name for alias in node.names)
    elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
        names.add(node.module)
for name in sorted(names):
    try:
        importlib.import_module(name)
    except Exception:
        print("module " + name)
PY
if command -v python3 >/dev/null 2>&1; then
  case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
  worker="${here}/../scripts/merx-worker.py"
  if ! probe=$(python3 -c "$PROBE" "$worker" 2>&1); then
    fail "无法运行 python3: $(one_line "$probe")"
  else
    while IFS= read -r line; do
      case $line in
        "version "*) fail "python3 版本过低: 需要 3.8 或更高, 实际 ${line#version }" ;;
        "module yaml") fail "缺少Python模块: yaml (PyYAML)" ;;
        "module "*) fail "缺少Python模块: ${line#module }" ;;
        "unreadable "*) fail "无法读取 worker 脚本 ${worker}: ${line#unreadable }" ;;
      esac
    done <<<"$probe"
  fi
fi

if [ -e /etc/merx-test/check-fail ]; then
  fail "$(cat /etc/merx-test/check-fail)"
fi

exit $failed
