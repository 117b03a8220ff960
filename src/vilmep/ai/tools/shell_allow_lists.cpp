#include "vilmep/ai/tools/shell_allow_lists.hpp"

#include <stdexcept>
#include <vector>

#include "base/text/regex.hpp"

// The building blocks are macros so that each composed pattern is one string literal, joined by
// the compiler: the lists stay constant data with nothing to build at start-up.
#define VILMEP_SAFE_PATH R"re((?![-@])[A-Za-z0-9_./\\:,-]+)re"
#define VILMEP_SAFE_GLOBALS \
  R"re((?:(?:(?-i:-C\s+\S+)|--no-pager|--paginate|--verbose|--progress|--git-dir=\S+|--work-tree=\S+|-(?:p|v|q))\s*)*)re"
#define VILMEP_PYTHON_EXECUTABLE R"re((?:python(?:\d+(?:\.\d+)*)?|py)(?:\.exe)?)re"
#define VILMEP_PYTHON_SOURCE R"re((?![-@])[A-Za-z0-9_./\\:,-]+\.py)re"
#define VILMEP_JAVASCRIPT_SOURCE R"re((?![-@])[A-Za-z0-9_./\\:,-]+\.(?:c?js|jsx|mjs))re"
#define VILMEP_TYPESCRIPT_SOURCE R"re((?![-@])[A-Za-z0-9_./\\:,-]+\.tsx?)re"
#define VILMEP_JAVA_SOURCE R"re((?![-@])[A-Za-z0-9_./\\:,-]+\.java)re"
#define VILMEP_C_SOURCE R"re((?![-@])[A-Za-z0-9_./\\:,-]+\.(?:c|h|cc|cpp|cxx|hh|hpp))re"
#define VILMEP_RUST_SOURCE R"re((?![-@])[A-Za-z0-9_./\\:,-]+\.rs)re"
#define VILMEP_SWIFT_SOURCE R"re((?![-@])[A-Za-z0-9_./\\:,-]+\.swift)re"
#define VILMEP_HASKELL_SOURCE R"re((?![-@])[A-Za-z0-9_./\\:,-]+\.(?:hs|lhs))re"
#define VILMEP_PHP_SOURCE R"re((?![-@])[A-Za-z0-9_./\\:,-]+\.php)re"
#define VILMEP_RUBY_SOURCE R"re((?![-@])[A-Za-z0-9_./\\:,-]+\.rb)re"
#define VILMEP_PERL_SOURCE R"re((?![-@])[A-Za-z0-9_./\\:,-]+\.(?:pl|pm))re"
#define VILMEP_LUA_SOURCE R"re((?![-@])[A-Za-z0-9_./\\:,-]+\.lua)re"
#define VILMEP_SHELL_SOURCE R"re((?![-@])[A-Za-z0-9_./\\:,-]+\.(?:sh|bash|zsh))re"
#define VILMEP_DART_SOURCE R"re((?![-@])[A-Za-z0-9_./\\:,-]+\.(?:dart|js|mjs))re"
#define VILMEP_DENO_SOURCE R"re((?![-@])[A-Za-z0-9_./\\:,-]+\.(?:js|mjs|ts|tsx))re"

