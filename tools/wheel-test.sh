#!/usr/bin/env bash
# Runs the test suite with a wheel of wheelhouse/ installed where it is meant to run:
#
#   tools/wheel-test.sh x86_64  [--short] [WHEEL] [-- PYTEST-ARGS...]
#       the manylinux2014 x86_64 wheel on Debian bullseye (glibc 2.31, older than the
#       build machine's), under a CPython 3.13 built there from Debian's python3.13
#       source package (bullseye itself ships 3.9 only). Default wheel: the cp313 one.
#
#   tools/wheel-test.sh aarch64 [--short] [WHEEL] [-- PYTEST-ARGS...]
#       the manylinux2014 aarch64 wheel on Debian bookworm arm64 under qemu-user, with
#       Debian's arm64 python3.11. Child interpreters the tests start are run through
#       binfmt_misc: when no aarch64 handler is registered, this run registers
#       qemu-aarch64-static for the length of the run. Default wheel: the cp311 one.
#
#   tools/wheel-test.sh py314   [--short] [WHEEL] [-- PYTEST-ARGS...]
#       the cp314 x86_64 wheel on Debian sid with Debian's python3.14.
#
# All are chroots made with debootstrap and kept, ready, as archives in
# $TESSERA_WHEEL_CACHE/roots (the first run makes them: about 2 minutes for bullseye
# with its CPython build, 4 for arm64, 1 for sid); every run unpacks a fresh copy. The server is a
# throwaway cluster started on this machine (the chroot shares its loopback), given to
# the suite through TESSERA_TEST_DSN, so the tests that need the suite's own cluster
# skip and say so. The interpreter's test requirements come from the package index
# (downloads kept in the cache). --short runs a few modules instead of the suite, with
# only pytest and hypothesis installed.
#
# Needs root, debootstrap and qemu-user-static (installed when missing).
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
repo=$PWD
# shellcheck source=tools/wheel-lib.sh
. tools/wheel-lib.sh
jobs=${TESSERA_WHEEL_JOBS:-8}

# CPython for the bullseye root, from Debian's source package.
python_pkg=python3.13
python_version=3.13.15-1
python_files=(
  "python3.13_3.13.15-1.dsc 4078ff651ea7096e6933f794b854054cda195d600e02ac83306cee524da31b87"
  "python3.13_3.13.15.orig.tar.xz 1e66a7945a48390ee4c2a4268a0e4185884059a13c4aab6d148aa208deea4a76"
  "python3.13_3.13.15-1.debian.tar.xz 1cf592dd51de735ff73644743e8959fb16bd50714168855509b709fdeede8342"
)
# The modules of the short form: connecting, the types both ways, COPY, errors,
# asyncio, threads, and Ctrl-C in child interpreters — what depends most on the
# platform and the bundled libpq.
short_tests=(tests/package/test_module.py tests/connection/test_connection.py
  tests/types/test_types_basic.py tests/types/test_types_datetime.py tests/copy/test_copy.py
  tests/errors/test_errors.py tests/aio/test_aio.py tests/pool/test_pool.py
  tests/types/test_binary_results.py tests/connection/test_interrupt.py)

usage() {
  sed -n "2,17p" "$0" >&2
  exit 2
}
[ $# -ge 1 ] || usage
arch=$1
shift
short=no
wheel=""
pytest_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --short) short=yes; shift ;;
    --) shift; pytest_args=("$@"); break ;;
    -*) usage ;;
    *) wheel=$1; shift ;;
  esac
done
case $arch in
  x86_64) deb_arch=amd64 suite=bullseye py_tag=cp313 root_python=/opt/python3.13/bin/python3.13 ;;
  aarch64) deb_arch=arm64 suite=bookworm py_tag=cp311 root_python=/usr/bin/python3.11 ;;
  py314) deb_arch=amd64 suite=sid py_tag=cp314 root_python=/usr/bin/python3.14 ;;
  *) usage ;;
esac
if [ -z "$wheel" ]; then
  wheel_arch=$arch
  [ "$arch" = py314 ] && wheel_arch=x86_64
  wheel=$(ls wheelhouse/tessera2-*-"$py_tag"-*manylinux2014_"$wheel_arch"*.whl 2>/dev/null | head -1 || true)
  [ -n "$wheel" ] || {
    echo "no $py_tag $wheel_arch wheel in wheelhouse/: run tools/wheel.sh --arch $wheel_arch first" >&2
    exit 1
  }
