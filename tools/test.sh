#!/usr/bin/env bash
# Builds tessera2 into a virtual environment and runs the test suite against a
# throwaway PostgreSQL cluster. Arguments go to pytest. Works from any directory;
# installs what the system lacks (as root; other users are told the command to run)
# and rebuilds only what changed since the last run (see tools/setup.sh).
#
# TESSERA_SANITIZE=address,undefined builds the extension with AddressSanitizer and
# UndefinedBehaviorSanitizer (in .venv-sanitize) and runs the suite with the runtime
# preloaded into the interpreter.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
# shellcheck source=tools/setup.sh
. tools/setup.sh
tessera_setup yes
venv_python=$TESSERA_VENV_PYTHON

sanitize=${TESSERA_SANITIZE:-}
if [ -n "$sanitize" ]; then
  runtime=""
  case ",$sanitize," in
    *,address,*)
      runtime=$(g++ -print-file-name=libasan.so)
      # The C++ runtime too: AddressSanitizer's interceptor of C++ throws finds the real
      # one only if the library is there from the start (greenlet, under SQLAlchemy's
      # asyncio, throws). Not in the leak runs, whose modules use no greenlet and
      # whose LeakSanitizer trips over it at a child's exit.
      case ":${TESSERA_ASAN_OPTIONS:-}:" in
        *:detect_leaks=1:*) ;;
        *) runtime="$runtime $(g++ -print-file-name=libstdc++.so)" ;;
      esac
      ;;
  esac
  # The interpreter itself is not instrumented; leak detection is the business of
  # tools/leaks.sh, which sets TESSERA_ASAN_OPTIONS (and the interpreter's allocator).
  export ASAN_OPTIONS="${TESSERA_ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:strict_string_checks=1}"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  if [ -n "$runtime" ]; then
    exec env LD_PRELOAD="$runtime" "$venv_python" -m pytest "$@"
  fi
fi
exec "$venv_python" -m pytest "$@"
