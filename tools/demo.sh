#!/usr/bin/env bash
# Builds tessera2 into a virtual environment and runs the quick demo against the
# server named by TESSERA_DSN, or against a throwaway cluster kept in .demo-cluster.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=${TESSERA_VENV:-.venv}
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
"$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps .

dsn=${TESSERA_DSN:-}
if [ -z "$dsn" ]; then
  dsn=$("$venv/bin/python" tools/pgcluster.py start --dir "$PWD/.demo-cluster")
fi
exec "$venv/bin/python" tools/demo.py "$dsn"
