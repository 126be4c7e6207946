#!/usr/bin/env bash
# The two leak checks of the native core.
#
# Usage: tools/leaks.sh [--short] [refs|lsan]
#
#  refs  Reference-leak run: the test modules repeated in one process on the debug
#        interpreter (Debian: apt-get install python3-dbg), with the core built for it
#        in .venv-dbg. sys.gettotalrefcount() and sys.getallocatedblocks() are read
#        after every repeat; a module whose counts grow in every checked repeat fails
#        (tools/refleaks.py). Full: every module, 3 warm-up + 3 checked repeats;
#        --short: the modules of SHORT_MODULES, 2 + 3.
#  lsan  The suite under LeakSanitizer on the ASan+UBSan build (.venv-sanitize): the
#        interpreter allocates with plain malloc (PYTHONMALLOC=malloc), so a Python
#        object the core forgets to release is a leaked block too. tools/lsan.supp
#        holds the suppressions (interpreter and system libraries only). --short: the
#        modules of SHORT_MODULES.
#
# Without refs/lsan both run. TESSERA_DBG_PYTHON names the debug interpreter.
set -euo pipefail
cd "$(dirname "$0")/.."

short=0
checks=()
for arg in "$@"; do
  case "$arg" in
    --short) short=1 ;;
    refs | lsan) checks+=("$arg") ;;
    *)
      echo "usage: tools/leaks.sh [--short] [refs|lsan]" >&2
      exit 2
      ;;
  esac
done
[ ${#checks[@]} -gt 0 ] || checks=(refs lsan)

# What the short form repeats: the execution, fetching, conversion (text and binary),
# adaptation, error, COPY, notification, two-phase, large-object and pgoutput paths of
# the core.
SHORT_MODULES=(
  tests/cursor/test_execute.py tests/cursor/test_fetch.py tests/cursor/test_cursor.py
  tests/types/test_typecast.py tests/types/test_types_basic.py tests/types/test_types_array.py
  tests/types/test_adapters.py tests/types/test_quoting.py tests/errors/test_errors.py
  tests/copy/test_copy.py tests/notifications/test_notify.py tests/session/test_tpc.py
  tests/lobject/test_lobject.py tests/connection/test_connection_async.py
  tests/types/test_typecast_binary.py tests/types/test_binary_results.py
  tests/replication/test_pgoutput.py
)
# Modules left out of the reference-leak run: they restart or replace servers,
# which only measures how long the run takes.
REFS_SKIP=(--deselect tests/connection/test_server_restart.py
  --deselect tests/package/test_harness.py --deselect tests/replication/test_pgoutput_faults.py)

status=0

run_refs() {
  local python=${TESSERA_DBG_PYTHON:-}
  if [ -z "$python" ]; then
    python=$(command -v python3-dbg || true)
  fi
  if [ -z "$python" ]; then
    echo "tools/leaks.sh: no debug interpreter (Debian: apt-get install python3-dbg)" >&2
    return 2
  fi
  local venv=.venv-dbg
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  local pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)
  # The test extra minus what has no build for a debug interpreter (numpy, pandas,
  # sqlalchemy, mypy): their modules skip.
  "${pip[@]}" "pytest>=7" "hypothesis>=6"
  TESSERA_SANITIZE="" TESSERA_WERROR="${TESSERA_WERROR:-OFF}" \
    "${pip[@]}" --force-reinstall --no-deps .
  local args
  if [ "$short" = 1 ]; then
    args=(--warmups 2 --checks 3 "${SHORT_MODULES[@]}")
  else
    args=(--warmups 3 --checks 3 "${REFS_SKIP[@]}" tests/)
  fi
  echo "== reference-leak run ($("$venv/bin/python" -c 'import sys; print(sys.version.split()[0])')d)"
  "$venv/bin/python" tools/refleaks.py "${args[@]}" -q -p no:cacheprovider
}

run_lsan() {
  local modules=(tests/)
  [ "$short" = 0 ] || modules=("${SHORT_MODULES[@]}")
  echo "== the suite under LeakSanitizer"
  PYTHONMALLOC=malloc \
    TESSERA_ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1" \
    LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp:print_suppressions=1" \
    TESSERA_SANITIZE=address,undefined ./tools/test.sh -q -p no:cacheprovider "${modules[@]}"
  # A clean run proves something only if a forgotten object is reported: check that
  # on one made on purpose, in the same interpreter and with the same settings.
  local runtime
  runtime=$(g++ -print-file-name=libasan.so)
  if env LD_PRELOAD="$runtime" PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=1 \
    LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp" .venv-sanitize/bin/python -c \
    'import ctypes; ctypes.pythonapi.Py_IncRef(ctypes.py_object(bytearray(100)))' \
    >/dev/null 2>&1; then
    echo "tools/leaks.sh: LeakSanitizer did not report a leaked object; the run proves nothing" >&2
    return 1
  fi
  echo "== LeakSanitizer reports a leaked object made on purpose: the check works"
}

for check in "${checks[@]}"; do
  "run_$check" || status=1
done
exit "$status"
