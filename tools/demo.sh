#!/usr/bin/env bash
# Builds tessera2 into a virtual environment and runs the quick demo against the
# server named by TESSERA_DSN, or against a throwaway cluster (started for the demo
# and stopped after it; its files stay for the next run). Works from any directory;
# installs what the system lacks (as root; other users are told the command to run)
# and rebuilds only what changed since the last run (see tools/setup.sh).
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
# shellcheck source=tools/setup.sh
. tools/setup.sh
tessera_setup no
venv_python=$TESSERA_VENV_PYTHON

# Where the throwaway cluster lives: .demo-cluster in the clone, unless the server
# runs as another account (we are root: it runs as postgres) that cannot reach the
# clone, as in root's own home. Then a directory of its own under /tmp, named after
# the clone so that each clone keeps its cluster between runs.
demo_cluster_dir() {
  local here=$PWD
  if [ "$(id -u)" -ne 0 ] || runuser -u postgres -- test -x "$here" 2>/dev/null; then
    echo "$here/.demo-cluster"
    return
  fi
  local dir
  dir="${TMPDIR:-/tmp}/tessera2-demo-$(printf '%s' "$here" | sha256sum | cut -c1-12)"
  # Ours only: a directory someone else made (or a link) could hand the server's
  # files to them.
  if [ -L "$dir" ] || { [ -e "$dir" ] && [ "$(stat -c %U "$dir")" != postgres ] &&
    [ "$(stat -c %U "$dir")" != root ]; }; then
    echo "refusing to use $dir: it is not owned by root or postgres" >&2
    return 1
  fi
  echo "$dir"
}

dsn=${TESSERA_DSN:-}
if [ -z "$dsn" ]; then
  cluster=$(demo_cluster_dir)
  dsn=$("$venv_python" tools/pgcluster.py start --dir "$cluster")
  # The cluster's files stay for the next run; the server does not keep running.
  trap '"$venv_python" tools/pgcluster.py stop --dir "$cluster" >/dev/null' EXIT
fi
"$venv_python" tools/demo.py "$dsn"
