#!/usr/bin/env bash
# An offline intake over a working directory that holds the previous version
# of the package (every file of the package replaces one), for two shapes of
# the same 15,000 files: all in one directory, and over 150 directories of
# 100. Beside it, the peer a user would run by hand for the job: `tar xzf` of
# the same archive into a fresh directory followed by one `mv` per entry of
# the package's top directory into the working directory (`rm -rf` of the
# entry it replaces first, since `mv` cannot replace a directory that holds
# files; the intake removes what it replaces too); and, for reference only,
# the `tar xzf` alone. Then the start-up repair of an intake killed halfway
# through its swaps (what merixd runs before it serves), beside the same peer.
# (A peer with one `mv` process per file is no yardstick: on a busy 8-core
# machine it took 114 s for 3,000 files, where the intake took 0.5 s.)
#
# Every side is a whole process (or the peer's processes) timed from outside
# from the same state: the intake through the driver offline_intake_driver,
# which takes the archive in as the upload route does (unpack, checks,
# staged copy with its journal, removal of the unpack area) and the repair
# as merixd's start does. The sides take turns in paired rounds, the order
# rotated from round to round (bench/common/timing.sh), and the working
# directory is made anew before each side (untimed), as is the intake that
# the repair puts right.
# Target: the intake of both shapes and the repair within 3x the peer's time,
# printed as "ratio intake-SHAPE/peer-SHAPE: X" and "ratio
# repair-SHAPE/peer-SHAPE: X" (medians of the round-by-round ratios).
#
#   bench/offline_intake.sh [build dir] [rounds]   (rounds also ROUNDS=, files FILES=)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build-rel}")
ROUNDS=${2:-${ROUNDS:-3}}
FILES=${FILES:-15000}
cmake --build "$BUILD" --target offline_intake_driver >/dev/null
. bench/common/timing.sh
DRIVER="$BUILD/bench/offline_intake/offline_intake_driver"

WORK=$(mktemp -d /tmp/merix-offline-intake-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
BENCH_TIMES=$WORK/times
mkdir -p "$BENCH_TIMES"
WD=$WORK/wd
TMP=$WORK/offline_tmp
FRESH=$WORK/fresh

# make_tree DIR SHAPE VERSION: a package top directory (or the working
# directory it lands in) with FILES files of 512 bytes under tools/bulk, in
# one directory (1dir) or in 150 (150dirs), beside a small package group and
# its layouts.
make_tree() {
  local top=$1 shape=$2 version=$3
  mkdir -p "$top"/{conf,data,scripts,tools,static/logic/web}
  printf '{"is_install":true}' >"$top/merx_file"
  printf 'components:\n  - {name: web, with_pkg: mysql, deploy_mode: all}\n' >"$top/conf/new_components.yaml"
  printf 'host1: [web]\n' >"$top/conf/cluster-1.yaml"
  printf -- '- {name: web, version: 1.0.%s}\n' "$version" >"$top/static/logic/deps.yaml"
  printf 'service_list: [{name: web, port: 80}]\n' >"$top/static/logic/web/package.conf.yaml"
  head -c 4096 /dev/urandom >"$top/static/logic/web/web.tar.gz"
  python3 - "$top/tools/bulk" "$shape" "$version" "$FILES" <<'PY'
import os, sys
root, shape, version, files = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
for i in range(files):
    d = root if shape == "1dir" else os.path.join(root, "d%03d" % (i // (files // 150)))
    os.makedirs(d, exist_ok=True)
    name = "f%05d" % i if shape == "1dir" else "f%02d" % (i % (files // 150))
    with open(os.path.join(d, name), "w") as f:
        f.write(("version %s file %d " % (version, i)).ljust(511, ".") + "\n")
PY
}

# A sample of the files the package replaces.
samples() { # samples SHAPE
  if [ "$1" = 1dir ]; then echo "tools/bulk/f00000 tools/bulk/f$(printf %05d $((FILES - 1)))"; else
    echo "tools/bulk/d000/f00 tools/bulk/d149/f$(printf %02d $((FILES / 150 - 1)))"; fi
}

for shape in 1dir 150dirs; do
  make_tree "$WORK/src-$shape/top" "$shape" 2
  tar czf "$WORK/pkg-$shape.tar.gz" -C "$WORK/src-$shape" top
  rm -rf "$WORK/src-$shape"
  make_tree "$WORK/template-$shape" "$shape" 1
done

reset_wd() { rm -rf "$WD" "$TMP" "$TMP.pkg" "$FRESH"; cp -a "$WORK/template-$1" "$WD"; }
# Every sampled file holds the new version, and no staging name is left.
check_new() { # check_new SHAPE SIDE
  local f
  for f in $(samples "$1"); do
    grep -q '^version 2 ' "$WD/$f" || { echo "$2: $f not replaced" >&2; exit 1; }
  done
  if [ -n "$(find "$WD" -name '*.merix-intake*' -print -quit)" ] || [ -e "$TMP" ]; then
    echo "$2 left staging names or its unpack area behind" >&2
    exit 1
  fi
}
peer() { # peer SHAPE: tar xzf into a fresh directory, then one mv per entry
  local entry
  mkdir "$FRESH"
  tar xzf "$WORK/pkg-$1.tar.gz" -C "$FRESH"
  for entry in "$FRESH"/top/*; do
    rm -rf "$WD/${entry##*/}"
    mv "$entry" "$WD/"
  done
}
killed_mid_swap() { # killed_mid_swap SHAPE: an intake of SHAPE killed halfway through its swaps
  reset_wd "$1"
  "$DRIVER" kill-mid-swap "$WD" "$WORK/pkg-$1.tar.gz" "$TMP" 2>/dev/null || true
  grep -q '^phase swapping$' "$WD/.merix-intake.journal" || { echo "no intake cut short while swapping" >&2; exit 1; }
}

for shape in 1dir 150dirs; do
  eval "
  before_intake-$shape() { reset_wd $shape; }
  side_intake-$shape() { \"\$DRIVER\" intake \"\$WD\" \"\$WORK/pkg-$shape.tar.gz\" \"\$TMP\"; }
  after_intake-$shape() { check_new $shape intake-$shape; }
  before_peer-$shape() { reset_wd $shape; }
  side_peer-$shape() { peer $shape; }
  after_peer-$shape() { check_new $shape peer-$shape; }
  before_tar-$shape() { rm -rf \"\$FRESH\"; mkdir \"\$FRESH\"; }
  side_tar-$shape() { tar xzf \"\$WORK/pkg-$shape.tar.gz\" -C \"\$FRESH\"; }
  before_repair-$shape() { killed_mid_swap $shape; }
  side_repair-$shape() { \"\$DRIVER\" repair \"\$WD\" \"\$TMP\" >/dev/null; }
  after_repair-$shape() { check_new $shape repair-$shape; [ ! -e \"\$WD/.merix-intake.journal\" ]; }
  "
done

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for shape in 1dir 150dirs; do
  bench_rounds "$ROUNDS" "intake-$shape" "peer-$shape" "tar-$shape" "repair-$shape"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "$FILES files of 512 bytes, in one directory (1dir) or 150 (150dirs), each replacing the previous version"
echo "load average (1, 5, 15 min) on $(nproc) cores: $load_before before, $load_after after"
for shape in 1dir 150dirs; do
  bench_report "intake-$shape" "peer-$shape" "tar-$shape"
  bench_report "repair-$shape" "peer-$shape"
done
echo "target: intake-1dir, intake-150dirs, repair-1dir and repair-150dirs within 3x of the peer of their shape"