fi
[ -f "$wheel" ] || { echo "no wheel at $wheel" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
  echo "tools/wheel-test.sh makes chroots: run it as root" >&2
  exit 1
fi
need=()
command -v debootstrap >/dev/null 2>&1 || need+=(debootstrap)
[ "$arch" = aarch64 ] && ! [ -x /usr/bin/qemu-aarch64-static ] && need+=(qemu-user-static)
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi

roots=$cache/roots
mkdir -p "$roots"
root=""
cluster=""
binfmt_registered=""
cleanup() {
  if [ -n "$cluster" ]; then
    python3 "$repo/tools/pgcluster.py" stop --dir "$cluster/data" >/dev/null 2>&1 || true
    rm -rf "$cluster"
  fi
  if [ -n "$root" ]; then
    local m
    for m in root/.cache/pip dev/shm dev/pts dev sys proc; do
      mountpoint -q "$root/$m" && umount -l "$root/$m"
    done
    rm -rf --one-file-system "$root"
  fi
  if [ -n "$binfmt_registered" ]; then
    echo -1 >"/proc/sys/fs/binfmt_misc/$binfmt_registered" 2>/dev/null || true
  fi
}
trap cleanup EXIT

mount_root() {
  local dir=$1
  mount -t proc proc "$dir/proc"
  mount -t sysfs sys "$dir/sys"
  mount --bind /dev "$dir/dev"
  mount --bind /dev/pts "$dir/dev/pts"
  mount -t tmpfs -o mode=1777 shm "$dir/dev/shm"
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
}
unmount_root() {
  local dir=$1 m
  for m in root/.cache/pip dev/shm dev/pts dev sys proc; do
    mountpoint -q "$dir/$m" && umount -l "$dir/$m"
  done
  return 0
}
in_root() {
  chroot "$1" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${@:2}"
}

# aarch64 programs started by name (the chroot's own, and child interpreters) need a
# binfmt_misc handler; one registered with the F flag keeps working inside the chroot.
ensure_binfmt() {
  local fs=/proc/sys/fs/binfmt_misc
  [ -f "$fs/status" ] || mount -t binfmt_misc binfmt_misc "$fs" 2>/dev/null || {
    echo "binfmt_misc cannot be mounted here: aarch64 programs cannot be run by name" >&2
    return 1
  }
  local entry
  for entry in "$fs"/*; do
    [ -f "$entry" ] || continue
    grep -q '^interpreter .*qemu-aarch64' "$entry" 2>/dev/null && grep -q '^enabled' "$entry" &&
      return 0
  done
  # The ELF header of a little-endian 64-bit executable or shared object for machine 183.
  local magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
  local mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  echo ":tessera2-aarch64:M::$magic:$mask:/usr/bin/qemu-aarch64-static:F" >"$fs/register"
  binfmt_registered=tessera2-aarch64
}

# The tests' host trust for the package index (a proxy's certificate authority), as
# tools/fresh-debian.sh gives it.
host_pip_cert=${TESSERA_CHROOT_PIP_CERT-${PIP_CERT:-$(pip config list 2>/dev/null |
  sed -n "s/^global\.cert='\(.*\)'\$/\1/p" | head -1)}}

make_root_bullseye() {
  local tar=$1 dir upstream=${python_version%%-*}
  fetch_sources sid "$python_pkg" "$python_version" "${python_files[@]}"
  dir=$(mktemp -d "$roots/make.XXXXXX")
  chmod 755 "$dir"
  echo "== debootstrap bullseye (amd64, minbase), then CPython $upstream built in it"
  quiet debootstrap-bullseye.log debootstrap --variant=minbase \
    --include=gcc,make,libc6-dev,libssl-dev,libffi-dev,zlib1g-dev,libbz2-dev,liblzma-dev,libsqlite3-dev,uuid-dev,ca-certificates \
    bullseye "$dir" "$mirror"
  mkdir -p "$dir/tmp/src"
  tar -C "$dir/tmp/src" -xJf "$cache/src/${python_pkg}_$upstream.orig.tar.xz"
  mount_root "$dir"
  quiet cpython-bullseye.log in_root "$dir" /bin/sh -c "cd /tmp/src/Python-$upstream &&
    ./configure --prefix=/opt/python3.13 --with-ensurepip=install &&
    make -j$jobs && make altinstall" || { unmount_root "$dir"; return 1; }
  unmount_root "$dir"
  rm -rf "$dir/tmp/src"
  tar -C "$dir" -cf "$tar.tmp" . && mv "$tar.tmp" "$tar"
  rm -rf "$dir"
}

make_root_arm64() {
  local tar=$1 dir
  ensure_binfmt
  dir=$(mktemp -d "$roots/make.XXXXXX")
  chmod 755 "$dir"
  echo "== debootstrap bookworm (arm64, minbase) with python3.11, under qemu"
  quiet debootstrap-arm64-1.log debootstrap --variant=minbase --arch=arm64 --foreign \
    --include=python3,python3-venv,python3-distutils,python3-lib2to3,ca-certificates bookworm "$dir" "$mirror"
  quiet debootstrap-arm64-2.log chroot "$dir" /debootstrap/debootstrap --second-stage
  tar -C "$dir" -cf "$tar.tmp" . && mv "$tar.tmp" "$tar"
  rm -rf "$dir"
}

make_root_sid() {
  local tar=$1 dir
  dir=$(mktemp -d "$roots/make.XXXXXX")
  chmod 755 "$dir"
  echo "== debootstrap sid (amd64, minbase) with python3.14"
  quiet debootstrap-sid-test.log debootstrap --variant=minbase \
    --include=python3.14,python3.14-venv,ca-certificates sid "$dir" "$mirror"
  tar -C "$dir" -cf "$tar.tmp" . && mv "$tar.tmp" "$tar"
  rm -rf "$dir"
}

tar=$roots/$suite-$deb_arch.tar
[ "$arch" = x86_64 ] && tar=$roots/$suite-$deb_arch-$python_pkg-$python_version.tar
if ! [ -f "$tar" ]; then
  case $arch in
    x86_64) make_root_bullseye "$tar" ;;
    aarch64) make_root_arm64 "$tar" ;;
    py314) make_root_sid "$tar" ;;
  esac
fi
[ "$arch" = aarch64 ] && ensure_binfmt

root=$(mktemp -d "$roots/run.XXXXXX")
tar -C "$root" -xf "$tar"
chmod 755 "$root"
mount_root "$root"
pip_cache=$cache/pip-$suite-$deb_arch
mkdir -p "$pip_cache" "$root/root/.cache/pip"
mount --bind "$pip_cache" "$root/root/.cache/pip"
pip_env=()
if [ -n "$host_pip_cert" ] && [ -f "$host_pip_cert" ]; then
  cp "$host_pip_cert" "$root/etc/tessera2-host-ca.crt"
  pip_env=(PIP_CERT=/etc/tessera2-host-ca.crt)
fi

# The clone's files without its builds: the tests, tools and the sources they read.
mkdir -p "$root/tmp/tessera2" "$root/tmp/wheels"
git ls-files -co --exclude-standard -z | grep -zv '^wheelhouse/' |
  tar --null -T - -cf - | tar -C "$root/tmp/tessera2" -xf -
cp "$wheel" "$root/tmp/wheels/"

echo "== $(basename "$wheel") on $suite $deb_arch ($root_python)"
in_root "$root" "$root_python" -c 'import platform; print("platform:", platform.machine(), platform.libc_ver())'
start=$(date +%s)
quiet "wheel-test-$arch-venv.log" in_root "$root" "${pip_env[@]}" /bin/sh -c "
  $root_python -m venv /tmp/venv &&
  /tmp/venv/bin/python -m pip install -q --disable-pip-version-check /tmp/wheels/*.whl &&
  cd /tmp/tessera2 && /tmp/venv/bin/python -m pip install -q --disable-pip-version-check \
    \$(/tmp/venv/bin/python -c '
import re
text = open(\"pyproject.toml\", encoding=\"utf-8\").read()
extras = text.split(\"[project.optional-dependencies]\", 1)[1].split(\"\n[\", 1)[0]
found = re.search(r\"^test\s*=\s*\[(.*?)\]\", extras, re.S | re.M)
wanted = re.findall(r\"\\\"([^\\\"]+)\\\"\", found.group(1))
if \"$short\" == \"yes\":
    wanted = [w for w in wanted if re.match(r\"(pytest|hypothesis)\\b\", w)]
print(\" \".join(wanted))')"
echo "venv and test requirements: $(($(date +%s) - start)) s"

cluster=$(mktemp -d /tmp/tessera2-wheel-test.XXXXXX)
chmod 755 "$cluster"
dsn=$(python3 "$repo/tools/pgcluster.py" start --dir "$cluster/data")
# Imported from the wheel, not from the copied sources.
in_root "$root" /bin/sh -c 'cd /tmp && /tmp/venv/bin/python -c "
import tessera2, tessera2._tessera as t
print(\"tessera2 from\", tessera2.__file__, \"with libpq\", t.libpq_version())"'
tests=()
[ $short = yes ] && tests=("${short_tests[@]}")
start=$(date +%s)
status=0
in_root "$root" TESSERA_TEST_DSN="$dsn" /bin/sh -c 'cd /tmp/tessera2 && exec "$@"' sh \
  /tmp/venv/bin/python -m pytest -q -p no:cacheprovider "${tests[@]}" \
  "${pytest_args[@]}" || status=$?
echo "suite on $suite $deb_arch: $(($(date +%s) - start)) s"
exit $status
