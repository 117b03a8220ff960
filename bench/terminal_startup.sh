#!/usr/bin/env bash
# Start-up figures of terminal programs, each run in a detached tmux pane of 100x30 with a
# temporary HOME and working folder:
#   - time to the first full screen (from the start of the process until the pane shows the
#     program's marker text, or for a program given without one, until the pane stops being
#     blank), goal for vilmep: at most 50 ms;
#   - resident memory 3 s after the start, and the part of it that is the program's own (anonymous
#     pages: heap, stacks, relocated tables); goals for vilmep: own at most 8 MiB, all at most
#     24 MiB. The rest are code pages mapped from the program and its shared libraries (about
#     19 MiB, of which 9 are the program's), a fixed cost of what it links, shared with other
#     processes and dropped by the kernel when memory runs short;
#   - CPU used while idle, from 3 s to 8 s after the start, goal: 0.
#
#   bench/terminal_startup.sh                          # the release build of vilmep alone
#   bench/terminal_startup.sh 'htop' 'vim::~'          # and other programs, next to it
#
# Each argument is a command line, optionally followed by "::" and the marker text. The release
# build is made with `make release` (VILMEP=<path> measures another build). Ends with status 1
# when vilmep's first screen never showed. A smoke run (VILMEP_BENCH_SMOKE=1, as CI runs it) only
# shows that the first screen comes: it reads memory after 0.2 s and idle CPU over 0.2 s.
# Starting tmux itself takes tens of milliseconds here; the first screen and `--version` figures
# of vilmep alone, measured from the fork in a pseudo-terminal, are BM_FirstScreen and BM_Version
# of `make bench`.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
vilmep="${VILMEP:-$root/build/release/src/vilmep}"
[[ -x "$vilmep" ]] || { echo "build it first: make release" >&2; exit 2; }
command -v tmux >/dev/null || { echo "tmux is needed" >&2; exit 2; }

settle_ms=3000 idle_s=5
[[ "${VILMEP_BENCH_SMOKE:-}" == 1 ]] && settle_ms=200 idle_s=0.2
ticks=$(getconf CLK_TCK)
work=$(mktemp -d)
socket="vilmep-bench-$$"
trap 'tmux -L "$socket" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT

now_ns() { date +%s%N; }

measure() {
  local command=$1 marker=$2
  local home="$work/home" project="$work/project"
  rm -rf "$home" "$project"
  mkdir -p "$home" "$project"
  tmux -L "$socket" -f /dev/null kill-server 2>/dev/null || true
  local start
  start=$(now_ns)
  tmux -L "$socket" -f /dev/null new-session -d -s b -x 100 -y 30 -c "$project" \
    "exec env HOME='$home' $command"
  local pid
  pid=$(tmux -L "$socket" display-message -p -t b '#{pane_pid}')
  local shown=""
  first_ms="n/a"
  for _ in $(seq 1 2000); do
    shown=$(tmux -L "$socket" capture-pane -p -t b 2>/dev/null || true)
    if [[ -n "$marker" && "$shown" == *"$marker"* ]] ||
       [[ -z "$marker" && -n "${shown//[[:space:]]/}" ]]; then
      first_ms=$(( ($(now_ns) - start) / 1000000 ))
      break
    fi
  done
  local elapsed_ms=$(( ($(now_ns) - start) / 1000000 ))
  (( elapsed_ms < settle_ms )) && sleep "$(awk "BEGIN{print ($settle_ms-$elapsed_ms)/1000}")"
  local rss_kib own_kib cpu_a cpu_b
  rss_kib=$(awk '/^VmRSS:/{print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  own_kib=$(awk '/^RssAnon:/{print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  cpu_a=$(awk '{print $14+$15}' "/proc/$pid/stat" 2>/dev/null || echo 0)
  sleep "$idle_s"
  cpu_b=$(awk '{print $14+$15}' "/proc/$pid/stat" 2>/dev/null || echo 0)
  local idle_cpu
  idle_cpu=$(awk "BEGIN{printf \"%.2f\", 100*($cpu_b-$cpu_a)/$ticks/$idle_s}")
  printf '%-40s %12s %14s %10s %12s\n' "${command:0:40}" "$first_ms" \
    "$(awk "BEGIN{printf \"%.1f\", $rss_kib/1024}")" \
    "$(awk "BEGIN{printf \"%.1f\", $own_kib/1024}")" "$idle_cpu"
  tmux -L "$socket" kill-server 2>/dev/null || true
}

printf '%-40s %12s %14s %10s %12s\n' "program" "first (ms)" \
  "RSS@$(awk "BEGIN{print $settle_ms/1000}")s (MiB)" "own (MiB)" "idle CPU %"
measure "$vilmep" "Suggested workflows:"
vilmep_first_ms=$first_ms
for spec in "$@"; do
  if [[ "$spec" == *"::"* ]]; then
    measure "${spec%%::*}" "${spec#*::}"
  else
    measure "$spec" ""
  fi
done
if [[ "$vilmep_first_ms" == n/a ]]; then
  echo "bench: the first screen of $vilmep never showed" >&2
  exit 1
fi
