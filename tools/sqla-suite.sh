#!/usr/bin/env bash
# Runs SQLAlchemy's dialect compliance suite (tests_sqla/) against postgresql+tessera2
# on a throwaway cluster, or on the server named by TESSERA_SQLA_URL (a SQLAlchemy URL
# whose database holds the schemas test_schema and test_schema_2). Builds tessera2 into
# the virtual environment first unless TESSERA_NO_BUILD is set. Arguments go to pytest,
# e.g. ./tools/sqla-suite.sh -k ReturningTest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

venv=${TESSERA_VENV:-.venv}
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
venv=$(cd "$venv" && pwd)
pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)
"${pip[@]}" "pytest>=7" "sqlalchemy>=2.0"
if [ -z "${TESSERA_NO_BUILD:-}" ]; then
  "${pip[@]}" --force-reinstall --no-deps .
fi

url=${TESSERA_SQLA_URL:-}
if [ -z "$url" ]; then
  base=$(mktemp -d "${TMPDIR:-/tmp}/tessera-sqla-XXXXXX")
  chmod 755 "$base"
  cluster="$base/cluster"
  dsn=$("$venv/bin/python" tools/pgcluster.py start --dir "$cluster")
  cleanup() {
    "$venv/bin/python" "$root/tools/pgcluster.py" stop --dir "$cluster" >/dev/null || true
    rm -rf "$base"
  }
  trap cleanup EXIT
  "$venv/bin/python" - "$dsn" <<'PY'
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
  url=$("$venv/bin/python" - "$dsn" <<'PY'
import sys

from sqlalchemy.engine import URL

from tessera2.extensions import parse_dsn

p = parse_dsn(sys.argv[1])
url = URL.create(
    "postgresql+tessera2", username=p["user"], host=p["host"], port=int(p["port"]),
    database=p["dbname"],
)
print(url.render_as_string(hide_password=False))
PY
)
fi

cd tests_sqla
"$venv/bin/python" -m pytest --dburi "$url" "$@"
