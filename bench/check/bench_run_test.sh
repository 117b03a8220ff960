#!/usr/bin/env bash
# Checks scripts/bench_run.sh and scripts/bench_report.mjs with bench_run_probe (its path is the
# argument): a program one of whose benchmarks reports an error fails the run and keeps the
# figures of its other benchmarks, and a repeated benchmark is quoted by its median.
set -uo pipefail
probe=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
fail() { echo "FAILED: $*" >&2; failed=1; }

BENCH_PROBE_FAIL=1 bash "$root/scripts/bench_run.sh" --smoke --results "$dir/failing" "$probe" \
  >"$dir/failing.log" 2>&1
status=$?
((status != 0)) || fail "a benchmark's error left the run's status 0"
json="$dir/failing/$(basename "$probe").json"
if [[ -f "$json" ]]; then
  node -e '
    const b = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).benchmarks;
    const plain = b.find((e) => e.name.startsWith("BM_PlainTrue"));
    const confined = b.find((e) => e.name.startsWith("BM_ConfinedTrue"));
    if (!plain || plain.error_occurred) throw new Error("the benchmark that measured lost its figures");
    if (!confined || !confined.error_occurred) throw new Error("the error is not recorded");
  ' "$json" || fail "figures of the failing program: $(cat "$json")"
  report=$(node "$root/scripts/bench_report.mjs" "$dir/failing")
  grep -Eq '^confined true +not measured +plain true +1\.00 ms' <<<"$report" ||
    fail "the report of the failing program: $report"
else
  fail "the program's figures were dropped: $(cat "$dir/failing.log")"
fi

BENCH_REPETITIONS=3 bash "$root/scripts/bench_run.sh" --results "$dir/repeated" "$probe" \
  >"$dir/repeated.log" 2>&1 || fail "the repeated run failed: $(cat "$dir/repeated.log")"
report=$(node "$root/scripts/bench_report.mjs" "$dir/repeated")
# Repetitions of 1, 2 and 100 ms: the median is 2 ms (the mean 34.33, the last 100).
grep -Eq '^confined true +1\.00 ms +plain true +2\.00 ms +0\.50x' <<<"$report" ||
  fail "the repeated benchmark is not quoted by its median: $report"
grep -q "Medians of 3 repetitions" <<<"$report" || fail "the report does not say it quotes medians"
exit "$failed"
