#!/usr/bin/env bash
# Set-up and everyday commands. See README.md.
#   ./dev.sh run     install what is missing, build the programs (not the tests), install into run/
#                    and drive the demo installation; PORT=18091 ./dev.sh run picks merixd's port
#                    (and the root run-18091/, so that two demos never share one)
#   ./dev.sh test    install what is missing, build, run every test
#   ./dev.sh asan    build with AddressSanitizer + UBSan and run the unit and integration tests
#                    (--build-only: build only)
#   ./dev.sh tsan    build the concurrency tests with ThreadSanitizer and run them
#                    (--build-only: build only)
#   ./dev.sh fuzz [SECONDS]  build the fuzz targets with clang's libFuzzer and run them SECONDS (default 60)
#   ./dev.sh build   install what is missing and build
#   ./dev.sh format  lay out every C++ file by .clang-format; --check only lists the files that differ (CI)
set -euo pipefail
cd "$(dirname "$0")"

# Every Debian package the project needs, in one place.
PACKAGES=(
  g++ cmake ninja-build pkg-config
  libprotobuf-dev protobuf-compiler
  libyaml-cpp-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcpp-httplib-dev libcurl4-openssl-dev libssh-dev libarchive-dev libssl-dev zlib1g-dev
  libcli11-dev libre2-dev uuid-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  openssh-server openssh-client sudo python3 python3-yaml curl util-linux
  hyperfine wrk pigz rsync clang-format clang-14 libclang-rt-14-dev
)

JOBS=${JOBS:-$(nproc)}
# Tests build fastest unoptimised and without debug info (about 70% of the time
# of -O1, which is about half that of -O2 -g); they mostly wait on hosts and
# sockets, so they run about as long. Assertions stay on.
FAST_FLAGS=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0)
# Under CI a new compiler warning fails the build (given either way, as the
# build tree keeps what it was configured with).
if [ -n "${CI:-}" ]; then FAST_FLAGS+=(-DMERIX_WERROR=ON); else FAST_FLAGS+=(-DMERIX_WERROR=OFF); fi

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
}

# One ./dev.sh at a time builds in (or installs from) a build tree: two ninjas
# in one tree link each other's half-written objects. The lock is on fd 8,
# opened on <dir>/.dev.lock by the caller's redirection; a second ./dev.sh
# waits, and its build then finds nothing left to do.
wait_for_build_tree() { # wait_for_build_tree <dir>
  flock -n 8 && return
  echo "dev.sh: another ./dev.sh is building in $1/; waiting for it to end" >&2
  flock 8
}

build_in() { # build_in <dir> <target|all> [cmake options...]
  local dir=$1 target=$2; shift 2
  mkdir -p "$dir"
  {
    wait_for_build_tree "$dir"
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$JOBS" --target "$target"
  } 8>"$dir/.dev.lock"
}

