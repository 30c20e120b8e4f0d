#!/usr/bin/env bash
# Single entry point: ./dev.sh test | demo | bench | stress | package | build | deps
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

packages=(
  build-essential cmake pkg-config
  libace-dev libxml2-dev libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcli11-dev libedit-dev nlohmann-json3-dev
  tinyproxy-bin microsocks dante-server
  openssh-client openssh-server
  procps tmux ccache dpkg-dev systemd curl lintian
  clang libclang-rt-14-dev
  libfuse3-dev fuse3 sqlite3 rsync git tar
)

# Three builds of one tree: a compiler cache keeps repeated runs short.
# (Looked up when a build starts, after deps may have installed it.)
launcher=()
find_launcher() {
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
}

deps() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${missing[*]} (run as root, or install them)" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # danted's package starts a system service; the tests run their own.
  systemctl disable --now danted >/dev/null 2>&1 || true
  # Likewise sshd: the SSH route's test starts its own on a free port.
  systemctl disable --now ssh >/dev/null 2>&1 || true
}

# What every tree of ./dev.sh test is configured with: warnings fail the
# build there (a tree built by hand keeps what its cache says).
strict=()

# build DIR [SANITIZE]
build() {
  local dir=$1 sanitize=${2:-}
  find_launcher
  # The benchmarks are timed in a Release tree of their own (./dev.sh bench).
  local bench=ON
  [ -n "$sanitize" ] && bench=OFF
  cmake -S "$root" -B "$dir" -DVELK_SANITIZE="$sanitize" -DVELK_BUILD_BENCH=$bench \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "${launcher[@]}" "${strict[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_tests() {
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@")
}

# fuzz SECONDS: builds the libFuzzer targets with clang (ASan + UBSan) in
# build/fuzz and runs each for SECONDS on its committed seeds (new inputs
# go to build/fuzz/corpus); a crash fails with the input kept in
# build/fuzz/crashes.
fuzz() {
  local seconds=$1 dir=build/fuzz
  find_launcher
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DVELK_FUZZ=ON -DVELK_SANITIZE=address \
    -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=OFF "${launcher[@]}" "${strict[@]}" >/dev/null
  local targets=()
  # The list has no final line feed, so read reports end of file.
  IFS=';' read -r -a targets < "$dir/fuzz_targets.txt" || true
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  mkdir -p "$dir/crashes"
  local t failed=0 running=0
  for t in "${targets[@]}"; do
    mkdir -p "$dir/corpus/$t"
    rm -f "$dir/$t.rc"
    ( set +e
      "$dir/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=25 \
        -artifact_prefix="$dir/crashes/$t-" "$dir/corpus/$t" "fuzz/corpus/$t" >"$dir/$t.log" 2>&1
      echo $? >"$dir/$t.rc" ) &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
  done
  wait || true
  for t in "${targets[@]}"; do
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/$t.log")
    echo "fuzz $t: ${runs:-?} inputs in ${seconds} s, $(ls "$dir/corpus/$t" | wc -l) corpus entries of its own"
    if [ "$(cat "$dir/$t.rc" 2>/dev/null)" != "0" ]; then
      echo "fuzz $t: FAILED (see $dir/$t.log and $dir/crashes)" >&2
      tail -30 "$dir/$t.log" >&2
      failed=1
    fi
  done
  return $failed
}

