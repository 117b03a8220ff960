// The runner part of the option rules: for each program the patterns admit that runs other
// code, the options known to be safe and the operands it is known to take. Anything else is
// refused, so an option no list names (a wrapper, a script, a plugin, a configuration that can
// name a program) needs the user's approval.
//
// Option lists are entries separated by one blank:
//   "-v" "--quiet"   a flag, exactly as written;
//   "-k*" "--tb*"    an option with a value, glued ("-kEXPR", "--tb=short") or the next word;
//   "-j=" "--jobs="  an option whose value can only be glued ("-j4", "--jobs=4");
//   "-M:"            an option whose value is glued after the colon ("-M:test").
// A next word beginning with "-" is never taken as a value: it is judged as an option.
#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "base/text/pystr.hpp"
#include "base/text/regex.hpp"

#include "vilmep/ai/tools/shell_program_rules.hpp"

namespace vilmep::ai::tools {

namespace {

using shell_options::program_name;

enum class Operands {
  kAny,             // any operands
  kNone,            // none at all
  kFirst,           // the first operand from the list, the others free
  kAll,             // every operand from the list
  kFirstGiven,      // as kFirst, and the first operand must be given (bare, the program stays on)
  kFirstOrFile,     // the first operand from the list or a file ending in one of operand_suffixes
  kFirstOrSources,  // the first operand from the list (the others free), or every operand a file
                    // ending in one of operand_suffixes
};

struct RunnerRule {
  std::string_view programs;  // program names (program_name form), or "python -m" module names
  std::string_view options;
  Operands operands = Operands::kAny;
  std::string_view operand_list;  // lower case
  bool clusters = false;  // short flags may be grouped ("-vx"), as getopt and argparse read them
  bool runs_code_option = false;  // -e, -batch or --eval: only a test entry point may be given
  // A value may be glued to a one-letter option ("-j4") as getopt allows; other programs read
  // "-pkgdir" as an option of its own, so only the exact word or "-p=value" passes there.
  bool glued_short = false;
  std::string_view operand_suffixes = "";  // for kFirstOrFile and kFirstOrSources
  std::string_view assignments = "";       // names a `NAME=value` operand may set (a file to run)
  // The program that receives the words after "--", by the first operand: "test=<libtest>"
  // judges them by the rule named "<libtest>". Without an entry they are refused.
  std::string_view receivers = "";
};

// clang-format off
constexpr auto kRunners = std::to_array<RunnerRule>({
    // Python
    {"pytest", "-q -v -vv -vvv -x -s -l --quiet --verbose --exitfirst --showlocals "
               "--collect-only --co --lf --last-failed --ff --failed-first --nf --new-first --sw "
               "--stepwise --no-header --no-summary --strict-markers --disable-warnings "
               "--doctest-modules --runxfail -k* -m* -n* -r* -W* --tb* --maxfail* --durations* "
               "--color* --capture* --import-mode* --deselect*", Operands::kAny, "", true},
    {"unittest", "-v -q -f -c -b --verbose --quiet --failfast --catch --buffer --locals -k* -s* "
                 "-p* -t*", Operands::kFirstOrSources, "discover", true, false, false, ".py"},
    {"py_compile", "", Operands::kAny, ""},
    {"ruff", "--fix --diff --check --show-fixes --no-fix --statistics --quiet -q --verbose -v "
             "--exit-zero --no-cache --preview --select* --ignore* --extend-select* "
             "--line-length* --output-format* --target-version*", Operands::kAny, ""},
    {"black", "--check --diff --quiet -q --verbose -v --fast --safe --preview --color --no-color "
              "--skip-string-normalization -S --line-length* -l* --target-version* -t* "
              "--include* --exclude* --extend-exclude*", Operands::kAny, ""},
    {"isort", "--check-only --check -c --diff --quiet -q --verbose -v --atomic --profile* "
              "--line-length* -l* --skip* -s*", Operands::kAny, ""},
    {"pylint", "--errors-only -E --disable* -d* --enable* -e* --jobs* -j* --output-format* -f* "
               "--score* --reports* -r* --fail-under* --max-line-length*", Operands::kAny, ""},
    {"flake8", "--count --statistics --show-source --max-line-length* --select* --ignore* "
               "--extend-ignore* --exclude* --jobs* -j* --max-complexity*", Operands::kAny, ""},
    {"mypy", "--strict --ignore-missing-imports --no-incremental --show-error-codes --pretty "
             "--check-untyped-defs --disallow-untyped-defs --no-error-summary "
             "--explicit-package-bases --namespace-packages --follow-imports* "
             "--python-version* -p* --package* -m* --module*", Operands::kAny, ""},
    {"bandit", "-r --recursive -q --quiet -v --verbose -l -ll -lll -i -ii -iii "
               "--severity-level* --confidence-level* -x* --exclude* -s* --skip* -f* --format*",
     Operands::kAny, "", true},
    {"safety", "--full-report --json --short-report -r*", Operands::kFirst, "check scan"},
    {"pyright", "--outputjson --verbose --stats --warnings --level* --pythonversion* --project* "
                "-p*", Operands::kAny, ""},
    {"pytype", "-k --keep-going -j* --jobs* -d* --disable* -V* --python-version*",
     Operands::kAny, ""},
    {"autopep8", "--diff --in-place -i --recursive -r --aggressive -a --max-line-length* "
                 "--select* --ignore* -j* --jobs*", Operands::kAny, "", true},
    {"yapf", "--diff -d --in-place -i --recursive -r --parallel -p --style*", Operands::kAny, "",
     true},
    {"tox", "-q -v -vv -r --recreate -l --listenvs -a --listenvs-all --notest "
            "--skip-pkg-install -e* --env* -p* --parallel* -m* --labels* "
            "--skip-missing-interpreters=", Operands::kNone, "", true},
    {"nox", "-r -R -x -l -v --reuse-existing-virtualenvs --stop-on-first-error --list --verbose "
            "--no-error-on-missing-interpreters -s* --session* --sessions* -k*",
     Operands::kNone, "", true},
    {"nose nose2", "-v --verbose -q --quiet -x --stop -F --fail-fast -B --output-buffer -s* "
                   "--start-dir* -t* --top-level-directory*", Operands::kAny, "", true},
    // JavaScript and TypeScript
    {"npm yarn pnpm", "-s --silent --if-present --workspaces -ws -r --recursive -w* "
                      "--workspace* --prefix* -C* --dir* --filter*",
     Operands::kFirst, "test run lint format"},
    {"jest", "--ci --runInBand -i --verbose --silent --bail --coverage --listTests "
             "--passWithNoTests --onlyChanged -o --no-cache --colors --json --detectOpenHandles "
             "--forceExit --updateSnapshot -u --testNamePattern* -t* --testPathPattern* "
             "--maxWorkers* -w*", Operands::kAny, ""},
    {"vitest", "--run --silent --coverage --passWithNoTests --changed --reporter* --bail* -t* "
               "--testNamePattern* --dir* --project* --pool*", Operands::kFirst,
     "run list related"},
    {"mocha", "--bail -b --recursive --exit --invert --reporter* -R* --grep* -g* --fgrep* -f* "
              "--timeout* -t* --jobs* -j* --spec* --extension*", Operands::kAny, ""},
    {"ava", "--verbose -v --serial -s --fail-fast --tap --no-worker-threads --match* -m* "
            "--timeout* -T* --concurrency* -c*", Operands::kAny, ""},
    {"playwright", "--headed --list -x --forbid-only --pass-with-no-tests --quiet -q --project* "
                   "--grep* -g* --grep-invert* --workers* -j* --reporter* --retries* --timeout* "
                   "--max-failures* --shard*", Operands::kFirst, "test"},
    {"cypress", "--headless --headed --quiet -q --component --e2e --spec* -s* --browser* -b* "
                "--reporter* -r*", Operands::kFirst, "run"},
    {"wdio", "--spec* --suite* --logLevel* --bail* --exclude*", Operands::kFirstOrFile, "run",
     false, false, false, ".js .ts .mjs .cjs .mts .cts"},
    {"eslint", "--fix --fix-dry-run --quiet --cache --color --no-color --no-ignore "
               "--report-unused-disable-directives --no-error-on-unmatched-pattern --debug "
               "--max-warnings* --ext* --format* -f* --fix-type* --ignore-pattern*",
     Operands::kAny, ""},
    {"prettier", "--check -c --write -w --list-different -l --single-quote --no-semi "
                 "--log-level* --loglevel* --ignore-path* --print-width* --tab-width* "
                 "--trailing-comma* --end-of-line*", Operands::kAny, ""},
    {"stylelint", "--fix --quiet -q --allow-empty-input --cache --formatter* -f* "
                  "--max-warnings*", Operands::kAny, ""},
    {"flow", "--show-all-errors --json --quiet --include-warnings --max-warnings*",
     Operands::kFirstGiven, "check"},
    {"node", "--check", Operands::kAny, ""},
    {"tsc", "--noEmit", Operands::kAny, ""},
    {"deno", "--check --quiet -q --json --fix", Operands::kFirst, "check lint fmt"},
    {"bun", "", Operands::kAll, "lint"},
    // JVM, .NET, Apple
    {"javac", "", Operands::kAny, ""},
    {"mvn", "-q --quiet -B --batch-mode -o --offline -e --errors -ff --fail-fast -fae "
            "--fail-at-end -am --also-make -ntp --no-transfer-progress -DskipTests -Dtest= "
            "-Dit.test= -DfailIfNoTests= -Dsurefire.failIfNoSpecifiedTests= -T* --threads* -pl* "
            "--projects*", Operands::kAll,
     "clean validate compile test-compile test package verify", false, false, true},
    {"gradle gradlew", "-q --quiet --info --warn --stacktrace -s --offline --continue "
                       "--rerun-tasks --no-daemon --parallel --build-cache --no-build-cache "
                       "--console* --tests* -x* --exclude-task*", Operands::kAny, ""},
    {"sbt", "-batch --batch -no-colors --no-colors", Operands::kAll,
     "test clean compile test/compile testquick"},
    {"dotnet", "--no-build --no-restore --list-tests --nologo --verify-no-changes --filter* -c* "
               "--configuration* -f* --framework* -v* --verbosity* --severity* --include* "
               "--exclude*", Operands::kFirst, "test format"},
    {"swift", "--parallel -v --verbose -q --quiet --filter* --skip* -c* --configuration* "
              "--num-workers*", Operands::kFirst, "test lint"},
    {"swiftc", "-typecheck", Operands::kAny, ""},
    {"xcodebuild", "-quiet -scheme* -project* -workspace* -destination* -configuration* -sdk* "
                   "-only-testing: -skip-testing:", Operands::kAll,
     "test build clean build-for-testing test-without-building"},
    // Go, Rust, C and C++, build systems
    {"go", "-v -race -short -cover -benchmem -failfast -json -x -n -l -run* -count* -timeout* "
           "-bench* -p* -tags* -mod* -list* -shuffle* -parallel* -cpu* -skip* -covermode* "
           "-coverpkg* -coverprofile* -vet*", Operands::kFirst, "test fmt vet"},
    {"golangci-lint", "--fast --new -v --verbose --tests* --timeout* --enable* -E* --disable* "
                      "-D* --new-from-rev* --out-format* --issues-exit-code* --build-tags*",
     Operands::kFirst, "run", false, false, true},
    {"rustc", "--emit=metadata", Operands::kAny, ""},
    {"cargo", "-q --quiet -v --verbose -vv --release -r --all --workspace --lib --bins --tests "
              "--benches --all-targets --examples --all-features --no-default-features "
              "--no-fail-fast --no-run --doc --locked --offline --frozen --check --keep-going "
              "-p* --package* --test* --bin* --example* --features* -F* -j* --jobs* "
              "--message-format* --color* --exclude* --no-deps", Operands::kFirst,
     "test clippy fmt check", false, false, true, "", "",
     "test=<libtest> clippy=<clippy> fmt=<rustfmt>"},
    // What cargo hands the words after "--" to: the test binaries, the linter, the formatter.
    {"<libtest>", "--test-threads* --nocapture --show-output --ignored --include-ignored --exact "
                  "--skip* -q --quiet --list --color* --format* --test --bench --report-time "
                  "--shuffle --shuffle-seed*", Operands::kAny, ""},
    {"<clippy>", "-D* -W* -A* -F* --deny* --warn* --allow* --forbid* --cap-lints*",
     Operands::kNone, "", false, false, true},
    {"<rustfmt>", "--check --edition* -v --verbose -q --quiet -l --files-with-diff --color*",
     Operands::kAny, ""},
    {"gcc cc clang g++ c++ clang++", "-fsyntax-only", Operands::kAny, ""},
    {"cl clang-cl", "", Operands::kAny, ""},
    {"ctest", "-V -VV --verbose --extra-verbose --output-on-failure -N --show-only "
              "--show-only= --rerun-failed --stop-on-failure -Q --quiet --progress "
              "--schedule-random -U --union -j* --parallel* -R* --tests-regex* -E* "
              "--exclude-regex* -L* --label-regex* -LE* --label-exclude* -C* --build-config* "
              "--test-dir* --timeout* --repeat* --repeat-until-fail* -I* --tests-information*",
     Operands::kNone, "", false, false, true},
    {"meson", "-v --verbose -q --quiet --list --print-errorlogs --no-rebuild --no-suite* -C* "
              "--suite* --num-processes* --repeat* --timeout-multiplier* -t* --maxfail* "
              "--setup*", Operands::kFirst, "test"},
    {"ninja", "-v --verbose --quiet -n -k* -j* -l* -C*", Operands::kAny, "", false, false, true},
    {"cmake", "--clean-first -v --verbose --parallel* -j* --build* --target* -t* "
              "--config*", Operands::kNone, "", false, false, true},
    {"bazel", "-k --keep_going --build_tests_only --nocache_test_results --verbose_failures "
              "--test_output= --test_filter= --config= --test_tag_filters= "
              "--cache_test_results= --jobs= --compilation_mode= -c* --test_timeout=",
     Operands::kFirst, "test"},
    {"make", "-k --keep-going -s --silent --quiet -B --always-make -w --print-directory "
             "--no-print-directory -j* --jobs* -C* --directory* -O= --output-sync=",
     Operands::kFirst, "test lint", false, false, true},
    // PHP, Ruby, Elixir, Erlang, Haskell, Dart
    {"php", "-l", Operands::kAny, ""},
    {"phpunit", "--colors --colors= --testdox --stop-on-failure --stop-on-error --no-coverage "
                "--list-tests --list-suites --filter* --testsuite* --group* --exclude-group* "
                "--order-by*", Operands::kAny, ""},
    {"pest", "--colors= --stop-on-failure --parallel --compact --ci --bail --filter* --group* "
             "--exclude-group*", Operands::kAny, ""},
    {"composer", "--no-interaction -n -q --quiet -v", Operands::kAll, "lint check-style"},
    {"ruby", "-c", Operands::kAny, ""},
    {"rspec", "--fail-fast --only-failures --next-failure --color --no-color --force-color "
              "--dry-run --backtrace -b --format* -f* --tag* -t* --example* -e* --order* "
              "--seed*", Operands::kAny, ""},
    {"rake", "-q --quiet -s --silent --trace -v --verbose", Operands::kFirst, "test lint", false,
     false, false, "", "TEST"},
    {"mix", "--failed --stale --trace --color --no-color --check-formatted "
            "--warnings-as-errors --only* --exclude* --include* --max-failures* --seed*",
     Operands::kFirst, "test format"},
    {"rebar3", "-v --verbose --cover --module* --suite* --dir*", Operands::kFirst, "eunit ct"},
    {"ghc", "-fno-code", Operands::kAny, ""},
    {"stack cabal", "--fast --pedantic", Operands::kAll, "test"},
    {"dart flutter", "--set-exit-if-changed --name* -n* --plain-name* -N* --reporter* -r* "
                     "--concurrency* -j* --tags* -t* --exclude-tags* -x* --line-length* -l*",
     Operands::kFirst, "analyze test format"},
    // Shell, Perl, Lua, OCaml, Clojure, Nim, Zig, Crystal
    {"bash sh dash zsh", "-n", Operands::kAny, ""},
    {"bats", "--tap -t --recursive -r --timing -T --count -c --verbose-run "
             "--print-output-on-failure --show-output-of-passing-tests --formatter* -F* --jobs* "
             "-j* --filter* -f*", Operands::kAny, "", false, false, true},
    {"shunit2", "", Operands::kAny, ""},
    {"shellcheck", "-x --external-sources -a --check-sourced --norc -S* --severity* -s* "
                   "--shell* -e* --exclude* -i* --include* -f* --format* -o* --enable* "
                   "--color= -P* --source-path*", Operands::kAny, "", false, false, true},
    {"perl", "-c", Operands::kAny, ""},
    {"prove", "-v --verbose -r --recurse -l --lib -b --blib --timer --color --nocolor -Q --QUIET "
              "-q --quiet --shuffle --failures -f --comments --directives --trap --dry -D -m "
              "--merge -c --count --nocount -j* --jobs* --ext* -I* --state=",
     Operands::kAny, "", true},
    {"luac", "-p", Operands::kAny, ""},
    {"busted", "--verbose -v --shuffle --sort --output* -o* --tags* -t* --exclude-tags* "
               "--pattern* -p* --filter*", Operands::kAny, ""},
    {"ocamlc", "-i", Operands::kAny, ""},
    {"dune", "--force -f --profile* --display* -j*", Operands::kFirst, "runtest test build"},
    {"lein", "", Operands::kFirst, "test"},
    {"clojure clj", "-X: -M: -A:", Operands::kNone, ""},
    {"kaocha", "--fail-fast --no-capture-output --focus* --skip*", Operands::kAny, ""},
    {"nim", "", Operands::kFirst, "check"},
    {"nimble", "", Operands::kAll, "test"},
    {"zig", "", Operands::kFirst, "ast-check build test"},
    {"crystal", "--check -v --verbose --fail-fast --order*", Operands::kFirst, "spec tool"},
    // SQL, infrastructure, documents, security scanners, task runners
    {"pg_prove", "-v --verbose -r --recurse -t --timer -f --failures -c --color -q --quiet -d* "
                 "--dbname* -U* --username* -p* --port* --ext*",
     Operands::kAny, "", false, false, true},
    {"psql", "-X --no-psqlrc -q --quiet -1 --single-transaction -f* --file* -v* --set* "
             "--variable* -d* --dbname* -U* --username* -p* --port*",
     Operands::kNone, "", false, false, true},
    {"sqlfluff", "", Operands::kFirst, "lint"},
    {"tflint hadolint markdownlint yamllint csslint jsonlint", "", Operands::kAny, ""},
    {"checkov", "-d*", Operands::kNone, ""},
    {"terrascan", "", Operands::kAll, "scan"},
    {"snyk", "--json --sarif --all-projects --severity-threshold= --file=", Operands::kFirst,
     "test code"},
    {"trivy", "--quiet -q --ignore-unfixed --no-progress --severity* --exit-code* --scanners* "
              "--format* -f* --skip-dirs* --skip-files*", Operands::kFirst, "fs config"},
    {"pre-commit", "--all-files -a --show-diff-on-failure --verbose -v --files* --hook-stage* "
                   "--from-ref* --to-ref*", Operands::kFirst, "run"},
    {"invoke", "", Operands::kAll, "lint build test"},
    {"just", "", Operands::kAll, "lint"},
    {"invoke-pester devtools::test", "", Operands::kNone, ""},
    {"r", "--no-manual --as-cran --no-build-vignettes", Operands::kFirst, "cmd"},
    {"julia matlab octave", "--project --project= -e* -batch* -nodisplay -nosplash --no-gui "
                            "--no-window-system --quiet -q --eval*", Operands::kNone, "", false,
     true},
});
// clang-format on

constexpr std::string_view kCodeOptions[] = {"-e", "-batch", "--eval"};

// The only code julia, MATLAB and Octave may be given: their test entry points.
bool is_test_entry_code(std::string_view code) {
  static const text::Regex entry(
      R"re(^\s*(?:(?:(?:using|import)\s+Pkg\s*;\s*)?Pkg\.test\(\s*\)|(?:results\s*=\s*)?runtests(?:\(\s*(?:'[A-Za-z0-9_/-]*')?\s*\))?)\s*;?\s*$)re");
  return entry.search(code);
}

bool has_entry(std::string_view list, std::string_view word) {
  for (const std::string& entry : text::split(list))
    if (entry == word) return true;
  return false;
}

const RunnerRule* find_rule(std::string_view key) {
  for (const RunnerRule& rule : kRunners)
    if (has_entry(rule.programs, key)) return &rule;
  return nullptr;
}

enum class OptionKind { kUnknown, kFlag, kGluedValue, kValue };

struct Reading {
  OptionKind kind = OptionKind::kUnknown;
  std::string option;  // the entry's option name, without its marker
};

// How `options` reads `word`; `glued_short` as in RunnerRule.
Reading classify(std::string_view options, std::string_view word, bool glued_short) {
  for (const std::string& listed : text::split(options)) {
    const std::string_view entry = listed;
    const char marker = entry.back();
    const std::string_view stem = entry.substr(0, entry.size() - 1);
    const bool short_stem = stem.size() == 2 && stem[0] == '-';
    if (marker == '*') {
      if (word == stem) return {OptionKind::kValue, std::string(stem)};
      if (word.starts_with(stem) && word.size() > stem.size() &&
          ((short_stem && glued_short) || word[stem.size()] == '='))
        return {OptionKind::kGluedValue, std::string(stem)};
      continue;
    }
    if (marker == '=') {
      if (short_stem && glued_short ? word.starts_with(stem) && word.size() > stem.size()
                                    : word.starts_with(entry))
        return {OptionKind::kGluedValue, std::string(stem)};
      continue;
    }
    if (marker == ':') {
      if (word.starts_with(entry)) return {OptionKind::kGluedValue, std::string(stem)};
      continue;
    }
    if (word == entry) return {OptionKind::kFlag, std::string(entry)};
  }
  return {};
}

// The value of an option read as kGluedValue.
std::string_view glued_value(std::string_view word, std::string_view option) {
  std::string_view value = word.substr(option.size());
  if (value.starts_with('=') || value.starts_with(':')) value.remove_prefix(1);
  return value;
}

bool is_python(std::string_view name) {
  static const text::Regex python(R"re(^(?:python(?:\d+(?:\.\d+)*)?|py)$)re");
  return python.search(name);
}

// A `NAME=value` operand: a variable or setting that can name a program (make, rake, xcodebuild).
bool is_assignment(std::string_view word) {
  const std::size_t equals = word.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  for (std::size_t i = 0; i < equals; ++i) {
    const auto c = static_cast<unsigned char>(word[i]);
    if (!std::isalnum(c) && c != '_' && c != '.') return false;
  }
  return !std::isdigit(static_cast<unsigned char>(word[0]));
}

std::string operand_not_allowed(std::string_view operand, std::string_view program) {
  return fmt::format("BLOCKED: The '{}' operand is not allowed for the '{}' command.", operand,
                     program);
}

// Values that name a module to import or a file to write: only the known ones pass.
struct ValueRule {
  std::string_view program;  // a runner key
  std::string_view options;  // option stems, separated by one blank
  std::string_view known;    // the values that pass; empty: see passes_warning_filter
};

constexpr std::string_view kMochaReporters =
    "spec dot nyan tap landing list progress json json-stream min doc markdown xunit html";

// clang-format off
constexpr auto kValueRules = std::to_array<ValueRule>({
    {"pytest", "-W", ""},
    {"pylint", "--output-format -f", "text parseable colorized json json2 msvs"},
    {"mocha", "--reporter -R", kMochaReporters},
    {"cypress", "--reporter -r", kMochaReporters},
    {"vitest", "--reporter", "default basic verbose dot json junit tap tap-flat "
                             "hanging-process github-actions html tree"},
    {"playwright", "--reporter", "list line dot json junit html blob github null"},
    {"busted", "--output -o", "utfTerminal plainTerminal TAP json junit gtest"},
});
// clang-format on

// A warning filter "action:message:category:module:lineno" imports the module of a dotted
// category; the built-in categories have no dot.
bool passes_warning_filter(std::string_view filter) {
  std::size_t field = 0;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = filter.find(':', begin);
    const std::string_view part = filter.substr(begin, end - begin);
    if (field == 2 && part.find('.') != std::string_view::npos) return false;
    if (end == std::string_view::npos) return true;
    begin = end + 1;
    ++field;
  }
}

// Whether `value`, given to `option` of the runner whose rule names `programs`, names nothing to
// import or write.
bool value_is_known(std::string_view programs, std::string_view option, std::string_view value) {
  for (const ValueRule& rule : kValueRules) {
    if (rule.program != programs || !has_entry(rule.options, option)) continue;
    if (rule.known.empty()) return passes_warning_filter(value);
    for (const std::string& part : text::split(value, ","))
      if (!has_entry(rule.known, part)) return false;
  }
  return true;
}

bool ends_with_one_of(std::string_view word, std::string_view suffixes) {
  const std::string lowered = text::to_lower(word);
  for (const std::string& suffix : text::split(suffixes))
    if (lowered.size() > suffix.size() && lowered.ends_with(suffix)) return true;
  return false;
}

// The rule that judges the words after "--", by the first operand; null when none does.
const RunnerRule* receiver_of(const RunnerRule& rule, std::string_view first_operand) {
  for (const std::string& entry : text::split(rule.receivers)) {
    const std::size_t equals = entry.find('=');
    if (entry.substr(0, equals) == first_operand) return find_rule(entry.substr(equals + 1));
  }
  return nullptr;
}

bool is_listed_operand(const RunnerRule& rule, std::string_view word) {
  return has_entry(rule.operand_list, text::to_lower(word));
}

// Whether the operand `word`, the `index`-th of them (0-based), passes `rule`; `first` is the
// first operand.
bool operand_passes(const RunnerRule& rule, std::string_view word, std::size_t index,
                    std::string_view first) {
  switch (rule.operands) {
    case Operands::kAny:
      return true;
    case Operands::kNone:
      return false;
    case Operands::kFirst:
    case Operands::kFirstGiven:
      return index > 0 || is_listed_operand(rule, word);
    case Operands::kAll:
      return is_listed_operand(rule, word);
    case Operands::kFirstOrFile:
      return index > 0 || is_listed_operand(rule, word) ||
             ends_with_one_of(word, rule.operand_suffixes);
    case Operands::kFirstOrSources:
      return is_listed_operand(rule, first) || ends_with_one_of(word, rule.operand_suffixes);
  }
  return false;
}

// Judges the words from `start` on against `rule`.
std::optional<std::string> judge_words(const Words& words, std::size_t start,
                                       const RunnerRule& rule) {
  const std::string_view program = words[0];
  auto value_passes = [&](std::string_view option, std::string_view value) {
    if (!value_is_known(rule.programs, option, value)) return false;
    if (!rule.runs_code_option) return true;
    for (std::string_view code_option : kCodeOptions)
      if (option == code_option) return is_test_entry_code(value);
    return true;
  };
  // Response files ("@args.txt") hold options no rule sees.
  for (std::size_t i = start; i < words.size(); ++i)
    if (words[i].starts_with('@')) return operand_not_allowed(words[i], program);
  std::size_t operands = 0;
  std::string_view first_operand;
  bool options_end = false;
  auto operands_complete = [&]() -> std::optional<std::string> {
    if (operands == 0 && rule.operands == Operands::kFirstGiven)
      return fmt::format(
          "BLOCKED: The '{}' command keeps running without an operand; name one of: {}.", program,
          rule.operand_list);
    return std::nullopt;
  };
  for (std::size_t i = start; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (!options_end && word == "--") {
      const RunnerRule* receiver = operands == 0 ? nullptr : receiver_of(rule, first_operand);
      if (receiver != nullptr) {
        if (auto refused = operands_complete()) return refused;
        return judge_words(words, i + 1, *receiver);
      }
      // Words for a program no rule knows: no option passes there; operands as before.
      options_end = true;
      continue;
    }
    if (word.size() > 1 && word[0] == '-') {
      if (options_end) return option_not_allowed(word, program);
      const Reading reading = classify(rule.options, word, rule.glued_short || rule.clusters);
      if (reading.kind == OptionKind::kFlag) continue;
      if (reading.kind == OptionKind::kGluedValue) {
        if (!value_passes(reading.option, glued_value(word, reading.option)))
          return option_not_allowed(word, program);
        continue;
      }
      if (reading.kind == OptionKind::kValue) {
        const bool has_value = i + 1 < words.size() && !words[i + 1].starts_with('-');
        if (!value_passes(reading.option, has_value ? std::string_view(words[i + 1]) : ""))
          return option_not_allowed(word, program);
        if (has_value) ++i;
        continue;
      }
      if (!rule.clusters || word[1] == '-') return option_not_allowed(word, program);
      // A cluster of short flags, the last letter possibly taking a value.
      for (std::size_t k = 1; k < word.size(); ++k) {
        const std::string letter = std::string("-") + word[k];
        const Reading part = classify(rule.options, letter, false);
        if (part.kind == OptionKind::kFlag) continue;
        if (part.kind != OptionKind::kValue) return option_not_allowed(word, program);
        const bool glued = k + 1 < word.size();
        const bool has_value = glued || (i + 1 < words.size() && !words[i + 1].starts_with('-'));
        const std::string_view value = glued       ? word.substr(k + 1)
                                       : has_value ? std::string_view(words[i + 1])
                                                   : std::string_view();
        if (!value_passes(part.option, value)) return option_not_allowed(word, program);
        if (!glued && has_value) ++i;
        break;
      }
      continue;
    }
    if (is_assignment(word)) {
      const std::string_view name = word.substr(0, word.find('='));
      if (!has_entry(rule.assignments, name)) return option_not_allowed(word, program);
      continue;
    }
    if (operands == 0) first_operand = word;
    if (!operand_passes(rule, word, operands, first_operand))
      return operand_not_allowed(word, program);
    ++operands;
  }
  return operands_complete();
}

// Runners whose parser takes options before and after operands alike (getopt's permutation).
constexpr std::string_view kOptionsAnywhere = "make";

}  // namespace

