// The figures bench/README.md quotes, side by side with what each is compared with, from the results
// of one scripts/bench_run.sh (the <program>.json files of a results folder). The ratio is
// vilmep's time over the other's (below 1: vilmep is faster); for the token counter, the other's
// rate over vilmep's, which is the same ratio of times.
//
// Usage: node scripts/bench_report.mjs [--check] RESULTS_DIR
// With --check, ends with status 1, naming them, when figures are missing (a benchmark renamed,
// removed or failed).
import { readdirSync, readFileSync } from "node:fs";
import { cpus } from "node:os";
import { join } from "node:path";

const args = process.argv.slice(2);
const check = args.includes("--check");
const dir = args.find((a) => a !== "--check");
if (!dir) {
  console.error("usage: node scripts/bench_report.mjs [--check] RESULTS_DIR");
  process.exit(2);
}

const runs = new Map(); // benchmark name -> its entry
const loads = []; // 1-minute load average when each program started
let files = [];
try {
  files = readdirSync(dir).filter((f) => f.endsWith(".json"));
} catch {
  // no results at all: every figure is missing
}
const repetitions = new Set(); // how many times the benchmarks were repeated
// A benchmark's name without how it is timed: measured in wall or manual time, some a fixed
// number of times ("BM_GitStatus/real_time", "BM_TestSuitePlain/iterations:5/real_time").
const plainName = (name) => name.replace(/(\/iterations:\d+)?\/(real|manual)_time$/, "");
for (const file of files) {
  // A repeated benchmark's spread of a counter that is always 0 (its coefficient of variation) is
  // written as NaN, which JSON does not have.
  const text = readFileSync(join(dir, file), "utf8").replace(/:\s*-?(nan|NaN|inf|Infinity)\b/g, ": null");
  const result = JSON.parse(text);
  if (result.context?.load_avg?.length) loads.push(result.context.load_avg[0]);
  const entries = (result.benchmarks ?? []).filter((b) => !b.error_occurred);
  // A repeated benchmark is quoted by its median (its label is that of its repetitions); one
  // run once, by that run.
  for (const b of entries) {
    if (b.run_type !== "aggregate") runs.set(plainName(b.run_name ?? b.name), b);
  }
  for (const b of entries) {
    if (b.run_type !== "aggregate" || b.aggregate_name !== "median") continue;
    const name = plainName(b.run_name);
    runs.set(name, { ...b, name, label: b.label ?? runs.get(name)?.label });
    repetitions.add(b.repetitions);
  }
}

const missing = [];
const skipped = new Set(); // why benchmarks measured nothing ("skipped: ..." labels)
const toMs = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 };
// A benchmark's wall time per iteration in ms, or undefined (noted as missing, or as skipped
// when the benchmark says in its label why it could not measure here).
function ms(name) {
  const b = runs.get(name);
  if (b?.label?.startsWith("skipped")) {
    skipped.add(b.label);
    return undefined;
  }
  if (!b) {
    missing.push(name);
    return undefined;
  }
  return b.real_time * toMs[b.time_unit ?? "ns"];
}
function counter(name, key) {
  const b = runs.get(name);
  if (!b || !(key in b)) {
    missing.push(`${name} (${key})`);
    return undefined;
  }
  return b[key];
}
// The benchmarks whose names start with `prefix`.
function family(prefix) {
  const found = [...runs.values()].filter((b) => b.name.startsWith(prefix));
  if (found.length === 0) missing.push(`${prefix}*`);
  return found;
}

const fmt = (value, unit) => {
  if (value === undefined || Number.isNaN(value)) return "not measured";
  const digits = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return `${value.toFixed(digits)} ${unit}`;
};
const count = (n) => (n === undefined ? "?" : Math.round(n).toLocaleString("en-US"));
const rows = [];
// One line: what, vilmep's figure, the other's name and figure, and the ratio of times.
function row(what, ours, unit, otherName, other, ratio) {
  const r = ratio === undefined || Number.isNaN(ratio) ? "" : `${ratio.toFixed(2)}x`;
  rows.push([what, fmt(ours, unit), otherName, other === undefined ? "" : fmt(other, unit), r]);
}
const timeRow = (what, ours, otherName, other) =>
  row(what, ours, "ms", otherName, other, ours / other);

// The project's file list: the session's refresh on the listing tree, next to rg and git.
const listing = ms("BM_GenProjectFilesList");
const listed = `project file list (${count(counter("BM_GenProjectFilesList", "files"))} files)`;
timeRow(listed, listing, "rg --files", ms("BM_ListFiles_RgFiles"));
timeRow("", listing, "git ls-files", ms("BM_ListFiles_GitLsFiles"));

const files_checked = count(counter("BM_ChangeDetectionNothingChanged", "files"));
timeRow(`index check, nothing changed (${files_checked} files)`,
  ms("BM_ChangeDetectionNothingChanged"), "git status", ms("BM_GitStatus"));
timeRow(`index check, half of ${count(counter("BM_ChangeDetectionNotText", "files"))} files not text`,
  ms("BM_ChangeDetectionNotText"), "git status", ms("BM_GitStatusNotText"));
// A peak of -1: not measured (GNU time, which measures git's, is not installed).
const peak = (name, key = "peak_MB") => {
  const mb = counter(name, key);
  return mb >= 0 ? mb : undefined;
};
// The memory the check adds to the process that runs it, against git's whole process.
const checkRise = counter("BM_ChangeDetectionNothingChanged", "rise_MB");
const gitPeak = peak("BM_GitStatus");
row("  resident memory it adds, at its peak", checkRise, "MB", "git status", gitPeak,
  checkRise / gitPeak);

