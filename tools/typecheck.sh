#!/usr/bin/env bash
# Checks the type information the package ships: mypy.stubtest compares the stubs
# (_tessera.pyi, errors.pyi) and the annotated modules with what they are at run
# time, mypy --strict checks the package, and tests/package/test_typing.py type-checks
# a sample user program and a planted mistake. Uses the venv of tools/test.sh (and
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
# The installed package is what users see: its stubs, py.typed and every module of it,
# found by walking the installed package (checked from the clone's root, where no
# directory shadows it), so a new module is checked from the day it is added.
py_path="$(cd "$(dirname "$py")" && pwd)/$(basename "$py")"
mapfile -t found < <(cd / && "$py_path" -c 'import pkgutil, tessera2
print("tessera2")
for m in pkgutil.walk_packages(tessera2.__path__, "tessera2."):
    print(m.name)')
[ "${#found[@]}" -gt 1 ] || {
  echo "tools/typecheck.sh: no modules found in the installed package" >&2
  exit 1
}
modules=()
for m in "${found[@]}"; do
  modules+=(-m "$m")
done
echo "${#found[@]} modules"
"$py" -m mypy --strict --cache-dir build/mypy-cache "${modules[@]}"
echo "== sample programs"
"$py" -m pytest -q -p no:cacheprovider tests/package/test_typing.py
