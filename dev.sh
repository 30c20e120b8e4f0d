#!/usr/bin/env bash
# Single entry point: ./dev.sh test | demo | bench | build | deps
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

packages=(
  build-essential cmake pkg-config
  libace-dev libxml2-dev libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcli11-dev
  tinyproxy-bin microsocks dante-server
  procps tmux
)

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
}

# build DIR [SANITIZE]
build() {
  local dir=$1 sanitize=${2:-}
  cmake -S "$root" -B "$dir" -DVELK_SANITIZE="$sanitize" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_tests() {
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@")
}

cmd=${1:-test}
shift || true
case "$cmd" in
  deps) deps ;;
  build) deps; build "${1:-build/release}" "${2:-}" ;;
  test)
    deps
    echo "== normal build"
    build build/release
    run_tests build/release
    echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
    build build/asan address
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      run_tests build/asan -LE install
    echo "== ThreadSanitizer (transfer engine)"
    cmake -S "$root" -B build/tsan -DVELK_SANITIZE=thread >/dev/null
    # The list has no final line feed, so read reports end of file.
    IFS=';' read -r -a thread_targets < build/tsan/thread_test_targets.txt || true
    cmake --build build/tsan -j "$jobs" --target velk-server "${thread_targets[@]}"
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_tests build/tsan -L threads
    ;;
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
  *)
    echo "usage: ./dev.sh test | demo | bench [RUNS] | build [DIR [SANITIZE]] | deps" >&2
    exit 2 ;;
esac
