#!/usr/bin/env bash
# Installs what building vilmep needs on Debian 12: the Debian packages below (only those
# missing); with --tests also the pinned npm test peers of tests/peers. Safe to run again; quick
# when everything is present. Runs as root or through sudo.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
for_tests=false
[[ "${1-}" == "--tests" ]] && for_tests=true

packages=(
  build-essential cmake pkg-config git ninja-build ccache tmux ca-certificates
  libboost1.81-dev libboost-filesystem1.81-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libsqlite3-dev libsodium-dev libpcre2-dev libmagic-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libutf8proc-dev libncurses-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev clang-format
  libfmt-dev nodejs npm ripgrep python3 lld bubblewrap
)
# Only the tests need these: a real browser for the sign-in page.
test_packages=(chromium)
$for_tests && packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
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
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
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
