#!/usr/bin/env bash
# The suite on the Pythons, servers and libpq versions users run, each in a Debian root
# of the release that ships them (made with debootstrap, kept between runs), so nothing
# of this machine's own set-up is changed.
#
#   tools/matrix.sh sid [PYTEST ARGS]
#       Debian sid: Python 3.14, libpq 18, PostgreSQL 18, PgBouncer 1.26.
#   tools/matrix.sh trixie [PYTEST ARGS]
#       Debian trixie: Python 3.13, libpq 17, PostgreSQL 17, PgBouncer 1.24.
#   tools/matrix.sh pg13 [PYTEST ARGS]
#       This machine's Python and libpq against PostgreSQL 13, built once from Debian's
#       source package (the oldest server the driver supports).
#   tools/matrix.sh all [PYTEST ARGS]
#       The three above, one after the other, and a line of figures for each.
#
# In a root the clone of the current commit is kept in /root/tessera2 (its venv and build
# tree too), so a second run builds only what changed. Arguments go to pytest (the
# default runs the whole suite quietly). Needs root, debootstrap and Debian's mirror.
# Roots and the server build are kept in $TESSERA_MATRIX_CACHE (default
# /var/cache/tessera2-matrix): about 1.5 GB for the two roots, 60 MB for the server.
set -euo pipefail
repo=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
cache=${TESSERA_MATRIX_CACHE:-/var/cache/tessera2-matrix}
mirror=${TESSERA_DEBIAN_MIRROR:-http://deb.debian.org/debian}
pg13_version=13.16-0+deb11u1
pg13_sha256=c9cbbb6129f02328204828066bb3785c00a85c8ca8fd329c2a8a53c1f5cd8865

if [ "$(id -u)" -ne 0 ]; then
  echo "tools/matrix.sh makes chroots: run it as root" >&2
  exit 1
fi
mkdir -p "$cache"

# What each release's root needs beyond minbase: the suite's requirements as the
# README names them, and PgBouncer.
root_packages=(python3-dev python3-venv g++ cmake make libpq-dev postgresql openssl
  pgbouncer git ca-certificates)

mounted=()
cleanup() {
  local m
  for m in "${mounted[@]}"; do
    mountpoint -q "$m" && umount -l "$m"
  done
  return 0
}
trap cleanup EXIT

mount_root() {
  local root=$1 m
  for m in proc sys dev dev/pts dev/shm; do
    mountpoint -q "$root/$m" && continue
    case $m in
      proc) mount -t proc proc "$root/proc" ;;
      sys) mount -t sysfs sys "$root/sys" ;;
      dev/shm) mount -t tmpfs -o mode=1777 shm "$root/dev/shm" ;;
      *) mount --bind "/$m" "$root/$m" ;;
    esac
    mounted=("$root/$m" "${mounted[@]}")
  done
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # The package index may be reached through a proxy whose authority this machine
  # trusts (pip's `cert` setting); the root is given that trust for pip alone.
  local cert
  cert=${PIP_CERT:-$(pip config list 2>/dev/null | sed -n "s/^global\.cert='\(.*\)'\$/\1/p" | head -1)}
  if [ -n "$cert" ] && [ -f "$cert" ]; then
    cp "$cert" "$root/etc/tessera2-host-ca.crt"
    chmod 644 "$root/etc/tessera2-host-ca.crt"
  fi
}

