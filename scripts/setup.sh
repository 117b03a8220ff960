#!/usr/bin/env bash
# Installs what building vilmep needs on Debian 12: the Debian packages below (only those
# missing); with --tests also the pinned npm test peers of tests/peers and what the tests and the
# benchmarks run, with --bench what the benchmarks run. Safe to run again; quick
# when everything is present. Runs as root or through sudo.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
for_tests=false
for_bench=false
[[ "${1-}" == "--tests" ]] && for_tests=true
[[ "${1-}" == "--bench" ]] && for_bench=true

packages=(
  build-essential cmake pkg-config git ninja-build ccache tmux ca-certificates
  libboost1.81-dev libboost-filesystem1.81-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libsqlite3-dev libsodium-dev libpcre2-dev libmagic-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libutf8proc-dev libncurses-dev libidn2-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev clang-format
  libfmt-dev nodejs npm ripgrep python3 lld bubblewrap libseccomp-dev
)
# Only the tests need these: the compiler of the test build and its sanitizer runtimes; a real
# browser for the sign-in page; the toolchains of the real projects whose checks run confined (a
# Rust workspace, pytest in a virtualenv, a Go module); a FUSE file system to hold a project;
# mkfs.ext4 and mount for a small disk that fills up; setfacl for ACLs that copies keep.
test_packages=(clang-16 libclang-rt-16-dev chromium cargo golang-go python3-venv python3-pytest
  bindfs e2fsprogs mount acl)
$for_tests && packages+=("${test_packages[@]}")
# The real test suite a benchmark runs confined (pyflakes' own); CI smoke-runs the benchmarks with
# the tests.
bench_packages=(python3-pyflakes)
if $for_tests || $for_bench; then packages+=("${bench_packages[@]}"); fi

# Another apt or dpkg (a second set-up started at the same time, a new machine's unattended
# upgrades) may hold the package locks: wait for them, up to apt_lock_wait seconds, saying so once,
# instead of failing at once. apt itself waits for the dpkg lock (DPkg::Lock::Timeout) but not for
# the package lists' lock, so the locks are watched here and a run that lost the race is retried.
apt_lock_wait=${VILMEP_APT_LOCK_WAIT:-600}
apt_deadline=$((SECONDS + apt_lock_wait))
apt_said_wait=false
apt_locks='/var/lib/dpkg/lock-frontend|/var/lib/dpkg/lock|/var/lib/apt/lists/lock|/var/cache/apt/archives/lock'
apt_lock_held() { lslocks -n -o PATH 2>/dev/null | grep -qxE "$apt_locks"; }
apt_wait_for_lock() {
  while apt_lock_held && ((SECONDS < apt_deadline)); do
    if ! $apt_said_wait; then
      echo "setup: waiting for the package lock, which another apt or dpkg holds (up to ${apt_lock_wait} s)"
      apt_said_wait=true
    fi
    sleep 2
  done
}
# apt_run COMMAND...: runs an apt-get command once the locks are free; retried while a lock taken
# in between is what failed it.
apt_run() {
  local out status
  while true; do
    apt_wait_for_lock
    status=0
    out=$("$@" -o DPkg::Lock::Timeout=$((apt_deadline > SECONDS ? apt_deadline - SECONDS : 0)) 2>&1) || status=$?
    [[ -n "$out" ]] && printf '%s\n' "$out"
    ((status == 0)) && return 0
    if [[ "$out" == *"Could not get lock"* || "$out" == *"Unable to acquire the dpkg frontend lock"* || "$out" == *"Unable to lock"* ]] &&
      ((SECONDS < apt_deadline)); then
      continue
    fi
    if [[ "$out" == *"Could not get lock"* || "$out" == *"Unable to acquire"* ]]; then
      echo "setup: the package lock was still held after ${apt_lock_wait} s; run the set-up again when the other apt has finished" >&2
    fi
    return "$status"
  done
}

# One query for all of them (one each took seconds on a busy machine).
declare -A installed=()
while read -r name status; do
  [[ "$status" == "install ok installed" ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [[ -n "${installed[$p]-}" ]] || missing+=("$p")
done

# npm may come from outside Debian (a node install that carries its own npm): accept it.
if [[ " ${missing[*]-} " == *" npm "* ]] && command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm}")
fi
if [[ " ${missing[*]-} " == *" nodejs "* ]] && command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}")
fi
read -r -a missing <<<"${missing[*]-}"

if ((${#missing[@]})); then
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null 2>&1 || { echo "setup: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    sudo=(sudo)
  fi
  echo "setup: installing ${missing[*]}"
  apt_run "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  apt_run "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Pinned npm test peers: installed once per lock file content.
peers="$here/tests/peers"
if $for_tests && [[ -f "$peers/package.json" ]]; then
  stamp="$peers/node_modules/.vilmep-stamp"
  want=$(cat "$peers/package.json" "$peers/package-lock.json" 2>/dev/null | sha256sum | cut -d' ' -f1)
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
    echo "setup: installing npm test peers"
    (cd "$peers" && if [[ -f package-lock.json ]]; then npm ci --no-audit --no-fund --loglevel=error; else npm install --no-audit --no-fund --loglevel=error; fi)
    echo "$want" >"$stamp"
  fi
fi

# Further set-up steps (data files converted at set-up) live beside this script.
for step in "$here"/scripts/setup.d/*.sh; do
  [[ -e "$step" ]] || continue
  bash "$step"
done
