#!/usr/bin/env bash
# Builds tessera2 into a virtual environment and runs the test suite against a
# throwaway PostgreSQL cluster. Arguments go to pytest.
#
# TESSERA_SANITIZE=address,undefined builds the extension with AddressSanitizer and
# UndefinedBehaviorSanitizer (in .venv-sanitize) and runs the suite with the runtime
# preloaded into the interpreter.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=${TESSERA_SANITIZE:-}
if [ -n "$sanitize" ]; then
  venv=${TESSERA_VENV:-.venv-sanitize}
else
  venv=${TESSERA_VENV:-.venv}
fi

[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)
"${pip[@]}" --upgrade pip
# The test extras: SQLAlchemy, Alembic and pandas for the dialect's tests.
"${pip[@]}" "pytest>=7" "sqlalchemy>=2.0" "alembic>=1.12" "pandas>=2.0"
TESSERA_SANITIZE="${sanitize//,/;}" TESSERA_WERROR="${TESSERA_WERROR:-OFF}" \
  "${pip[@]}" --force-reinstall --no-deps .

if [ -n "$sanitize" ]; then
  runtime=""
  case ",$sanitize," in
    *,address,*) runtime=$(g++ -print-file-name=libasan.so) ;;
  esac
  # The interpreter itself is not instrumented and keeps objects alive at exit, so
  # leak reports would only show the interpreter's own allocations.
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  if [ -n "$runtime" ]; then
    exec env LD_PRELOAD="$runtime" "$venv/bin/python" -m pytest "$@"
  fi
fi
exec "$venv/bin/python" -m pytest "$@"
