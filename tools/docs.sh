#!/usr/bin/env bash
# Builds the documentation site into docs/_build/html (warnings are errors), then
# runs every Python example of the guide against a throwaway server.
#
#   tools/docs.sh            build and run the examples
#   tools/docs.sh --browse   also open the built site in headless Chromium and check
#                            its navigation and search (needs Debian's chromium)
set -euo pipefail
cd "$(dirname "$0")/.."

browse=0
for arg in "$@"; do
  case "$arg" in
    --browse) browse=1 ;;
    *) echo "usage: tools/docs.sh [--browse]" >&2; exit 2 ;;
  esac
done

venv=${TESSERA_DOCS_VENV:-.venv-docs}
if ! "$venv/bin/python" -m pip --version >/dev/null 2>&1; then
  rm -rf "$venv"
  python3 -m venv "$venv"
fi
pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)
"${pip[@]}" "sphinx>=7" "furo" "myst-parser>=2"
"${pip[@]}" ".[pandas]"

rm -rf docs/_build/html
"$venv/bin/python" -m sphinx -W --keep-going -q -b html docs docs/_build/html
echo "site built in docs/_build/html"
"$venv/bin/python" tools/docs_examples.py
if [ "$browse" = 1 ]; then
  "$venv/bin/python" tools/docs_browse.py docs/_build/html
fi