in_root() {
  local root=$1
  shift
  local env=(HOME=/root LANG=C.UTF-8 TERM=dumb PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  [ -f "$root/etc/tessera2-host-ca.crt" ] && env+=(PIP_CERT=/etc/tessera2-host-ca.crt)
  chroot "$root" /usr/bin/env -i "${env[@]}" "$@"
}

# A root of RELEASE with the suite's packages, made once.
make_root() {
  local release=$1 root=$cache/$1
  if [ ! -f "$root/.tessera2-ready" ]; then
    rm -rf --one-file-system "$root"
    command -v debootstrap >/dev/null 2>&1 ||
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap >/dev/null
    echo "== debootstrap $release (minbase) from $mirror" >&2
    debootstrap --variant=minbase "$release" "$root" "$mirror" >"$cache/$release.log" 2>&1 || {
      tail -20 "$cache/$release.log" >&2
      return 1
    }
    # Mirrors that serve a snapshot of the archive carry Release files past their date.
    echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99tessera2"
    mount_root "$root"
    echo "== installing the suite's packages in $release" >&2
    in_root "$root" apt-get update -q >>"$cache/$release.log" 2>&1
    in_root "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
      --no-install-recommends "${root_packages[@]}" >>"$cache/$release.log" 2>&1 || {
      tail -20 "$cache/$release.log" >&2
      return 1
    }
    touch "$root/.tessera2-ready"
  fi
  mount_root "$root"
}

# The current commit in ROOT's /root/tessera2, keeping its venv and build tree.
sync_clone() {
  local root=$1 clone=$1/root/tessera2
  if [ ! -d "$clone/.git" ]; then
    git clone -q --no-hardlinks "$repo" "$clone"
  fi
  git -C "$clone" fetch -q "$repo" HEAD
  git -C "$clone" checkout -q -f FETCH_HEAD
  git -C "$clone" clean -q -fd -e .venv -e build
  # Work not committed yet is taken along, so the matrix runs what is being tested here.
  git -C "$repo" diff HEAD --binary | git -C "$clone" apply --allow-empty -
  (cd "$repo" && git ls-files -z -o --exclude-standard | tar --null -T - -cf -) | tar -C "$clone" -xf -
}

versions_of() {
  local root=$1
  in_root "$root" /bin/sh -c 'printf "Python %s, libpq %s, PostgreSQL %s, PgBouncer %s" \
    "$(python3 -c "import platform; print(platform.python_version())")" \
    "$(pg_config --version | cut -d" " -f2)" \
    "$(ls /usr/lib/postgresql | sort -n | tail -1)" \
    "$(pgbouncer --version | head -1 | cut -d" " -f2)"'
}

run_release() {
  local release=$1
  shift
  local root=$cache/$release log=$cache/$release-suite.log
  make_root "$release"
  sync_clone "$root"
  echo "== $release: $(versions_of "$root")"
  local status=0
  in_root "$root" /bin/bash -c 'cd /root/tessera2 && ./tools/test.sh "$@"' test "$@" \
    >"$log" 2>&1 || status=$?
  tail -1 "$log"
  if [ "$status" -ne 0 ]; then
    grep -E '^(FAILED|ERROR) ' "$log" | head -40 >&2 || true
    echo "$release: the suite failed (whole log: $log)" >&2
  fi
  return "$status"
}

# PostgreSQL 13's server programs, built once from Debian's source package with a private
# sources list and private apt state (the system's apt configuration is not touched).
build_pg13() {
  local prefix=$cache/pg13
  [ -x "$prefix/bin/postgres" ] && return 0
  local work=$cache/pg13-src
  rm -rf "$work"
  mkdir -p "$work/lists/partial" "$work/archives/partial" "$work/etc"
  echo "deb-src $mirror bullseye main" >"$work/etc/sources.list"
  local apt_opts=(-o "Dir::Etc::SourceList=$work/etc/sources.list"
    -o Dir::Etc::SourceParts=/nonexistent -o "Dir::State::Lists=$work/lists"
    -o "Dir::Cache::Archives=$work/archives" -o Acquire::Check-Valid-Until=false)
  echo "== PostgreSQL $pg13_version from source (once)" >&2
  local need=() pkg
  for pkg in libssl-dev zlib1g-dev libxml2-dev pkg-config; do dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg"); done
  if [ ${#need[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
  fi
  apt-get "${apt_opts[@]}" update -q >"$work/apt.log" 2>&1
  (cd "$work" && apt-get "${apt_opts[@]}" source --download-only "postgresql-13=$pg13_version") \
    >>"$work/apt.log" 2>&1 || {
    tail -20 "$work/apt.log" >&2
    return 1
  }
  local orig
  orig=$(ls "$work"/postgresql-13_*.orig.tar.*)
  echo "$pg13_sha256  $orig" | sha256sum -c --quiet - || {
    echo "the PostgreSQL 13 source does not have the pinned checksum" >&2
    return 1
  }
  mkdir -p "$work/build"
  tar -C "$work/build" --strip-components=1 -xf "$orig"
  (cd "$work/build" &&
    ./configure --prefix="$prefix" --without-readline --without-icu --with-openssl \
      --with-libxml --with-system-tzdata=/usr/share/zoneinfo >"$work/configure.log" 2>&1 &&
    make -s -j8 world-bin >"$work/make.log" 2>&1 &&
    make -s install-world-bin >>"$work/make.log" 2>&1) || {
    tail -30 "$work"/*.log >&2
    return 1
  }
  rm -rf "$work"
}

run_pg13() {
  build_pg13
  local log=$cache/pg13-suite.log status=0
  echo "== pg13: this machine's Python and libpq, PostgreSQL $("$cache/pg13/bin/postgres" --version | cut -d' ' -f3)"
  TESSERA_PG_BINDIR=$cache/pg13/bin "$repo/tools/test.sh" "$@" >"$log" 2>&1 || status=$?
  tail -1 "$log"
  if [ "$status" -ne 0 ]; then
    grep -E '^(FAILED|ERROR) ' "$log" | head -40 >&2 || true
    echo "pg13: the suite failed (whole log: $log)" >&2
  fi
  return "$status"
}

what=${1:-}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || set -- -q -p no:cacheprovider
case $what in
  sid | trixie) run_release "$what" "$@" ;;
  pg13) run_pg13 "$@" ;;
  all)
    status=0
    for one in pg13 trixie sid; do
      if [ "$one" = pg13 ]; then run_pg13 "$@" || status=1; else run_release "$one" "$@" || status=1; fi
    done
    exit "$status"
    ;;
  *)
    sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
