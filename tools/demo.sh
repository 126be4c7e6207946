#!/usr/bin/env bash
# Builds tessera2 into a virtual environment and runs the quick demo against the
# server named by TESSERA_DSN, or against a throwaway cluster kept in .demo-cluster
# (started for the demo and stopped after it).
set -euo pipefail
cd "$(dirname "$0")/.."

venv=${TESSERA_VENV:-.venv}
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
"$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps .

dsn=${TESSERA_DSN:-}
if [ -z "$dsn" ]; then
  cluster="$PWD/.demo-cluster"
  dsn=$("$venv/bin/python" tools/pgcluster.py start --dir "$cluster")
  # The cluster's files stay for the next run; the server does not keep running.
  trap '"$venv/bin/python" tools/pgcluster.py stop --dir "$cluster" >/dev/null' EXIT
fi
"$venv/bin/python" tools/demo.py "$dsn"
