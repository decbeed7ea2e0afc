#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/, clang 19 + libFuzzer + ASan/UBSan) and runs
# each of them for a fixed time, as many at once as there are cores. Fails on
# any crash, sanitizer report, timeout or out-of-memory finding; the inputs
# that caused them are kept under build/fuzz/findings/.
#
#   scripts/fuzz.sh                  every target, the default time each
#   scripts/fuzz.sh --long SECONDS   every target, SECONDS each
#   scripts/fuzz.sh [...] TARGET...  only these targets (names as in fuzz/)
#
# Inputs found during a run go to a temporary working corpus that is deleted
# afterwards: the seeds in fuzz/corpus/ are only read.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=25
targets=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --long) seconds=${2:?--long needs a number of seconds}; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]] || { echo "fuzz.sh: --long takes a whole number of seconds" >&2; exit 2; }

scripts/install-deps.sh --fuzz

build=$root/build/fuzz
started=$SECONDS
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DTRELVIX_FUZZ=ON -DTRELVIX_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" >/dev/null
cmake --build "$build" --target fuzz_all
echo "== build: $((SECONDS - started)) s"

[[ ${#targets[@]} -gt 0 ]] || mapfile -t targets < "$build/fuzz/targets.txt"
work=$(mktemp -d /tmp/trelvix-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
findings=$build/findings
rm -rf "$findings"
# Readable stacks: the newest versioned llvm-symbolizer (the unversioned
# name is not found by the clang 19 runtime).
symbolizer=$(ls /usr/bin/llvm-symbolizer-* 2>/dev/null | sort -V | tail -1 || true)
[[ -n $symbolizer ]] && export ASAN_SYMBOLIZER_PATH=$symbolizer UBSAN_SYMBOLIZER_PATH=$symbolizer
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_target() {
  local t=$1 dir=$work/$1
  mkdir -p "$dir/corpus" "$dir/artifacts"
  local args=("$dir/corpus")
  [[ -d fuzz/corpus/$t ]] && args+=("fuzz/corpus/$t")
  [[ -f fuzz/$t.dict ]] && args+=("-dict=fuzz/$t.dict")
  # New inputs land in the first directory, the temporary one.
  set +e
  "$build/fuzz/fuzz_$t" "${args[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" >"$dir/log" 2>&1
  echo $? >"$dir/status"
  set -e
}

echo "== fuzzing ${#targets[@]} targets, ${seconds} s each"
started=$SECONDS
jobs=$(nproc)
for t in "${targets[@]}"; do
  [[ -x $build/fuzz/fuzz_$t ]] || { echo "fuzz.sh: no target '$t'" >&2; exit 2; }
  while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n || true; done
  run_target "$t" &
done
wait
echo "== fuzzing: $((SECONDS - started)) s"

failed=0
printf '%-20s %12s %10s %8s  %s\n' target execs exec/s new result
for t in "${targets[@]}"; do
  dir=$work/$t
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)
  found=$(find "$dir/corpus" -type f | wc -l)
  artifacts=$(find "$dir/artifacts" -type f | wc -l)
  result=ok
  if [[ $(cat "$dir/status") -ne 0 || $artifacts -gt 0 ]]; then
    result="FAILED (status $(cat "$dir/status"))"
    failed=1
    mkdir -p "$findings/$t"
    cp "$dir/log" "$findings/$t/log"
    cp "$dir/artifacts/"* "$findings/$t/" 2>/dev/null || true
  fi
  printf '%-20s %12s %10s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$found" "$result"
done

if [[ $failed -ne 0 ]]; then
  for t in "${targets[@]}"; do
    [[ -f $findings/$t/log ]] || continue
    echo "== $t: last lines of the log (everything in $findings/$t)"
    grep -v '^#[0-9]' "$findings/$t/log" | tail -40
  done
  exit 1
fi