namespace vilmep::ai::tools {

// Positions 1 to 39 are Unix tools, 40 to 56 PowerShell names, 57 to 64 commands of the Windows
// command prompt.
// clang-format off
constexpr std::array<std::string_view, 64> ALLOWED_SHELL_COMMANDS = {
    "grep", "egrep", "fgrep", "tree", "find", "ls", "cat", "head", "wc", "sed", "nl", "true",
    "false", "file", "stat", "echo", "dir", "type", "more", "pwd", "tail", "cut", "tr", "sort",
    "uniq", "stat", "which", "env", "printenv", "ps", "uname", "date", "du", "df", "whoami", "id",
    "less", "cd", "rg",
    "Get-ChildItem", "dir", "gci", "Get-Content", "gc", "Select-String", "Get-Item",
    "Get-Command", "Get-Module", "Get-Alias", "Measure-Object", "Get-Process", "Get-Date",
    "Get-Location", "Test-Path", "Get-Variable", "$PSVersionTable",
    "findstr", "ver", "where", "path", "set", "tasklist", "vol", "time"};
// clang-format on

constexpr std::string_view SAFE_PATH = VILMEP_SAFE_PATH;
constexpr std::string_view SAFE_GLOBALS = VILMEP_SAFE_GLOBALS;
constexpr std::string_view PYTHON_EXECUTABLE = VILMEP_PYTHON_EXECUTABLE;
constexpr std::string_view PYTHON_SOURCE = VILMEP_PYTHON_SOURCE;
constexpr std::string_view JAVASCRIPT_SOURCE = VILMEP_JAVASCRIPT_SOURCE;
constexpr std::string_view TYPESCRIPT_SOURCE = VILMEP_TYPESCRIPT_SOURCE;
constexpr std::string_view JAVA_SOURCE = VILMEP_JAVA_SOURCE;
constexpr std::string_view C_SOURCE = VILMEP_C_SOURCE;
constexpr std::string_view RUST_SOURCE = VILMEP_RUST_SOURCE;
constexpr std::string_view SWIFT_SOURCE = VILMEP_SWIFT_SOURCE;
constexpr std::string_view HASKELL_SOURCE = VILMEP_HASKELL_SOURCE;
constexpr std::string_view PHP_SOURCE = VILMEP_PHP_SOURCE;
constexpr std::string_view RUBY_SOURCE = VILMEP_RUBY_SOURCE;
constexpr std::string_view PERL_SOURCE = VILMEP_PERL_SOURCE;
constexpr std::string_view LUA_SOURCE = VILMEP_LUA_SOURCE;
constexpr std::string_view SHELL_SOURCE = VILMEP_SHELL_SOURCE;
constexpr std::string_view DART_SOURCE = VILMEP_DART_SOURCE;
constexpr std::string_view DENO_SOURCE = VILMEP_DENO_SOURCE;

constexpr std::array<std::string_view, 120> ALLOWED_SHELL_PATTERNS = {
    /*   1 */ R"re(^\s*)re" VILMEP_PYTHON_EXECUTABLE
              R"re(\s+-m\s+py_compile(?:\s+)re" VILMEP_PYTHON_SOURCE R"re()+$)re",
    /*   2 */ R"re(^\s*\bpytest(?:\.exe)?\b)re",
    /*   3 */ R"re(^\s*\bpython(?:\d+(?:\.\d+)*)?\s+-m\s+unittest\b)re",
    /*   4 */ R"re(^\s*\bpy\s+-m\s+unittest\b)re",
    /*   5 */ R"re(^\s*\bpython(?:\d+(?:\.\d+)*)?\s+-m\s+pytest\b)re",
    /*   6 */ R"re(^\s*\bpy\s+-m\s+pytest\b)re",
    /*   7 */
    R"re(^\s*\bpython(?:\d+(?:\.\d+)*)?\s+-m\s+(?:ruff|black|isort|pylint|flake8|mypy|bandit|safety|pyright|pytype|autopep8|yapf)\b)re",
    /*   8 */
    R"re(^\s*\bpy\s+-m\s+(?:ruff|black|isort|pylint|flake8|mypy|bandit|safety|pyright|pytype|autopep8|yapf)\b)re",
    /*   9 */
    R"re(^\s*\b(?:ruff|black|isort|pylint|flake8|mypy|bandit|safety|pyright|pytype|autopep8|yapf)(?:\.exe)?\b)re",
    /*  10 */ R"re(^\s*\btox(?:\.exe)?\b)re",
    /*  11 */ R"re(^\s*\bnox(?:\.exe)?\b)re",
    /*  12 */ R"re(^\s*\bnose2?\b)re",
    /*  13 */ R"re(^\s*\b(?:npm|yarn|pnpm)(?:\.cmd)?\s+(?:run\s+)?(?:test|lint|format)\b)re",
    /*  14 */ R"re(^\s*\bjest(?:\.exe)?\b)re",
    /*  15 */ R"re(^\s*\bvitest(?:\.exe)?\b)re",
    /*  16 */ R"re(^\s*\bmocha(?:\.exe)?\b)re",
    /*  17 */ R"re(^\s*\bava(?:\.exe)?\b)re",
    /*  18 */ R"re(^\s*\bplaywright(?:\.exe)?\s+test\b)re",
    /*  19 */ R"re(^\s*\bcypress(?:\.exe)?\b.*\b(?:run|test)\b)re",
    /*  20 */ R"re(^\s*\bwdio(?:\.exe)?\b.*\btest\b)re",
    /*  21 */
    R"re(^\s*\bnpx(?:\.cmd)?\s+(?:eslint|prettier|stylelint|flow|mocha|ava|playwright|cypress|wdio|jest|vitest)\b)re",
    /*  22 */ R"re(^\s*\b(?:eslint|prettier|stylelint|flow)(?:\.cmd)?\b)re",
    /*  23 */ R"re(^\s*node(?:\.exe)?\s+--check(?:\s+)re" VILMEP_JAVASCRIPT_SOURCE R"re()+$)re",
    /*  24 */
    R"re(^\s*tsc(?:\.(?:cmd|exe))?\s+--noEmit(?:\s+)re" VILMEP_TYPESCRIPT_SOURCE R"re()*$)re",
    /*  25 */ R"re(^\s*javac(?:\.exe)?(?:\s+)re" VILMEP_JAVA_SOURCE R"re()+$)re",
    /*  26 */ R"re(^\s*\bmvn(?:\.cmd)?\b.*\btest\b)re",
    /*  27 */ R"re(^\s*\bgradle(?:\.bat)?\b.*\btest\b)re",
    /*  28 */ R"re(^\s*\bgradlew(?:\.bat)?\b.*\btest\b)re",
    /*  29 */ R"re(^\s*\bsbt\b.*\btest\b)re",
    /*  30 */ R"re(^\s*\bgo(?:\.exe)?\s+(?:test|fmt|vet)\b)re",
    /*  31 */ R"re(^\s*\bgolangci-lint\b)re",
    /*  32 */ R"re(^\s*rustc(?:\.exe)?\s+--emit=metadata(?:\s+)re" VILMEP_RUST_SOURCE R"re()+$)re",
    /*  33 */ R"re(^\s*\bcargo(?:\.exe)?\s+check\b)re",
    /*  34 */ R"re(^\s*\bcargo(?:\.exe)?\s+(?:test|clippy|fmt)\b)re",
    /*  35 */
    R"re(^\s*(?:gcc|cc|clang)(?:\.exe)?\s+-fsyntax-only(?:\s+)re" VILMEP_C_SOURCE R"re()+$)re",
    /*  36 */
    R"re(^\s*(?:g\+\+|c\+\+|clang\+\+)(?:\.exe)?\s+-fsyntax-only(?:\s+)re" VILMEP_C_SOURCE
    R"re()+$)re",
    /*  37 */ R"re(^\s*(?:cl|clang-cl)(?:\.exe)?\s+/Zs(?:\s+)re" VILMEP_C_SOURCE R"re()+$)re",
    /*  38 */ R"re(^\s*\bctest(?:\.exe)?\b)re",
    /*  39 */ R"re(^\s*\bmeson(?:\.exe)?\b.*\btest\b)re",
    /*  40 */ R"re(^\s*\bninja(?:\.exe)?\b.*\btest\b)re",
    /*  41 */ R"re(^\s*\bcmake(?:\.exe)?\b.*(?:--build|--target)\s+.*\btest\b)re",
    /*  42 */ R"re(^\s*\bbazel(?:\.exe)?\b.*\btest\b)re",
    /*  43 */ R"re(^\s*\bnpx(?:\.cmd)?\s+jest\b)re",
    /*  44 */ R"re(^\s*\bnpx(?:\.cmd)?\s+vitest(?:\s+run)?\b)re",
    /*  45 */ R"re(^\s*\bdotnet(?:\.exe)?\s+(?:test|format)\b)re",
    /*  46 */ R"re(^\s*swiftc(?:\.exe)?\s+-typecheck(?:\s+)re" VILMEP_SWIFT_SOURCE R"re()+$)re",
    /*  47 */ R"re(^\s*\bswift\s+(?:test|lint)\b)re",
    /*  48 */ R"re(^\s*\bxcodebuild\b.*\btest\b)re",
    /*  49 */ R"re(^\s*\bgradle(?:\.bat)?\b.*\bconnectedAndroidTest\b)re",
    /*  50 */ R"re(^\s*\bgradlew(?:\.bat)?\b.*\bconnectedAndroidTest\b)re",
    /*  51 */ R"re(^\s*php(?:\.exe)?\s+-l(?:\s+)re" VILMEP_PHP_SOURCE R"re()+$)re",
    /*  52 */ R"re(^\s*\bphpunit\b)re",
    /*  53 */ R"re(^\s*\bpest\b)re",
    /*  54 */ R"re(^\s*\bcomposer\s+(?:lint|check-style)\b)re",
    /*  55 */ R"re(^\s*ruby(?:\.exe)?\s+-c(?:\s+)re" VILMEP_RUBY_SOURCE R"re()+$)re",
    /*  56 */ R"re(^\s*\brspec\b)re",
    /*  57 */ R"re(^\s*\brake\s+(?:test|lint)\b)re",
    /*  58 */ R"re(^\s*\bbundle\s+exec\s+(?:rspec|rake\s+(?:test|lint))\b)re",
    /*  59 */ R"re(^\s*\bmix\s+(?:test|format)\b)re",
    /*  60 */ R"re(^\s*\brebar3\s+(?:eunit|ct)\b)re",
    /*  61 */ R"re(^\s*ghc(?:\.exe)?\s+-fno-code(?:\s+)re" VILMEP_HASKELL_SOURCE R"re()+$)re",
    /*  62 */ R"re(^\s*\b(?:stack|cabal)\s+test\b)re",
    /*  63 */ R"re(^\s*dart(?:\.exe)?\s+analyze(?:\s+)re" VILMEP_DART_SOURCE R"re()*$)re",
    /*  64 */ R"re(^\s*flutter(?:\.bat|\.exe)?\s+analyze(?:\s+)re" VILMEP_DART_SOURCE R"re()*$)re",
    /*  65 */ R"re(^\s*\bdart\s+(?:test|format)\b)re",
    /*  66 */ R"re(^\s*\bflutter\s+(?:test|format)\b)re",
    /*  67 */ R"re(^\s*\bdevtools::test\b)re",
    /*  68 */ R"re(^\s*\bR\s+CMD\s+check\b)re",
    /*  69 */ R"re(^\s*\bmatlab\b.*runtests)re",
    /*  70 */ R"re(^\s*\boctave\b.*runtests)re",
    /*  71 */
    R"re(^\s*(?:bash|sh|dash|zsh)(?:\.exe)?\s+-n(?:\s+)re" VILMEP_SHELL_SOURCE R"re()+$)re",
    /*  72 */ R"re(^\s*\bbats\b)re",
    /*  73 */ R"re(^\s*\bshunit2\b)re",
    /*  74 */ R"re(^\s*\bshellcheck\b)re",
    /*  75 */ R"re(^\s*perl(?:\.exe)?\s+-c(?:\s+)re" VILMEP_PERL_SOURCE R"re()+$)re",
    /*  76 */ R"re(^\s*\bprove\b)re",
    /*  77 */ R"re(^\s*\bmake\s+test\b)re",
    /*  78 */ R"re(^\s*luac(?:\.exe)?\s+-p(?:\s+)re" VILMEP_LUA_SOURCE R"re()+$)re",
    /*  79 */ R"re(^\s*\bbusted\b)re",
    /*  80 */ R"re(^\s*ocamlc(?:\.exe)?\s+-i\s+)re" VILMEP_SAFE_PATH R"re(\.(?:ml|mli)$)re",
    /*  81 */ R"re(^\s*\bdune\b.*runtest)re",
    /*  82 */ R"re(^\s*\b(?:clojure|lein)\b.*\btest\b)re",
    /*  83 */ R"re(^\s*\bkaocha\b)re",
    /*  84 */ R"re(^\s*\bjulia(?:\.exe)?\b.*\bPkg\.test\()re",
    /*  85 */ R"re(^\s*\bjulia(?:\.exe)?\b.*\b-e\s+[\'"].*Pkg\.test\()re",
    /*  86 */ R"re(^\s*\bpg_prove(?:\.exe)?\b)re",
    /*  87 */ R"re(^\s*\bpsql(?:\.exe)?\b.*\b-f\b.*\.sql\b)re",
    /*  88 */ R"re(^\s*sqlfluff(?:\.exe)?\s+lint(?:\s+)re" VILMEP_SAFE_PATH R"re(\.sql)+$)re",
    /*  89 */ R"re(^\s*tflint(?:\.exe)?$)re",
    /*  90 */ R"re(^\s*hadolint(?:\.exe)?\s+)re" VILMEP_SAFE_PATH R"re($)re",
    /*  91 */ R"re(^\s*checkov(?:\.exe)?\s+-d\s+)re" VILMEP_SAFE_PATH R"re($)re",
    /*  92 */ R"re(^\s*terrascan(?:\.exe)?\s+scan$)re",
    /*  93 */
    R"re(^\s*markdownlint(?:\.cmd|\.exe)?\s+)re" VILMEP_SAFE_PATH R"re(\.(?:md|markdown)$)re",
    /*  94 */ R"re(^\s*yamllint(?:\.exe)?\s+)re" VILMEP_SAFE_PATH R"re(\.(?:yaml|yml)$)re",
    /*  95 */ R"re(^\s*csslint(?:\.cmd|\.exe)?\s+)re" VILMEP_SAFE_PATH R"re(\.css$)re",
    /*  96 */ R"re(^\s*jsonlint(?:\.cmd|\.exe)?\s+)re" VILMEP_SAFE_PATH R"re(\.json$)re",
    /*  97 */ R"re(^\s*deno(?:\.exe)?\s+check(?:\s+)re" VILMEP_DENO_SOURCE R"re()+$)re",
    /*  98 */ R"re(^\s*\bdeno\s+(?:lint|fmt)\b)re",
    /*  99 */ R"re(^\s*\bbun\s+lint\b)re",
    /* 100 */ R"re(^\s*\bpre-commit\s+run\b)re",
    /* 101 */ R"re(^\s*\bmake\s+lint\b)re",
    /* 102 */ R"re(^\s*\binvoke\s+(?:lint|build|test)\b)re",
    /* 103 */ R"re(^\s*\bjust\s+lint\b)re",
    /* 104 */ R"re(^\s*\b(?:snyk|trivy)\b)re",
    /* 105 */ R"re(^\s*nim(?:\.exe)?\s+check\s+)re" VILMEP_SAFE_PATH R"re(\.nim$)re",
    /* 106 */ R"re(^\s*\bzig(?:\.exe)?\s+ast-check\s+)re" VILMEP_SAFE_PATH R"re(\.zig$)re",
    /* 107 */
    R"re(^\s*crystal(?:\.exe)?\s+tool\s+format\s+--check\s+)re" VILMEP_SAFE_PATH R"re(\.cr$)re",
    /* 108 */ R"re(^\s*\bnimble\s+test\b)re",
    /* 109 */ R"re(^\s*\bzig\s+(?:build\s+)?test\b)re",
    /* 110 */ R"re(^\s*\bcrystal\s+spec\b)re",
    /* 111 */ R"re(^\s*\bpg_prove\b)re",
    /* 112 */ R"re(^\s*\b[Ii]nvoke-[Pp]ester\b)re",
    /* 113 */
    R"re(^git\s+)re" VILMEP_SAFE_GLOBALS
    R"re((status|log|show|diff|branch|tag|remote|describe|reflog|rev-parse|rev-list)\b)re",
    /* 114 */
    R"re(^git\s+)re" VILMEP_SAFE_GLOBALS
    R"re((cat-file|ls-tree|ls-files|grep|blame|check-ignore)\b)re",
    /* 115 */ R"re(^git\s+)re" VILMEP_SAFE_GLOBALS R"re(shortlog\b)re",
    /* 116 */ R"re(^git\s+)re" VILMEP_SAFE_GLOBALS R"re(log\b)re",
    /* 117 */ R"re(^git\s+)re" VILMEP_SAFE_GLOBALS R"re((ls-remote|remote\s+show)\b)re",
    /* 118 */ R"re(^git\s+)re" VILMEP_SAFE_GLOBALS R"re(fetch\s+--dry-run\b)re",
    /* 119 */
    R"re(^git\s+)re" VILMEP_SAFE_GLOBALS R"re((help|version|fsck|verify-(commit|tag))\b)re",
    /* 120 */
    R"re(^git\s+)re" VILMEP_SAFE_GLOBALS
    R"re(config\s+(--list|--get|--show-origin|--local|--worktree)\b)re",
};

namespace {

std::optional<text::Regex> compile_caseless(std::string_view pattern) {
  try {
    return text::Regex(pattern, text::Regex::kCaseless);
  } catch (const std::invalid_argument&) {
    return std::nullopt;  // a pattern that does not compile never matches
  }
}

const std::vector<std::optional<text::Regex>>& compiled_patterns() {
  static const std::vector<std::optional<text::Regex>> compiled = [] {
    std::vector<std::optional<text::Regex>> all;
    all.reserve(ALLOWED_SHELL_PATTERNS.size());
    for (std::string_view pattern : ALLOWED_SHELL_PATTERNS)
      all.push_back(compile_caseless(pattern));
    return all;
  }();
  return compiled;
}

}  // namespace

std::optional<std::size_t> find_allowed_shell_pattern(std::string_view text) {
  const auto& patterns = compiled_patterns();
  for (std::size_t i = 0; i < patterns.size(); ++i)
    if (patterns[i] && patterns[i]->search(text)) return i;
  return std::nullopt;
}

}  // namespace vilmep::ai::tools