# The files among "$@" that are not laid out by .clang-format, one per line
# and in one write (batches run side by side). Fails on clang-format's own
# complaints (a bad .clang-format).
unformatted_of() {
  local out files
  out=$(clang-format-14 --dry-run --Werror "$@" 2>&1) && return 0
  files=$(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$out" | sort -u)
  if [ -z "$files" ]; then
    echo "$out" >&2
    return 255
  fi
  printf '%s\n' "$files"
}

# fuzz_run <fuzzer> <its source dir> <seconds>: runs a libFuzzer target from
# the seed corpus of its source dir (corpus/, and http.dict or the like),
# keeping what it finds in build-fuzz/ (never in the tree). Its output goes to
# build-fuzz/<name>.log; a crash, a sanitizer report, a hang or running out of
# memory fails, with the report and the input that caused it.
fuzz_run() {
  local fuzzer=$1 dir=$2 seconds=$3 name dict=()
  name=$(basename "$fuzzer")
  local found=build-fuzz/$name-corpus artifacts=build-fuzz/$name-crashes log=build-fuzz/$name.log
  mkdir -p "$found" "$artifacts"
  for d in "$dir"/*.dict; do [ -e "$d" ] && dict=(-dict="$d"); done
  echo "fuzzing $name for $seconds s (log: $log)"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 "$fuzzer" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 "${dict[@]}" -artifact_prefix="$artifacts/" \
    "$found" "$dir/corpus" >"$log" 2>&1; then
    tail -n 80 "$log" >&2
    echo "fuzzing $name failed: the input is in $artifacts/ (replay: $fuzzer FILE)" >&2
    return 1
  fi
  grep -E '^stat::(number_of_executed_units|new_units_added):' "$log" | sed "s/^/$name: /"
}

case "${1:-}" in
  build)
    install_packages
    build_in build all "${FAST_FLAGS[@]}"
    ;;
  test)
    install_packages
    build_in build all "${FAST_FLAGS[@]}"
    ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 600
    ;;
  asan)
    install_packages
    # Unoptimised: it compiles in about 70% of the time of -O1 and the tests,
    # mostly waiting on hosts and sockets, run about as long; line tables kept
    # for the reports.
    build_in build-asan all -DMERIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1"
    # --build-only: CI builds it beside the plain tests and starts the fuzzer
    # between the build and the tests.
    [ "${2:-}" = --build-only ] && exit 0
    # Unit and integration tests (SSH, SCP, the agent socket, the repository
    # server) in one run, so the waits of the one overlap the work of the
    # other. The road flows are left out: they drive the installed programs
    # end to end and run on the plain build.
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build-asan --output-on-failure -j "$JOBS" -E '^RoadFlowTest[.]' --timeout 900
    ;;
  tsan)
    install_packages
    build_in build-tsan tsan_tests -DMERIX_TSAN=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
    [ "${2:-}" = --build-only ] && exit 0
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      ctest --test-dir build-tsan --output-on-failure -j "$JOBS" -L tsan --timeout 600
    ;;
  fuzz)
    install_packages
    seconds=${2:-60}
    [[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: $0 fuzz [SECONDS]" >&2; exit 2; }
    # The fuzz targets alone, with clang (libFuzzer, ASan, UBSan), optimised a
    # little: the fuzzer's speed is its depth.
    cmake -S . -B build-fuzz -G Ninja -DMERIX_FUZZ=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
      -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
    cmake --build build-fuzz -j "$JOBS" --target request_reader_fuzz
    fuzz_run build-fuzz/tests/kit/http/fuzz/request_reader_fuzz tests/kit/http/fuzz "$seconds"
    ;;
  format)
    install_packages
    # The version is pinned: another clang-format lays some lines out otherwise.
    files=()
    while IFS= read -r -d '' f; do files+=("$f"); done < <(git ls-files -z '*.h' '*.cpp')
    if [ "${2:-}" = "--check" ]; then
      export -f unformatted_of
      report=$(printf '%s\0' "${files[@]}" | xargs -0 -P "$JOBS" -n 40 bash -c 'unformatted_of "$@"' _) ||
        { echo "clang-format failed" >&2; exit 1; }
      if [ -n "$report" ]; then
        echo "not formatted (run ./dev.sh format):" >&2
        sort <<<"$report" | sed 's/^/  /' >&2
        exit 1
      fi
    else
      printf '%s\0' "${files[@]}" | xargs -0 -P "$JOBS" -n 40 clang-format-14 -i
    fi
    ;;
  run)
    install_packages
    port=${PORT:-18090}
    # One install root per port (run/ for the default one, run-PORT/ for
    # another; ignored by git), so a second demo on another port never
    # removes the root of one that runs.
    root=run
    [ "$port" = 18090 ] || root="run-$port"
    # The root is locked for as long as the demo runs: the lock passes to the
    # driver and everything it starts. Waiting a little lets the processes of
    # a demo just stopped end.
    exec 9>"$root.lock"
    if ! flock -w 5 9; then
      echo "dev.sh: another ./dev.sh run uses $root/ (port $port); choose another port: PORT=$((port + 1)) ./dev.sh run" >&2
      exit 1
    fi
    # Only what the demo needs (target "demo": merixd, kestrav, vesk, the
    # driver and the repository tools); the tests are built by ./dev.sh test.
    echo "building merixd, kestrav, vesk, the demo driver and the repository tools (not the tests)"
    build_in build demo "${FAST_FLAGS[@]}"
    if [ ! -x build/cmd/merixd/merixd ]; then
      echo "merixd is not built yet" >&2
      exit 1
    fi
    # Nothing is touched while something listens on the port (a merixd left
    # from an earlier run may still serve from this root).
    build/tools/road/demo/merix_road --check-port --port "$port" || exit 1
    # A fresh install root each run: the programs, the shipped configuration,
    # the worker and check scripts. The driver adds the sample repository and
    # conf/conf.yaml, starts everything and drives the demo.
    rm -rf "$root"
    {
      wait_for_build_tree build
      cmake --install build --prefix "$PWD/$root" >/dev/null
    } 8>build/.dev.lock
    exec build/tools/road/demo/merix_road --root "$PWD/$root" --port "$port"
    ;;
  *)
    echo "usage: $0 run|test|asan [--build-only]|tsan [--build-only]|fuzz [SECONDS]|build|format [--check]" >&2
    exit 2
    ;;
esac
