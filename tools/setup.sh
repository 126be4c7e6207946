# Set-up shared by tools/demo.sh and tools/test.sh (sourced, not run): installs the
# system packages the build and the throwaway server need, creates the virtual
# environment (again, when it is broken) and builds tessera2 into it only when the
# sources or the build settings changed since the last build.
#
# Settings (environment):
#   TESSERA_PYTHON    interpreter the venv is made from (default python3)
#   TESSERA_VENV      venv directory (default .venv, .venv-sanitize for sanitizer builds)
#   TESSERA_SANITIZE  sanitizers for the extension, e.g. address,undefined
#   TESSERA_WERROR    ON turns compiler warnings into errors
#
# After tessera_setup, TESSERA_VENV_PYTHON is the venv's interpreter.

# The Debian packages behind each requirement; probes say whether it is met.
tessera_missing_packages() {
  local py=$1 missing=()
  if ! command -v "$py" >/dev/null 2>&1; then
    missing+=(python3 python3-venv python3-dev)
  else
    "$py" -c 'import ensurepip, venv' >/dev/null 2>&1 || missing+=(python3-venv)
    "$py" -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h")))' \
      >/dev/null 2>&1 || missing+=(python3-dev)
  fi
  command -v g++ >/dev/null 2>&1 || missing+=(g++)
  command -v cmake >/dev/null 2>&1 || missing+=(cmake)
  # The build runs in the venv (its tree is kept), so CMake's build tool comes from the system.
  command -v make >/dev/null 2>&1 || command -v ninja >/dev/null 2>&1 || missing+=(make)
  command -v pg_config >/dev/null 2>&1 || missing+=(libpq-dev)
  # The server programs of the throwaway cluster, found as tools/pgcluster.py does.
  local bindir
  bindir=$(pg_config --bindir 2>/dev/null || true)
  if ! { [ -n "$bindir" ] && [ -x "$bindir/initdb" ]; } &&
    ! compgen -G '/usr/lib/postgresql/*/bin/initdb' >/dev/null; then
    missing+=(postgresql)
  fi
  command -v openssl >/dev/null 2>&1 || missing+=(openssl)
  echo "${missing[@]}"
}

tessera_install_packages() {
  local py=$1 missing
  missing=$(tessera_missing_packages "$py")
  [ -z "$missing" ] && return 0
  if [ "$EUID" -ne 0 ]; then
    local command="apt-get update && apt-get install -y --no-install-recommends $missing"
    echo "tessera2 needs these system packages: $missing" >&2
    echo "Install them as root with:" >&2
    echo "    su -c '$command'" >&2
    echo "or, where sudo is set up (Debian has no sudo by default):" >&2
    echo "    sudo sh -c '$command'" >&2
    echo "then run $0 again." >&2
    return 1
  fi
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "tessera2 needs: $missing (Debian package names; see Requirements in README.md)" >&2
    return 1
  fi
  echo "== installing system packages: $missing" >&2
  export DEBIAN_FRONTEND=noninteractive
  # shellcheck disable=SC2086  # one word per package
  apt-get update -q >&2 && apt-get install -y -q --no-install-recommends $missing >&2 || return 1
  missing=$(tessera_missing_packages "$py")
  if [ -n "$missing" ]; then
    echo "still missing after apt-get install: $missing" >&2
    return 1
  fi
}

# The oldest versions the build accepts; an older one is said plainly before anything
# is compiled (Debian 11, for one, has GCC 10, libpq 13 and Python 3.9).
tessera_version_at_least() {
  # tessera_version_at_least FOUND WANTED: both dotted numbers.
  [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -1)" = "$2" ]
}

tessera_check_minimums() {
  local py=$1 problems=() found cxx=${CXX:-g++}
  found=$("$py" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])' 2>/dev/null || echo "")
  if [ -n "$found" ] && ! tessera_version_at_least "$found" 3.10; then
    problems+=("Python 3.10 or newer ($py is $found; TESSERA_PYTHON names another interpreter)")
  fi
  if command -v "$cxx" >/dev/null 2>&1; then
    local banner
    banner=$("$cxx" --version 2>/dev/null | head -1)
    found=$(echo "$banner" | grep -oE '[0-9]+\.[0-9]+(\.[0-9]+)?' | head -1)
    if [[ $banner == *clang* ]]; then
      tessera_version_at_least "${found:-0}" 14 ||
        problems+=("Clang 14 or newer, or GCC 11 or newer ($cxx is Clang $found)")
    else
      tessera_version_at_least "${found:-0}" 11 ||
        problems+=("GCC 11 or newer, or Clang 14 or newer ($cxx is GCC $found)")
    fi
  fi
  if command -v cmake >/dev/null 2>&1; then
    found=$(cmake --version 2>/dev/null | grep -oE '[0-9]+\.[0-9]+(\.[0-9]+)?' | head -1)
    tessera_version_at_least "${found:-0}" 3.18 ||
      problems+=("CMake 3.18 or newer (cmake is $found)")
  fi
  if command -v pg_config >/dev/null 2>&1; then
    found=$(pg_config --version 2>/dev/null | grep -oE '[0-9]+(\.[0-9]+)?' | head -1)
    tessera_version_at_least "${found:-0}" 14 ||
      problems+=("the headers of libpq 14 or newer (pg_config reports libpq $found)")
  fi
  [ ${#problems[@]} -eq 0 ] && return 0
  echo "tessera2 cannot be built here; it needs:" >&2
  local problem
  for problem in "${problems[@]}"; do
    echo "  - $problem" >&2
  done
  echo "Install newer versions, or install a tessera2 wheel, which needs none of them." >&2
  return 1
}

# A venv is usable when its interpreter runs, has pip, and is the version of the
# interpreter it should come from. Anything else (an interrupted creation, a venv made
# without ensurepip, a Python upgraded underneath) is rebuilt from scratch.
tessera_venv_ok() {
  local py=$1 venv=$2 want
  want=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])') || return 1
  [ -x "$venv/bin/python" ] &&
    "$venv/bin/python" -c "import pip, sys; sys.exit('%d.%d' % sys.version_info[:2] != '$want')" \
      >/dev/null 2>&1
}

