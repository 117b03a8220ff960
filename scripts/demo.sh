#!/usr/bin/env bash
# A whole goal run without an account: starts the backend stand-in with scripted models and a
# signed-in demo account, then vilmep in a new git project with a goal, from its text to the
# commit. Quit vilmep with ctrl+q when the goal has run; the project's last commit is shown, then
# everything is removed. `make demo` builds what it needs and runs this.
#
#   VILMEP_DEMO_VILMEP, VILMEP_DEMO_STANDIN   the programs (default: the test build's)
#   VILMEP_DEMO_ARGS                          more options for vilmep (the tests give --exit)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
vilmep="${VILMEP_DEMO_VILMEP:-$root/build/test/src/vilmep}"
standin="${VILMEP_DEMO_STANDIN:-$root/build/test/tests/backend_standin}"
for program in "$vilmep" "$standin"; do
  [[ -x "$program" ]] || { echo "demo: $program is missing; run make demo" >&2; exit 2; }
done

work=$(mktemp -d)
standin_pid=
cleanup() {
  [[ -n "$standin_pid" ]] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

home="$work/home" project="$work/project"
mkdir -p "$home" "$project"
git -C "$project" init -q -b main
git -C "$project" config user.name "Vilmep Demo"
git -C "$project" config user.email "demo@example.invalid"
git -C "$project" config commit.gpgsign false
printf '# Demo project\n' > "$project/README.md"
git -C "$project" add README.md
git -C "$project" commit -q -m "Start the demo project"
printf 'Add a hello.py script that prints a greeting #full-auto #commit\n' > "$work/goal.md"

"$standin" --account "uid-demo,demo@example.invalid,demo-password,demo-refresh-token" \
  --balance "uid-demo,25" --models "$root/scripts/demo/models.json" \
  --login-settings "$home/.vilmep.json" > "$work/standin.out" &
standin_pid=$!
for _ in $(seq 300); do
  [[ $(wc -l < "$work/standin.out") -ge 2 ]] && break
  kill -0 "$standin_pid" 2>/dev/null || { echo "demo: the stand-in did not start" >&2; exit 1; }
  sleep 0.1
done
port=$(sed -n 1p "$work/standin.out")
public_key=$(sed -n 2p "$work/standin.out" | cut -d= -f2-)
[[ -n "$port" && -n "$public_key" ]] || { echo "demo: the stand-in did not start" >&2; exit 1; }

base="http://127.0.0.1:$port"
export VILMEP_FUNCTIONS_BASE_URL="$base" VILMEP_SECURE_TOKEN_URL="$base"
export VILMEP_IDENTITY_TOOLKIT_URL="$base" VILMEP_FIRESTORE_URL="$base"
export VILMEP_PACKAGE_INDEX_URL="$base/pypi/vilmep/json"
export VILMEP_VERSION_LIFECYCLE_URL="$base/version_lifecycle.json"
export VILMEP_README_URL="$base/README.md"
export VILMEP_FIREBASE_API_KEY="test-api-key" VILMEP_FIREBASE_PROJECT_ID="vilmep-test"
export VILMEP_ENCRYPTED_AUTH_KEY="test-auth-key"
export VILMEP_SEALED_BOX_SERVER_PUBLIC_KEY_B64="$public_key"
unset VILMEP_INSTALLER

echo "The demo runs one goal in vilmep. When it has run, press ctrl+q to end the demo."
sleep 2
status=0
# shellcheck disable=SC2086  # the extra options are words
(cd "$project" && HOME="$home" "$vilmep" --goal "$work/goal.md" --no-index ${VILMEP_DEMO_ARGS:-}) ||
  status=$?
echo
echo "The demo project's last commit:"
git -C "$project" log -1 --stat --format='%h %s%n%n%b'
exit "$status"
