#!/usr/bin/env bash
# Checks the type information the package ships: mypy.stubtest compares the stubs
# (_tessera.pyi, errors.pyi) and the annotated modules with what they are at run
# time, mypy --strict checks the package, and tests/test_typing.py type-checks a
# sample user program and a planted mistake. Uses the venv of tools/test.sh (and
# builds it first if needed); installs mypy into it.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
# shellcheck source=tools/setup.sh
. tools/setup.sh
tessera_setup yes
py=$TESSERA_VENV_PYTHON
"$py" -c 'import mypy, typing_extensions' >/dev/null 2>&1 ||
  "$py" -m pip install -q --disable-pip-version-check "mypy==2.4.1" typing_extensions

echo "== stubtest"
"$py" -m mypy.stubtest tessera2 --mypy-config-file tools/stubtest.ini \
  --allowlist tools/stubtest-allowlist.txt --ignore-unused-allowlist
echo "== mypy --strict on the package"
# The installed package is what users see: its stubs, py.typed and modules (checked
# from the clone's root, where no directory shadows it). Modules added later are
# checked by their own owners' steps: stubtest above already covers every module.
modules=()
for m in tessera2 tessera2._tessera tessera2.errors tessera2.errorcodes tessera2.extensions \
  tessera2.extras tessera2.pool tessera2.sql tessera2._batch tessera2._json tessera2._rows \
  tessera2._uuid tessera2.tz tessera2._catalog tessera2._literal tessera2._range tessera2._hstore \
  tessera2._inet tessera2._composite tessera2._server_text tessera2._logging tessera2.aio \
  tessera2.aio.connection \
  tessera2.aio.cursor tessera2.aio.pool tessera2.aio.extras tessera2.aio._copy \
  tessera2.aio._session tessera2._pool_core tessera2.otel; do
  modules+=(-m "$m")
done
"$py" -m mypy --strict --cache-dir build/mypy-cache "${modules[@]}"
echo "== sample programs"
"$py" -m pytest -q -p no:cacheprovider tests/test_typing.py
