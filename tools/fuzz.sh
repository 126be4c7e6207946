#!/usr/bin/env bash
# Builds the libFuzzer targets of the pure cores with clang and runs each one for the
# given number of seconds (default 30), starting from the seeds in fuzz/corpus/.
# Usage: tools/fuzz.sh [seconds] [target...]
#
# New inputs found go to build/fuzz/corpus/<target>, crashes to build/fuzz/artifacts;
# the committed seeds are only read. TESSERA_FUZZ_BUILD changes the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/fuzz_*.cpp; do
    name=${source#fuzz/}
    targets+=("${name%.cpp}")
  done
fi
build=${TESSERA_FUZZ_BUILD:-build/fuzz}

if ! command -v clang++ >/dev/null 2>&1; then
  echo "tools/fuzz.sh: clang++ not found (Debian: apt-get install clang)" >&2
  exit 2
fi

cmake -S . -B "$build" -DTESSERA_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
  -DSKBUILD_PROJECT_VERSION=0.0.0 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "${targets[@]}" -j "$(nproc 2>/dev/null || echo 2)"

mkdir -p "$build/artifacts"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
for target in "${targets[@]}"; do
  echo "== $target for ${seconds}s"
  mkdir -p "$build/corpus/$target"
  "$build/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" \
    "$build/corpus/$target" "fuzz/corpus/$target"
done
