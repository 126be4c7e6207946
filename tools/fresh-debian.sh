#!/usr/bin/env bash
# Checks on a fresh Debian bookworm (a debootstrap minbase chroot, as root on this
# machine) what a new user meets. Two checks:
#
#   tools/fresh-debian.sh readme [--quick]
#       A clone of the current commit in /root and in an ordinary user's home, on a
#       system with nothing but Debian's minimal base, git and python3. The ordinary
#       user is first told which command installs what is missing (and the command
#       fails); then root runs the README's two commands from /, and runs them again:
#       the second run must not build anything. A venv left without pip is rebuilt.
#       Last, the ordinary user runs both commands in their own clone. After the
#       commands, root and the ordinary user each take the README's way to a first
#       query (a throwaway server through `python -m tessera2.testing`), and the
#       install command the ordinary user was told is run as root. --quick runs the
#       suite's module tests instead of the whole suite on the second runs.
#
#   tools/fresh-debian.sh wheel WHEEL
#       The wheel installed into a fresh venv on a system without libpq (python3 and
#       python3-venv only) connects to a throwaway server started on this machine and
#       runs a query.
#
# Needs root, debootstrap (installed when missing) and Debian's mirror. The base
# system is made once and kept in $TESSERA_CHROOT_CACHE (default
# /var/tmp/tessera2-chroot); every check unpacks a fresh copy of it and removes it.
set -euo pipefail
repo=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
cache=${TESSERA_CHROOT_CACHE:-/var/tmp/tessera2-chroot}
mirror=${TESSERA_DEBIAN_MIRROR:-http://deb.debian.org/debian}
base_tar=$cache/bookworm-minbase.tar

if [ "$(id -u)" -ne 0 ]; then
  echo "tools/fresh-debian.sh makes chroots: run it as root" >&2
  exit 1
fi

make_base() {
  [ -f "$base_tar" ] && return 0
  mkdir -p "$cache"
  command -v debootstrap >/dev/null 2>&1 ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap >/dev/null
  local dir
  dir=$(mktemp -d "$cache/base.XXXXXX")
  # mktemp makes the directory for its owner alone; the chroot's / must be open to
  # the ordinary user the README check runs as.
  chmod 755 "$dir"
  echo "== debootstrap bookworm (minbase) from $mirror"
  debootstrap --variant=minbase bookworm "$dir" "$mirror" >"$cache/debootstrap.log" 2>&1 || {
    tail -20 "$cache/debootstrap.log" >&2
    return 1
  }
  tar -C "$dir" -cf "$base_tar.tmp" . && mv "$base_tar.tmp" "$base_tar"
  rm -rf "$dir"
}

root=""
cleanup() {
  [ -n "$root" ] || return 0
  local m
  for m in dev/shm dev/pts dev sys proc; do
    mountpoint -q "$root/$m" && umount -l "$root/$m"
  done
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT

new_root() {
  make_base
  root=$(mktemp -d "$cache/run.XXXXXX")
  tar -C "$root" -xf "$base_tar"
  # Whatever mode the archive's "./" carried (a cache made before the chmod above).
  chmod 755 "$root"
  mount -t proc proc "$root/proc"
  mount -t sysfs sys "$root/sys"
  mount --bind /dev "$root/dev"
  mount --bind /dev/pts "$root/dev/pts"
  mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  trust_host_network
}

# The network this machine is on may reach the package index only through a proxy
# whose certificate authority the machine trusts (pip's `cert` setting here). The
# chroot is given the same trust for pip, and nothing else of this machine's set-up.
host_pip_cert=${TESSERA_CHROOT_PIP_CERT-${PIP_CERT:-$(pip config list 2>/dev/null |
  sed -n "s/^global\.cert='\(.*\)'\$/\1/p" | head -1)}}
pip_env=()
trust_host_network() {
  if [ -n "$host_pip_cert" ] && [ -f "$host_pip_cert" ]; then
    cp "$host_pip_cert" "$root/etc/tessera2-host-ca.crt"
    chmod 644 "$root/etc/tessera2-host-ca.crt"
    pip_env=(PIP_CERT=/etc/tessera2-host-ca.crt)
  fi
}

# A clean environment, as a login would give.
in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb "${pip_env[@]}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
as_user() {
  chroot "$root" /usr/bin/env -i LANG=C.UTF-8 TERM=dumb "${pip_env[@]}" \
    PATH=/usr/local/bin:/usr/bin:/bin /usr/sbin/runuser -u tess -- /bin/bash -c "export HOME=/home/tess; $1"
}

apt_in_root() {
  in_root apt-get update -q >/dev/null
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@" \
    >/dev/null
}

# Runs a command in the chroot, prints how long it took, keeps its output in a file.
timed() {
  local label=$1 log=$2
  shift 2
  local start end
  start=$(date +%s)
  if ! "$@" >"$log" 2>&1; then
    echo "FAILED: $label" >&2
    tail -40 "$log" >&2
    return 1
  fi
  end=$(date +%s)
  printf '%-52s %4ss\n' "$label" "$((end - start))"
}

check_readme() {
  local quick=$1 logs
  logs=$(mktemp -d)
  new_root
  echo "== a fresh bookworm with git and python3"
  apt_in_root git python3
  in_root useradd -m -s /bin/bash tess
  git clone -q --no-hardlinks "$repo" "$root/root/tessera2"
  git clone -q --no-hardlinks "$repo" "$root/home/tess/tessera2"
  in_root chown -R tess: /home/tess/tessera2

  echo "== an ordinary user, before anything is installed"
  local status=0
  as_user "cd /tmp && ~/tessera2/tools/demo.sh" >"$logs/user0" 2>&1 || status=$?
  local told
  told=$(sed -n "s/^ *su -c '\(.*\)'\$/\1/p" "$logs/user0" | head -1)
  if [ "$status" -eq 0 ] || [ -z "$told" ] || ! grep -q "^ *sudo sh -c '" "$logs/user0"; then
    echo "FAILED: the ordinary user was not told what to install" >&2
    cat "$logs/user0" >&2
    return 1
  fi
  grep -A3 "Install them as root" "$logs/user0"

  echo "== root, from /, the README's commands"
  timed "first ./tools/demo.sh (packages, venv, build)" "$logs/demo1" \
    in_root /bin/bash -c "cd / && /root/tessera2/tools/demo.sh"
  timed "first ./tools/test.sh" "$logs/test1" \
    in_root /bin/bash -c "cd /root/tessera2 && ./tools/test.sh -q -p no:cacheprovider"
  tail -1 "$logs/test1"
  local suite=""
  [ "$quick" = yes ] && suite="tests/package/test_module.py"
  timed "second ./tools/demo.sh" "$logs/demo2" \
    in_root /bin/bash -c "cd / && /root/tessera2/tools/demo.sh"
  timed "second ./tools/test.sh $suite" "$logs/test2" \
    in_root /bin/bash -c "cd /root/tessera2 && ./tools/test.sh -q -p no:cacheprovider $suite"
  tail -1 "$logs/test2"
  if grep -l "== building\|== installing" "$logs/demo2" "$logs/test2"; then
    echo "FAILED: a second run built or installed something" >&2
    return 1
  fi

  echo "== root's first query, as the README says: a throwaway server and its connection string"
  first_query "$logs/query-root" root

  echo "== the command the ordinary user was told, run as root (as su -c runs it)"
  timed "the printed apt-get command" "$logs/told" in_root /bin/bash -c "$told"

  echo "== a venv left without pip is made again"
  rm -rf "$root"/root/tessera2/.venv/lib/python3*/site-packages/pip
  timed "./tools/demo.sh after the venv broke" "$logs/demo3" \
    in_root /bin/bash -c "cd /root/tessera2 && ./tools/demo.sh"
  grep -q "not a working virtual environment" "$logs/demo3"

  echo "== the ordinary user, in their own clone"
  timed "./tools/demo.sh as an ordinary user" "$logs/user1" \
    as_user "cd ~/tessera2 && ./tools/demo.sh"
  timed "./tools/test.sh as an ordinary user (module tests)" "$logs/user2" \
    as_user "cd ~/tessera2 && ./tools/test.sh -q -p no:cacheprovider tests/package/test_module.py"
  tail -1 "$logs/user2"
  first_query "$logs/query-user" user
  rm -rf "$logs"
}

# The README's way to a first query after the two commands: start a throwaway server
# with the venv's interpreter, connect with the string it prints, stop it.
#   first_query LOG root|user
first_query() {
  local log=$1 who=$2
  cat >"$root/tmp/first-query.sh" <<'SH'
dsn=$(.venv/bin/python -m tessera2.testing start --dir /tmp/tessera2-try) || exit 1
.venv/bin/python -c 'import sys, tessera2
conn = tessera2.connect(sys.argv[1])
cur = conn.cursor()
cur.execute("SELECT %s + 1, current_user", (41,))
print("first query:", cur.fetchone())' "$dsn"
status=$?
.venv/bin/python -m tessera2.testing stop --dir /tmp/tessera2-try && rm -rf /tmp/tessera2-try
exit $status
SH
  chmod 755 "$root/tmp/first-query.sh"
  if [ "$who" = root ]; then
    timed "first query as root" "$log" \
      in_root /bin/bash -c "cd /root/tessera2 && /tmp/first-query.sh"
  else
    timed "first query as an ordinary user" "$log" \
      as_user "cd ~/tessera2 && /tmp/first-query.sh"
  fi
  grep "^first query:" "$log"
}

check_wheel() {
  local wheel=$1
  [ -f "$wheel" ] || {
    echo "no wheel at $wheel" >&2
    return 1
  }
  new_root
  echo "== a fresh bookworm with python3 and python3-venv, no libpq"
  apt_in_root python3 python3-venv
  if in_root /bin/sh -c 'ldconfig -p | grep -q libpq'; then
    echo "FAILED: libpq is installed in the chroot" >&2
    return 1
  fi
  mkdir -p "$root/tmp/wheels"
  cp "$wheel" "$root/tmp/wheels/"
  in_root python3 -m venv /tmp/venv
  in_root /tmp/venv/bin/python -m pip install -q --no-index --disable-pip-version-check \
    "/tmp/wheels/$(basename "$wheel")"

  # The server runs on this machine; the chroot shares its loopback interface.
  local cluster dsn
  cluster=$(mktemp -d /tmp/tessera2-wheel-test.XXXXXX)
  chmod 755 "$cluster"
  dsn=$(python3 "$repo/tools/pgcluster.py" start --dir "$cluster/data")
  # shellcheck disable=SC2064  # the paths are fixed now
  trap "python3 '$repo/tools/pgcluster.py' stop --dir '$cluster/data' >/dev/null 2>&1; rm -rf '$cluster'; cleanup" EXIT
  in_root /tmp/venv/bin/python - "$dsn" <<'PY'
import sys

import tessera2
from tessera2 import _tessera

conn = tessera2.connect(sys.argv[1])
with conn, conn.cursor() as cur:
    cur.execute("SELECT %s::int + 1, version()", (41,))
    row = cur.fetchone()
conn.close()
assert row is not None and row[0] == 42, row
print(f"wheel in a system without libpq: {row[0]}, libpq {_tessera.libpq_version()}, {row[1][:40]}...")
print(f"loaded from {_tessera.__file__}")
PY
}

case "${1:-}" in
  readme)
    quick=no
    [ "${2:-}" = "--quick" ] && quick=yes
    check_readme "$quick"
    ;;
  wheel)
    check_wheel "${2:?usage: tools/fresh-debian.sh wheel WHEEL}"
    ;;
  *)
    sed -n '2,20p' "$0" >&2
    exit 2
    ;;
esac
