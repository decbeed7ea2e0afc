#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in an
# optimised build, once under AddressSanitizer + UndefinedBehaviorSanitizer,
# the unit and end-to-end suites once more under ThreadSanitizer, and then
# every fuzz target for a short fixed time (scripts/fuzz.sh). The optimised
# build's suite also checks what an install ships (tests/install): the
# Debian package with lintian, cmake --install, the man pages, the shell
# completions and the JSON schema.
# Network tests need root (they create their own network namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null; then
    echo "the tests need root (they create network namespaces): re-running with sudo" >&2
    exec sudo -- "$0" "$@"
  fi
  echo "scripts/test.sh: the tests need root (they create network namespaces); run it as root" >&2
  exit 1
fi

scripts/install-deps.sh --fuzz
jobs=$(nproc)
started=$SECONDS

# A compiler cache, when the machine has one, makes repeated runs quick.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# run_suite DIR LABELS CMAKE_ARGS...: builds DIR and runs the tests whose
# label matches LABELS (a ctest regex).
run_suite() {
  local dir=$1 labels=$2; shift 2
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 -L "$labels"
  echo "-- $((SECONDS - started)) s so far"
}

echo "== release build"
run_suite build/release '.' -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== sanitizer build (ASan + UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/asan '.' -DCMAKE_BUILD_TYPE=Debug -DTRELVIX_SANITIZE=ON
echo "== ThreadSanitizer build (unit and end-to-end suites)"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build/tsan 'unit|e2e' -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVIX_TSAN=ON
echo "== fuzzing, a short fixed time per target"
scripts/fuzz.sh
echo "== all passed in $((SECONDS - started)) s"
