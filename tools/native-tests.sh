#!/usr/bin/env bash
# Builds and runs the native tests of the pure cores (no Python, no libpq needed at run
# time) with AddressSanitizer and UBSan. Arguments select tests by name fragment.
#
# TESSERA_NATIVE_BUILD   build directory (default build/native)
# TESSERA_SANITIZE       sanitizers, default "address;undefined"; empty builds without
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TESSERA_NATIVE_BUILD:-build/native}
sanitize=${TESSERA_SANITIZE-address;undefined}

# The project's configure also looks for the interpreter's headers and libpq; the
# version, normally supplied by the Python build backend, is given here.
cmake -S . -B "$build" -DTESSERA_NATIVE_TESTS=ON -DSKBUILD_PROJECT_VERSION=0.0.0 \
  -DCMAKE_BUILD_TYPE=Debug -DTESSERA_SANITIZE="${sanitize//,/;}" \
  -DTESSERA_WERROR="${TESSERA_WERROR:-OFF}" >/dev/null
cmake --build "$build" --target tessera_native_tests -j "${TESSERA_JOBS:-$(nproc 2>/dev/null || echo 2)}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
exec "$build/tessera_native_tests" "$@"
