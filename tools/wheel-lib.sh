# Shared by tools/wheel.sh and tools/wheel-test.sh (sourced, not run): the cache of
# everything that depends only on pinned versions, logged steps, and Debian source
# packages fetched without touching the system's apt set-up.
#
#   TESSERA_WHEEL_CACHE    the cache (default /var/cache/tessera-wheels)
#   TESSERA_DEBIAN_MIRROR  the Debian mirror (default http://deb.debian.org/debian)

cache=${TESSERA_WHEEL_CACHE:-/var/cache/tessera-wheels}
mirror=${TESSERA_DEBIAN_MIRROR:-http://deb.debian.org/debian}
mkdir -p "$cache"
log_dir=$cache/logs
mkdir -p "$log_dir"
# Runs a step with its output in a log; the log's end is shown when it fails.
quiet() {
  local log=$log_dir/$1
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "FAILED: $* (log: $log)" >&2
    tail -30 "$log" >&2
    return 1
  fi
}

# apt-get source with a sources list and state of its own: the system's apt set-up is
# neither read nor changed.
#   fetch_sources SUITE PACKAGE VERSION "FILE SHA256"...
fetch_sources() {
  local suite=$1 pkg=$2 version=$3
  shift 3
  local dest=$cache/src entry file sum ok=yes
  mkdir -p "$dest"
  for entry in "$@"; do
    [ -f "$dest/${entry%% *}" ] || ok=no
  done
  if [ $ok = no ]; then
    echo "== fetching the $pkg $version source package from $mirror ($suite)" >&2
    local apt=$cache/apt-$suite
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/state"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" \
      >"$apt/sources.list"
    local opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
      -o "Dir::State=$apt/state" -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
      -o Dir::State::status=/var/lib/dpkg/status -o APT::Sandbox::User=root)
    quiet "apt-update-$suite.log" apt-get "${opts[@]}" update || return 1
    (cd "$dest" && quiet "apt-source-$pkg.log" apt-get "${opts[@]}" source --download-only \
      "$pkg=$version") || {
      echo "the mirror does not serve $pkg $version ($suite): update the pins" >&2
      return 1
    }
  fi
  for entry in "$@"; do
    file=${entry%% *}
    sum=${entry##* }
    if ! echo "$sum  $dest/$file" | sha256sum -c --quiet - >/dev/null 2>&1; then
      echo "checksum mismatch for $dest/$file (expected $sum); remove it to fetch it again" >&2
      return 1
    fi
  done
}
