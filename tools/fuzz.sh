#!/usr/bin/env bash
# Builds the libFuzzer targets of the pure cores with clang and fuzzes each one for the
# given number of seconds (default 30), starting from the seeds in fuzz/corpus/.
#
# Usage: tools/fuzz.sh [-j JOBS] [seconds] [target...]
#
#   -j JOBS   run up to JOBS targets at once (default 1: one after the other); each
#             target is one libFuzzer process, run under `nice`. `-j 0` runs every
#             target at once.
#
# Every target's output goes to build/fuzz/logs/<target>.log; at the end one line per
# target gives its executions, executions per second, coverage (edges, features),
# corpus size, inputs added and crashes. The exit status is non-zero when a target
# crashed or could not run. New inputs found go to build/fuzz/corpus/<target>, crashes
# to build/fuzz/artifacts/<target>-*; the committed seeds are only read.
# TESSERA_FUZZ_BUILD changes the build directory.
#
# The long run (every target for ten minutes, all at once):  tools/fuzz.sh -j 0 600
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=1
if [ "${1:-}" = "-j" ]; then
  jobs=${2:?tools/fuzz.sh: -j needs a number}
  shift 2
fi
seconds=${1:-30}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/fuzz_*.cpp; do
    name=${source#fuzz/}
    targets+=("${name%.cpp}")
  done
fi
[ "$jobs" -gt 0 ] || jobs=${#targets[@]}
build=${TESSERA_FUZZ_BUILD:-build/fuzz}

if ! command -v clang++ >/dev/null 2>&1; then
  echo "tools/fuzz.sh: clang++ not found (Debian: apt-get install clang)" >&2
  exit 2
fi

cmake -S . -B "$build" -DTESSERA_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
  -DSKBUILD_PROJECT_VERSION=0.0.0 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "${targets[@]}" -j "${TESSERA_BUILD_JOBS:-8}"

mkdir -p "$build/artifacts" "$build/logs"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

# One target: libFuzzer's own output to its log, the exit status to <log>.rc.
run_target() {
  local target=$1 log="$build/logs/$1.log"
  mkdir -p "$build/corpus/$target"
  local rc=0
  nice -n 10 "$build/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" \
    "$build/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1 || rc=$?
  echo "$rc" >"$log.rc"
}

# The figures of one finished target, from libFuzzer's final statistics.
report_target() {
  local target=$1 log="$build/logs/$1.log"
  local rc execs rate added done_line cov ft corp crashes
  rc=$(cat "$log.rc" 2>/dev/null || echo "?")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  added=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -1)
  done_line=$(grep -E '^#[0-9]+[[:space:]]+(DONE|NEW|REDUCE|pulse|INITED)' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$done_line")
  crashes=$(grep -cE '^==[0-9]+==ERROR|^SUMMARY: (Address|Undefined|Leak)Sanitizer|deadly signal|runtime error:' "$log" || true)
  [ "$rc" = "0" ] || [ "$crashes" -gt 0 ] || crashes=1
  printf '%-24s %12s execs %8s/s  cov %5s  ft %6s  corpus %5s  added %5s  crashes %s  (exit %s)\n' \
    "$target" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "${added:-?}" \
    "$crashes" "$rc"
  [ "$rc" = "0" ]
}

echo "== fuzzing ${#targets[@]} target(s) for ${seconds}s each, $jobs at a time"
running=0
for target in "${targets[@]}"; do
  echo "== $target for ${seconds}s (log: $build/logs/$target.log)"
  run_target "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
echo "== figures"
for target in "${targets[@]}"; do
  report_target "$target" || status=1
done
for target in "${targets[@]}"; do
  if [ "$(cat "$build/logs/$target.log.rc")" != "0" ]; then
    echo "== $target failed; the end of its log:"
    tail -40 "$build/logs/$target.log"
  fi
done
exit "$status"
