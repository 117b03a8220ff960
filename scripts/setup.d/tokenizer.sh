#!/usr/bin/env bash
# The token counter's rank data: installs the npm package tiktoken (pinned) into data/tokenizer,
# converts its o200k_base encoder into data/tokenizer/o200k_base.bpe and checks the result by
# SHA-256. Quick when the checked file is already there. The data is never committed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dir="$root/data/tokenizer"
target="$dir/o200k_base.bpe"
package="tiktoken@1.0.22"
expected=780aa71cc39c50a2b9c0d9be1387209610d13a6575ba21ac6ef4d281c2ebdd7c

checked() { [[ -f "$1" ]] && [[ "$(sha256sum "$1" | cut -d' ' -f1)" == "$expected" ]]; }

checked "$target" && exit 0

echo "setup: installing the token counter's data ($package)"
mkdir -p "$dir/npm"
(cd "$dir/npm" && npm install --no-save --no-package-lock --no-audit --no-fund --loglevel=error "$package")
tmp="$target.tmp.$$"
trap 'rm -f "$tmp"' EXIT
node "$root/scripts/setup.d/tokenizer_convert.mjs" \
  "$dir/npm/node_modules/tiktoken/encoders/o200k_base.json" "$tmp"
if ! checked "$tmp"; then
  echo "setup: $target: SHA-256 $(sha256sum "$tmp" | cut -d' ' -f1), expected $expected" >&2
  exit 1
fi
mv "$tmp" "$target"