// The look before and after an approved `true`, against git status in the same project (taken
// in turns with it), in time and in the memory it adds against git's whole process.
for (const size of [10000, 80000]) {
  const name = `BM_LookAroundApprovedTrue/${size}`;
  timeRow(`look around an approved true (${count(counter(name, "files"))} files)`, ms(name),
    "git status", counter(name, "git_status_ms"));
  const rise = counter(name, "rise_MB");
  const statusPeak = peak(name, "git_status_peak_MB");
  row("  resident memory it adds, at its peak", rise, "MB", "git status", statusPeak,
    rise / statusPeak);
}

const ours_rate = counter("Sources", "bytes_per_second");
const tiktoken = counter("Sources", "tiktoken_MB/s");
row("token counting, o200k_base", ours_rate / 1e6, "MB/s", "tiktoken (npm)", tiktoken,
  tiktoken / (ours_rate / 1e6));

const echo = ms("BM_FirstScreen_EchoFloor");
timeRow("first screen, settings in place", ms("BM_FirstScreen"), "echo", echo);
timeRow("first screen, first start", ms("BM_FirstScreen_FirstStart"), "echo", echo);
timeRow("vilmep --version", ms("BM_Version"), "true", ms("BM_Version_TrueFloor"));
const plainTrue = ms("BM_PlainTrue");
const confinedTrue = ms("BM_ConfinedTrue");
timeRow("confined true", confinedTrue, "plain true", plainTrue);
const reported = ms("BM_ConfinedTrueWithReport");
timeRow("confined true, with its write report", reported, "plain true", plainTrue);
timeRow("", reported, "confined true", confinedTrue);
const big = "BM_ConfinedTrueWithReportBigProject";
timeRow(`  the same in a project of ${count(counter(big, "files"))} files`, ms(big),
  "small project", counter(big, "small_ms"));
const homed = "BM_ConfinedTrueLargeHome";
timeRow(`  a goal's command, ${count(counter(homed, "files"))} files in its home's caches`,
  ms(homed), "empty home", counter(homed, "empty_ms"));
timeRow("  the goal's one look at those caches", counter(homed, "goal_look_ms"), "", undefined);
const applied = ms("BM_ApplyTenThousandFiles");
timeRow(`applying a report of ${count(counter("BM_ApplyTenThousandFiles", "files"))} new files`,
  applied, "goal", 500);
const entries = count(counter("BM_ProjectStatsTenThousandFiles", "entries"));
timeRow(`project status before a command (${entries} entries)`,
  ms("BM_ProjectStatsTenThousandFiles"), "", undefined);
const rebuilt = ms("BM_IgnoredBuildConfinedWithReport");
timeRow("build rewriting its outputs in an ignored folder, with its report", rebuilt,
  "plain build", ms("BM_IgnoredBuildPlain"));
timeRow("  of which applying the report", counter("BM_IgnoredBuildConfinedWithReport", "apply_ms"),
  "", undefined);
const opened = "BM_OpenedForWritingConfinedWithReport";
timeRow(`a ${count(counter(opened, "MiB"))} MiB file only opened for writing, with its report`,
  ms(opened), "plain cp of it", ms("BM_CopyOfTheOpenedFilePlain"));
timeRow("  of which applying the report", counter(opened, "apply_ms"), "", undefined);
const touched = "BM_TouchOfASparseFileConfinedWithReport";
timeRow(`touch of a sparse ${count(counter(touched, "MiB"))} MiB file, with its report`,
  ms(touched), "plain touch", ms("BM_TouchOfASparseFilePlain"));
timeRow("pyflakes' test suite, with its report", ms("BM_TestSuiteConfinedWithReport"),
  "plain suite", ms("BM_TestSuitePlain"));

// Page conversion: the slowest ordinary page against the goal of 10 MB/s of processor time, and
// the slowest hostile page against 0.5 s.
const ordinary = family("HtmlMarkdown/Ordinary/");
const slowest_rate = ordinary.length
  ? Math.min(...ordinary.map((b) => b.bytes_per_second / 1e6))
  : undefined;
row(`page conversion, slowest of ${ordinary.length} ordinary pages`, slowest_rate, "MB/s",
  "goal", 10, 10 / slowest_rate);
const hostile = family("HtmlMarkdown/Hostile/");
const slowest_ms = hostile.length
  ? Math.max(...hostile.map((b) => b.real_time * toMs[b.time_unit ?? "ns"]))
  : undefined;
timeRow(`page conversion, slowest of ${hostile.length} hostile pages`, slowest_ms, "goal", 500);

const heading = ["", "vilmep", "compared with", "", "ratio"];
const widths = heading.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
const line = (r) =>
  [r[0].padEnd(widths[0]), r[1].padStart(widths[1]), r[2].padEnd(widths[2]),
    r[3].padStart(widths[3]), r[4].padStart(widths[4])].join("  ");
console.log("\nWhat bench/README.md quotes (ratio: vilmep's time over the other's)");
console.log(line(heading));
for (const r of rows) console.log(line(r));
if (loads.length) {
  const low = Math.min(...loads).toFixed(2);
  const high = Math.max(...loads).toFixed(2);
  console.log(`\n${cpus().length} cores; load average (1 min) when the programs started: ` +
    `${low} to ${high}`);
}
if (repetitions.size) {
  console.log(`Medians of ${[...repetitions].sort((a, b) => a - b).join(" or ")} repetitions`);
}
for (const why of skipped) console.log(`\nNot measured here (${why})`);
if (missing.length) {
  console.log(`\nNot measured: ${[...new Set(missing)].join(", ")}`);
  if (check) process.exit(1);
}
