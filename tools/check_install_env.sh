#!/bin/bash
# Host check before an installation: check_install_env.sh MEM_LIMIT_MB DISK_LIMIT_MB
# (both in megabytes, as resource_limit gives them: memory in total, free
# disk space under /usr/local, where the platform is installed).
# Each failure is printed in red (the service shows the red lines), each pass
# in green. Exit status 0 when every check passed.
# A file /etc/merx-test/check-fail forces a failure with its text (tests).

mem_limit=$1
disk_limit=$2
failed=0
fail() { printf '\033[31m%s\033[0m\n' "$1"; failed=1; }
pass() { printf '\033[32m%s\033[0m\n' "$1"; }

number() { [[ $1 =~ ^[0-9]+$ ]]; }

if ! number "$mem_limit" || ! number "$disk_limit"; then
  fail "检查参数无效: 内存限制=${mem_limit} 磁盘限制=${disk_limit}"
  exit 1
fi

mem_mb=$(( $(awk '/^MemTotal:/ {print $2}' /proc/meminfo) / 1024 ))
if (( mem_mb < mem_limit )); then
  fail "内存不足: 需要 ${mem_limit}MB, 实际 ${mem_mb}MB"
else
  pass "内存检查通过: ${mem_mb}MB"
fi

disk_mb=$(( $(df -Pk /usr/local | awk 'NR==2 {print $4}') / 1024 ))
if (( disk_mb < disk_limit )); then
  fail "磁盘空间不足: /usr/local 需要 ${disk_limit}MB, 可用 ${disk_mb}MB"
else
  pass "磁盘检查通过: ${disk_mb}MB"
fi

for c in python3 tar md5sum scp; do
  command -v "$c" >/dev/null 2>&1 || fail "缺少命令: ${c}"
done

if [ -e /etc/merx-test/check-fail ]; then
  fail "$(cat /etc/merx-test/check-fail)"
fi

exit $failed
