#!/usr/bin/env bash
# Runs SQLAlchemy's dialect compliance suite (tests_sqla/) against postgresql+tessera2
# on a throwaway cluster, or on the server named by TESSERA_SQLA_URL (a SQLAlchemy URL
# whose database holds the schemas test_schema and test_schema_2). Sets up the same
# virtual environment as tools/test.sh (building tessera2 only when it changed).
# TESSERA_SQLA_DRIVER=tessera2_async runs it against the asyncio dialect instead.
# TESSERA_SQLA_SUITE=ext-asyncio runs SQLAlchemy's own tests of its asyncio extension
# (test/ext/asyncio of the source distribution of the installed version, fetched once
# with pip into build/sqla-tests/) instead of the compliance suite.
# Arguments go to pytest, e.g. ./tools/sqla-suite.sh -k ReturningTest.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
root=$PWD
# shellcheck source=tools/setup.sh
. tools/setup.sh
tessera_setup yes
# Absolute, as the suite runs from tests_sqla/ (not resolved: the venv's link is it).
case $TESSERA_VENV_PYTHON in
  /*) python=$TESSERA_VENV_PYTHON ;;
  *) python=$root/$TESSERA_VENV_PYTHON ;;
esac

url=${TESSERA_SQLA_URL:-}
if [ -z "$url" ]; then
  base=$(mktemp -d "${TMPDIR:-/tmp}/tessera-sqla-XXXXXX")
  chmod 755 "$base"
  cluster="$base/cluster"
  dsn=$("$python" tools/pgcluster.py start --dir "$cluster")
  cleanup() {
    "$python" "$root/tools/pgcluster.py" stop --dir "$cluster" >/dev/null || true
    rm -rf "$base"
  }
  trap cleanup EXIT
  "$python" - "$dsn" <<'PY'
import sys

import tessera2

conn = tessera2.connect(sys.argv[1])
conn.autocommit = True
with conn.cursor() as cur:
    for schema in ("test_schema", "test_schema_2"):
        cur.execute(f"CREATE SCHEMA IF NOT EXISTS {schema}")
    cur.execute("CREATE EXTENSION IF NOT EXISTS hstore")
conn.close()
PY
  url=$("$python" - "$dsn" "${TESSERA_SQLA_DRIVER:-tessera2}" <<'PY'
import sys

from sqlalchemy.engine import URL

from tessera2.extensions import parse_dsn

p = parse_dsn(sys.argv[1])
url = URL.create(
    f"postgresql+{sys.argv[2]}", username=p["user"], host=p["host"], port=int(p["port"]),
    database=p["dbname"],
)
print(url.render_as_string(hide_password=False))
PY
)
fi

case ${TESSERA_SQLA_SUITE:-compliance} in
  compliance)
    cd tests_sqla
    "$python" -m pytest --dburi "$url" "$@"
    ;;
  ext-asyncio)
    version=$("$python" -c 'import sqlalchemy; print(sqlalchemy.__version__)')
    tree=$root/build/sqla-tests/sqlalchemy-$version
    if [ ! -f "$tree/.complete" ]; then
      rm -rf "$tree"
      mkdir -p "$tree"
      "$python" -m pip download -q --disable-pip-version-check --no-deps --no-binary :all: \
        -d "$tree/sdist" "sqlalchemy==$version" >&2
      # Only the tests: SQLAlchemy itself is the installed one.
      tar -xzf "$tree"/sdist/*.tar.gz -C "$tree" --strip-components=1 "sqlalchemy-$version/test"
      # Its conftest loads the plugin from the source tree; ours loads the installed one.
      rm "$tree/test/conftest.py"
      cp tests_sqla/conftest.py "$tree/conftest.py"
      cat >"$tree/setup.cfg" <<'CFG'
[tool:pytest]
addopts = --tb native -r fxX -p no:warnings -p no:cacheprovider
python_files = test_*.py

[sqla_testing]
requirement_cls = test.requirements:DefaultRequirements
profile_file = test/profiles.txt
CFG
      touch "$tree/.complete"
    fi
    cd "$tree"
    "$python" -m pytest --dburi "$url" test/ext/asyncio "$@"
    ;;
  *)
    echo "TESSERA_SQLA_SUITE must be compliance or ext-asyncio" >&2
    exit 2
    ;;
esac