Words options_after_first_operand(const Words& words) {
  if (words.empty() || !has_entry(kOptionsAnywhere, program_name(words[0]))) return words;
  const RunnerRule* rule = find_rule(program_name(words[0]));
  if (rule == nullptr) return words;
  std::size_t i = 1;
  while (i < words.size() && words[i].size() > 1 && words[i][0] == '-' && words[i] != "--") {
    const Reading reading = classify(rule->options, words[i], rule->glued_short || rule->clusters);
    if (reading.kind == OptionKind::kUnknown) return words;
    const bool takes_next = reading.kind == OptionKind::kValue && i + 1 < words.size() &&
                            !words[i + 1].starts_with('-');
    i += takes_next ? 2 : 1;
  }
  if (i == 1 || i >= words.size() || words[i] == "--") return words;
  Words out{words[0], words[i]};
  out.insert(out.end(), words.begin() + 1, words.begin() + static_cast<std::ptrdiff_t>(i));
  out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
  return out;
}

std::optional<std::string> check_runner_options(const Words& words) {
  if (words.empty()) return std::nullopt;
  const std::string name = program_name(words[0]);
  std::string key = name;
  std::size_t start = 1;
  if (is_python(name) && words.size() > 2 && words[1] == "-m") {
    key = program_name(words[2]);
    start = 3;
  } else if (name == "npx" && words.size() > 1) {
    key = program_name(words[1]);
    start = 2;
  } else if (name == "bundle" && words.size() > 2 && words[1] == "exec") {
    key = program_name(words[2]);
    start = 3;
  }
  const RunnerRule* rule = find_rule(key);
  if (rule == nullptr) return fmt::format("BLOCKED: Command `{}` is not authorised.", words[0]);
  return judge_words(words, start, *rule);
}

}  // namespace vilmep::ai::tools
