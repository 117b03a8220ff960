#!/usr/bin/env bash
# Runs benchmarks, each to its end, and keeps their figures for scripts/bench_report.mjs.
#
#   scripts/bench_run.sh --results DIR BENCHMARK... [-- ARG...]
#   scripts/bench_run.sh --smoke --results DIR BENCHMARK
#
# A BENCHMARK is a Google Benchmark program (its figures go to DIR/<program>.json; the ARGs after
# "--" are passed to it, --benchmark_filter=... say) or a benchmark script (bench/*.sh, run with
# bash; its output goes to DIR/<script>.txt). A program one of whose benchmarks reports an error
# fails, and keeps the figures of its other benchmarks; one that crashes or ends with another
# status leaves no figures. The other programs still run. A full run repeats every benchmark
# (BENCH_REPETITIONS times, default 5) and the report quotes the medians. With --smoke each runs
# once as CI runs it: every benchmark a single iteration, on the small trees that
# VILMEP_BENCH_SMOKE=1 asks for, each with a temporary folder (TMPDIR) of its own that it must leave
# empty. Ends with the status of the first benchmark that failed.
set -uo pipefail

smoke=false
results=
benchmarks=()
arguments=()
while (($#)); do
  case $1 in
    --smoke) smoke=true ;;
    --results) results=$2; shift ;;
    --) shift; arguments=("$@"); break ;;
    *) benchmarks+=("$1") ;;
  esac
  shift
done
if [[ -z "$results" || ${#benchmarks[@]} -eq 0 ]]; then
  echo "usage: scripts/bench_run.sh [--smoke] --results DIR BENCHMARK... [-- ARG...]" >&2
  exit 2
fi
mkdir -p "$results"
if $smoke; then
  export VILMEP_BENCH_SMOKE=1
  arguments=(--benchmark_min_time=0 "${arguments[@]}")
else
  # Before the caller's arguments, which may set their own.
  arguments=("--benchmark_repetitions=${BENCH_REPETITIONS:-5}" "${arguments[@]}")
fi

status=0
for benchmark in "${benchmarks[@]}"; do
  name=$(basename "$benchmark")
  name=${name%.sh}
  echo "== $name" >&2
  if [[ "$benchmark" == *.sh ]]; then
    out="$results/$name.txt"
    rm -f "$out"
    bash "$benchmark" 2>&1 | tee "$out.part"
    code=${PIPESTATUS[0]}
    ((code == 0)) && mv "$out.part" "$out"
  else
    out="$results/$name.json"
    rm -f "$out"
    log=$(mktemp)
    tmp=$(mktemp -d)
    if $smoke; then
      TMPDIR="$tmp" "$benchmark" --benchmark_out="$out.part" --benchmark_out_format=json \
        "${arguments[@]}" 2>&1 | tee "$log"
    else
      "$benchmark" --benchmark_out="$out.part" --benchmark_out_format=json "${arguments[@]}" \
        2>&1 | tee "$log"
    fi
    code=${PIPESTATUS[0]}
    if ((code == 0)) && [[ -n "$(ls -A "$tmp")" ]]; then
      echo "bench: $name left files in its temporary folder: $(ls -A "$tmp" | head -5)" >&2
      code=1
    fi
    rm -rf "$tmp"
    # A benchmark that called SkipWithError still ends the program with status 0, and the
    # program's other benchmarks measured: their figures are kept (the report leaves out the
    # benchmarks marked error_occurred), and the run still fails.
    ((code == 0)) && mv "$out.part" "$out"
    if ((code == 0)) && grep -q "ERROR OCCURRED" "$log"; then
      echo "bench: $name reported an error" >&2
      code=1
    fi
    rm -f "$log"
  fi
  if ((code != 0)); then
    echo "bench: $name failed (status $code)" >&2
    rm -f "$out.part"
    ((status == 0)) && status=$code
  fi
done
exit "$status"