# package DIR: the Debian packages of build/release (cpack) into DIR.
package() {
  local out=$1
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  rm -f "$out"/*.deb
  (cd build/release && cpack -G DEB -B "$out" >/dev/null)
  rm -rf "$out/_CPack_Packages"
  ls "$out"/*.deb
}

# stress ROUNDS: the normal suite ROUNDS times while a busy loop runs on
# every core, so that waits, time-outs and races meet a loaded machine.
# Every failure is listed with its round; the logs stay in build/stress.
stress() {
  local rounds=$1 dir=build/release logs=build/stress
  build "$dir"
  mkdir -p "$logs"
  rm -f "$logs"/round-*.log
  local burners=()
  local cpu
  for cpu in $(seq "$jobs"); do
    # Bounded on its own too, should this script die without its trap.
    timeout 7200 sh -c 'while :; do :; done' &
    burners+=($!)
  done
  trap 'kill "${burners[@]}" 2>/dev/null || true' EXIT
  local round failed=() start=$SECONDS
  for round in $(seq "$rounds"); do
    local log="$logs/round-$round.log" began=$SECONDS
    if (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600) >"$log" 2>&1; then
      echo "stress round $round/$rounds: passed in $((SECONDS - began)) s"
    else
      local names
      names=$(sed -n '/The following tests FAILED:/,$p' "$log" | sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (.*)$/\1/p')
      echo "stress round $round/$rounds: FAILED in $((SECONDS - began)) s (see $log):"
      echo "${names:-  (no test named: see the log)}" | sed 's/^/  /'
      while read -r name; do [ -n "$name" ] && failed+=("round $round: $name"); done <<<"$names"
      [ -z "$names" ] && failed+=("round $round: see $log")
    fi
  done
  kill "${burners[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  trap - EXIT
  echo "stress: $rounds rounds under load in $((SECONDS - start)) s, ${#failed[@]} failures"
  local f
  for f in "${failed[@]}"; do echo "  $f"; done
  [ ${#failed[@]} -eq 0 ]
}

cmd=${1:-test}
shift || true
case "$cmd" in
  deps) deps ;;
  build) deps; build "${1:-build/release}" "${2:-}" ;;
  test)
    deps
    strict=(-DVELK_WERROR=ON)
    echo "== normal build"
    build build/release
    run_tests build/release
    echo "== Debian packages"
    package build/packages
    if command -v lintian >/dev/null 2>&1; then
      lintian --fail-on error build/packages/*.deb
    else
      echo "lintian: not installed, packages not reviewed"
    fi
    if [ "$(id -u)" -eq 0 ]; then
      bash tests/install/check_package.sh build/packages
    else
      echo "package install test: skipped (installing them needs root)"
    fi
    echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
    build build/asan address
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      run_tests build/asan -LE install
    echo "== ThreadSanitizer (transfer engine and server)"
    cmake -S "$root" -B build/tsan -DVELK_SANITIZE=thread -DVELK_BUILD_BENCH=OFF "${launcher[@]}" \
      "${strict[@]}" >/dev/null
    # The list has no final line feed, so read reports end of file.
    IFS=';' read -r -a thread_targets < build/tsan/thread_test_targets.txt || true
    cmake --build build/tsan -j "$jobs" --target velk-server "${thread_targets[@]}"
    # Each suite runs as it is; its gtest summary says what ran.
    for suite in "${thread_targets[@]}"; do
      (cd build/tsan/tests && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        "./$suite" --gtest_brief=1) || { echo "ThreadSanitizer: $suite failed" >&2; exit 1; }
    done
    echo "== fuzz targets (short run)"
    fuzz 10
    ;;
  fuzz)
    deps
    fuzz "${1:-60}" ;;
  package)
    deps
    build build/release
    package "${1:-build/packages}" ;;
  stress)
    deps
    stress "${1:-5}" ;;
  load)
    # The long load run against one server; the short one is part of test.
    deps
    build build/release
    VELK_LOAD_CLIENTS=${1:-200} VELK_LOAD_SECONDS=${2:-60} \
      build/release/tests/reliability_load --gtest_filter='ReliabilityLoad.*' ;;
  demo)
    deps
    build build/release
    exec bash scripts/demo.sh build/release "$@" ;;
  bench)
    # A Release tree of its own; bench/run.sh installs and starts the peers.
    deps
    cmake -S "$root" -B build/bench -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_TESTS=OFF >/dev/null
    cmake --build build/bench -j "$jobs" --target velk-server velk bench_programs
    exec bash bench/run.sh build/bench "$@" ;;
  bench2)
    # The same run held to two CPUs, as on a small machine; its table goes
    # beside the full machine's.
    deps
    cmake -S "$root" -B build/bench -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_TESTS=OFF >/dev/null
    cmake --build build/bench -j "$jobs" --target velk-server velk bench_programs
    exec taskset -c 0,1 bash bench/run.sh build/bench "${1:-3}" "$root/bench/results/latest-2cpu.md" ;;
  *)
    echo "usage: ./dev.sh test | demo | bench [RUNS] | bench2 [RUNS] | fuzz [SECONDS] | stress [ROUNDS] | package [DIR] | load [CLIENTS [SECONDS]] | build [DIR [SANITIZE]] | deps" >&2
    exit 2 ;;
esac
