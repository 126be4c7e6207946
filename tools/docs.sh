#!/usr/bin/env bash
# Builds the documentation site into docs/_build/html (warnings are errors), then
# runs every Python example of the guide against a throwaway server.
#
#   tools/docs.sh            build and run the examples
#   tools/docs.sh --browse   also open the built site in headless Chromium and check
#                            its navigation and search (as root, installs Debian's
#                            chromium when it is missing)
#
# The package is built into .venv-docs the way tools/test.sh builds it (incrementally;
# see tools/setup.sh).
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."

browse=0
for arg in "$@"; do
  case "$arg" in
    --browse) browse=1 ;;
    *) echo "usage: tools/docs.sh [--browse]" >&2; exit 2 ;;
  esac
done

export TESSERA_VENV=${TESSERA_DOCS_VENV:-.venv-docs}
# shellcheck source=tools/setup.sh
. tools/setup.sh
tessera_setup no
python=$TESSERA_VENV_PYTHON
if ! "$python" -c 'import sphinx, furo, myst_parser, sqlalchemy, pandas, greenlet, opentelemetry.sdk' \
  >/dev/null 2>&1; then
  echo "== installing the documentation tools into $TESSERA_VENV" >&2
  "$python" -m pip install -q --disable-pip-version-check \
    "sphinx>=7" furo "myst-parser>=2" "sqlalchemy>=2.0" "pandas>=2.0" greenlet \
    "opentelemetry-api>=1.20" "opentelemetry-sdk>=1.20"
fi

rm -rf docs/_build/html
"$python" -m sphinx -W --keep-going -q -b html docs docs/_build/html
echo "site built in docs/_build/html"
"$python" tools/docs_examples.py
if [ "$browse" = 1 ]; then
  if ! command -v chromium >/dev/null 2>&1; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "the browser check needs Chromium: sudo apt-get install -y chromium" >&2
      exit 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q chromium >/dev/null ||
      { apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q chromium >/dev/null; }
  fi
  "$python" tools/docs_browse.py docs/_build/html
fi