tessera_make_venv() {
  local py=$1 venv=$2
  tessera_venv_ok "$py" "$venv" && return 0
  if [ -e "$venv" ]; then
    echo "== $venv is not a working virtual environment; making it again" >&2
    rm -rf "$venv"
  fi
  if ! "$py" -m venv "$venv" >&2 || ! tessera_venv_ok "$py" "$venv"; then
    rm -rf "$venv"
    echo "could not create a virtual environment with $py" >&2
    return 1
  fi
}

# What the build depends on: every file under src/ and the build files, plus the
# settings. The extension is rebuilt (incrementally, in build/venv, build/venv-sanitize, ...) only when it changes.
tessera_source_stamp() {
  local py=$1
  {
    find src CMakeLists.txt pyproject.toml -type f ! -name '*.pyc' ! -path '*/__pycache__/*' \
      -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
    echo "sanitize=${TESSERA_SANITIZE:-} werror=${TESSERA_WERROR:-OFF} python=$(command -v "$py")"
  } | sha256sum | cut -d' ' -f1
}

# The requirements of the "test" extra in pyproject.toml, one per line.
tessera_test_requirements() {
  "$TESSERA_VENV_PYTHON" - <<'PY'
import re
text = open("pyproject.toml", encoding="utf-8").read()
extras = text.split("[project.optional-dependencies]", 1)[1].split("\n[", 1)[0]
found = re.search(r"^test\s*=\s*\[(.*?)\]", extras, re.S | re.M)
print("\n".join(re.findall(r'"([^"]+)"', found.group(1))) if found else "pytest>=7")
PY
}

tessera_setup() {
  local want_pytest=$1
  local py=${TESSERA_PYTHON:-python3}
  local venv
  if [ -n "${TESSERA_SANITIZE:-}" ]; then
    venv=${TESSERA_VENV:-.venv-sanitize}
  else
    venv=${TESSERA_VENV:-.venv}
  fi
  tessera_install_packages "$py" || return 1
  tessera_check_minimums "$py" || return 1
  tessera_make_venv "$py" "$venv" || return 1
  TESSERA_VENV_PYTHON="$venv/bin/python"
  local pip=("$TESSERA_VENV_PYTHON" -m pip install -q --disable-pip-version-check)

  # The build backend lives in the venv so that the build directory can be reused
  # between runs (an isolated build would start from nothing every time).
  local tools=()
  "$TESSERA_VENV_PYTHON" -c 'import scikit_build_core' >/dev/null 2>&1 ||
    tools+=("scikit-build-core>=0.11")
  if [ ${#tools[@]} -gt 0 ]; then
    echo "== installing into $venv: ${tools[*]}" >&2
    "${pip[@]}" "${tools[@]}" >&2 || return 1
  fi
  # What the suite needs is the "test" extra of pyproject.toml; it is installed again
  # only when that list changes.
  if [ "$want_pytest" = yes ]; then
    local test_reqs reqs_file="$venv/.tessera-test-requirements"
    test_reqs=$(tessera_test_requirements)
    if [ ! -f "$reqs_file" ] || [ "$(cat "$reqs_file")" != "$test_reqs" ]; then
      echo "== installing the test requirements into $venv" >&2
      # shellcheck disable=SC2086
      "${pip[@]}" $test_reqs >&2 || return 1
      echo "$test_reqs" >"$reqs_file"
    fi
  fi

  local stamp_file="$venv/.tessera-build-stamp" stamp
  stamp=$(tessera_source_stamp "$py")
  if [ -f "$stamp_file" ] && [ "$(cat "$stamp_file")" = "$stamp" ] &&
    "$TESSERA_VENV_PYTHON" -c 'import tessera2._tessera' >/dev/null 2>&1; then
    return 0
  fi
  echo "== building tessera2 into $venv" >&2
  rm -f "$stamp_file"
  local sanitize=${TESSERA_SANITIZE:-}
  TESSERA_SANITIZE="${sanitize//,/;}" TESSERA_WERROR="${TESSERA_WERROR:-OFF}" \
    CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-8}" \
    "${pip[@]}" --no-deps --no-build-isolation \
    --config-settings=build-dir="build/$(basename "$venv" | sed 's/^\.//')" . >&2 || return 1
  echo "$stamp" >"$stamp_file"
}
