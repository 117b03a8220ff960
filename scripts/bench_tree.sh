#!/usr/bin/env bash
# Prepares the source tree the change-detection benchmark walks and prints its path: the Linux 6.1
# sources of Debian's linux-source-6.1 (its installed tarball, or else the package downloaded once
# with apt-get download and unpacked beside the tree, installing nothing), unpacked once into
# build/bench-data and committed to a repository of their own so that `git status` has an index
# to compare with. Prints nothing when the package cannot be had; the benchmark then makes a tree
# of its own. Progress and failures go to stderr. Usage: scripts/bench_tree.sh [cache folder]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${1:-$here/build/bench-data}
package=linux-source-6.1
tarball=/usr/src/$package.tar.xz
tree=$cache/$package

# The package's tarball, taken out of the downloaded package: installing it would also upgrade
# the packages it depends on (the kernel headers of /usr/include among them).
download() {
  local deb=$cache/deb
  echo "bench: downloading $package (once)" >&2
  rm -rf "$deb" && mkdir -p "$deb" || return 1
  (cd "$deb" && apt-get download -qq "$package" >&2) || return 1
  dpkg-deb --fsys-tarfile "$deb"/"$package"_*.deb |
    tar -xO "./usr/src/$package.tar.xz" >"$tarball.part" || return 1
  mv "$tarball.part" "$tarball"
}

# The package lists, refreshed when they name a version that is no longer to be had.
refresh() {
  local sudo=()
  if [[ $(id -u) -ne 0 ]] && command -v sudo >/dev/null 2>&1; then sudo=(sudo -n); fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
}

if [[ ! -f "$tarball" ]]; then
  tarball=$cache/$package.tar.xz
  if [[ ! -f "$tarball" ]] && ! download && ! { refresh && download; }; then
    rm -f "$tarball.part"
  fi
  rm -rf "$cache/deb"
fi
if [[ ! -f "$tarball" ]]; then
  echo "bench: $package is not available; using a generated tree" >&2
  exit 0
fi

# Unpacks and commits the tree; any failure leaves no tree behind.
prepare() {
  echo "bench: unpacking $tarball into $cache (once)" >&2
  rm -rf "$tree" && mkdir -p "$cache" && tar -xJf "$tarball" -C "$cache" || return 1
  # Debian's packaging appends "ignore everything at the top level" to the ignore file: back to
  # the kernel's own rules, and every file tracked, as the benchmark's walk sees every file.
  sed -i '/^# Debian packaging:/,$d' "$tree/.gitignore" || return 1
  git -C "$tree" init -q && git -C "$tree" add -A --force || return 1
  git -C "$tree" -c user.name=bench -c user.email=bench@localhost commit -q -m tree || return 1
  git -C "$tree" status --porcelain >/dev/null
}

stamp=$cache/$package.stamp
if [[ ! -f "$stamp" ]]; then
  if ! prepare; then
    echo "bench: could not prepare $tree; using a generated tree" >&2
    rm -rf "$tree"
    exit 0
  fi
  touch "$stamp"
fi
echo "$tree"
