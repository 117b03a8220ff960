// The options known to be safe for each read-only git subcommand. Anything else needs approval:
// --help (which starts the manual reader or a browser), signature checks that start gpg,
// textconv filters, --output, names read from a file (--pathspec-from-file, --ignore-revs-file,
// -O orderfiles), and the configuration options that read other files (--file, --blob,
// --includes) or the user's own settings (--global, --system).
#include <array>

#include "base/text/pystr.hpp"

#include "vilmep/ai/tools/shell_known_options.hpp"

namespace vilmep::ai::tools {

namespace {

// The revision walking and diff options that log, show, diff, rev-list and reflog share.
#define VILMEP_GIT_LOG_LONGS                                                                   \
  "oneline stat? shortstat numstat name-only name-status graph decorate? "                     \
  "no-decorate all branches? tags? remotes? glob= exclude= reverse "                           \
  "first-parent no-merges merges abbrev-commit no-abbrev-commit pretty? format= date= "        \
  "relative-date author= committer= grep= since= until= after= before= max-count= skip= "      \
  "follow full-diff color? no-color color-moved? color-words? "                                \
  "ignore-all-space ignore-space-change ignore-space-at-eol ignore-blank-lines "               \
  "ignore-cr-at-eol word-diff? patch no-patch patch-with-stat patch-with-raw "                 \
  "summary raw find-renames? find-copies? find-copies-harder "                                 \
  "no-renames unified= function-context minimal patience histogram diff-algorithm= "           \
  "ignore-submodules? submodule? topo-order date-order "                                       \
  "author-date-order left-right left-only right-only cherry-pick cherry-mark cherry boundary " \
  "simplify-by-decoration ancestry-path full-history dense sparse simplify-merges parents "    \
  "children walk-reflogs regexp-ignore-case extended-regexp fixed-strings basic-regexp "       \
  "perl-regexp invert-grep all-match min-parents= max-parents= no-min-parents "                \
  "no-max-parents expand-tabs? no-expand-tabs notes? no-notes log-size "                       \
  "source use-mailmap mailmap no-mailmap no-use-mailmap relative? no-relative text "           \
  "binary full-index abbrev? no-abbrev no-prefix default-prefix src-prefix= "                  \
  "dst-prefix= line-prefix= no-ext-diff no-textconv stat-width= stat-name-width= "             \
  "stat-count= stat-graph-width= dirstat? cumulative compact-summary check "                   \
  "ws-error-highlight= diff-filter= pickaxe-all pickaxe-regex irreversible-delete "            \
  "break-rewrites diff-merges= no-diff-merges combined-all-paths exit-code quiet "             \
  "in-commit-order no-walk do-walk show-linear-break cc not encoding= ignore-matching-lines="

// The shared list is a macro as well as this constant because the compiler joins neighbouring
// string literals, but cannot join a string_view with one. The rows for diff, rev-list and
// shortlog append their own names to the macro this way, while the row for log, show and reflog
// uses the constant as it is. The shared text ends without a blank, so each appended literal must
// begin with one: without it, "ignore-matching-lines=" and "cached" would merge into a single
// entry and neither option would be recognised.
constexpr std::string_view kGitLogLongs = VILMEP_GIT_LOG_LONGS;

// One row gives a single table to one or more subcommands, so an option added to the row of log is
// accepted for show and reflog too.
struct GitSubcommandOptions {
  // Names separated by blanks, in lower case: the comparison is exact, and check_git_options
  // lowers the typed subcommand before it gets here.
  std::string_view subcommands;
  // The rows fill this by position: flags, valued, optional, longs, counts. The first four have
  // the same type, so swapped strings still compile and change what is accepted. In the log row,
  // "n" among the valued letters admits "-n 5" and "-n5", "M" among the optional ones takes a
  // value only when glued, as in "-M90", and the closing true admits "-5" as a count. Rows that
  // leave out the fifth value keep counts false.
  OptionTable table;
};

// clang-format off
constexpr auto kGitOptions = std::to_array<GitSubcommandOptions>({
    {"log show reflog", {"pusWwbRazimcrtEFPg", "nUSGL", "MC", kGitLogLongs, true}},
    {"diff", {"pusWwbRazR", "USGL", "MC",
              VILMEP_GIT_LOG_LONGS " cached staged merge-base no-index name-only", true}},
    {"rev-list", {"imrtEFPg", "n", "", VILMEP_GIT_LOG_LONGS
                  " count objects objects-edge header timestamp disk-usage", true}},
    {"shortlog", {"nsec", "", "w", VILMEP_GIT_LOG_LONGS
                  " numbered summary email committer group= format="}},
    {"status", {"sbvz", "", "u",
                "short branch show-stash porcelain? long verbose untracked-files? "
                "ignore-submodules? ignored? column? no-column ahead-behind no-ahead-behind renames no-renames "
                "find-renames? null"}},
    {"describe", {"", "", "",
                  "tags all long abbrev= always dirty? broken? exact-match contains "
                  "match= exclude= first-parent candidates="}},
    {"rev-parse", {"q", "", "",
                   "show-toplevel abbrev-ref? short? verify quiet git-dir "
                   "git-common-dir absolute-git-dir is-inside-work-tree is-inside-git-dir "
                   "is-bare-repository is-shallow-repository show-prefix show-cdup symbolic "
                   "symbolic-full-name all branches? tags? remotes? glob= "
                   "exclude= show-superproject-working-tree show-object-format? "
                   "show-ref-format sq sq-quote default= since= until= "
                   "after= before= revs-only no-revs flags no-flags git-path= path-format="}},
    {"cat-file", {"tsep", "", "",
                  "batch? batch-check? batch-all-objects allow-unknown-type "
                  "buffer unordered"}},
    {"ls-tree", {"rdtlz", "", "",
                 "long name-only name-status object-only full-name full-tree abbrev? "
                 "format="}},
    {"grep", {"nivwlLchHEFGPozqaIWpr", "efABCm", "",
              "recursive no-recursive cached untracked no-index exclude-standard no-exclude-standard "
              "recurse-submodules text no-textconv ignore-case word-regexp invert-match "
              "line-number column full-name extended-regexp basic-regexp perl-regexp "
              "fixed-strings files-with-matches name-only files-without-match count null color "
              "color= no-color break heading show-function function-context context= "
              "after-context= before-context= threads= max-depth= max-count= only-matching "
              "quiet all-match and or not regexp=", true}},
    {"blame", {"bclnfpstwe", "L", "MC",
               "root show-stats porcelain line-porcelain incremental show-name show-number "
               "show-email date= since= reverse first-parent abbrev= color-lines color-by-age "
               "progress no-progress ignore-rev= encoding="}},
    {"check-ignore", {"qvnz", "", "", "quiet verbose non-matching no-index stdin"}},
    {"ls-files", {"cdmoiskutvfz", "xX", "",
                  "cached deleted modified others ignored stage unmerged killed directory "
                  "no-empty-directory eol deduplicate full-name recurse-submodules error-unmatch "
                  "exclude= exclude-from= exclude-per-directory= exclude-standard with-tree= "
                  "abbrev? format= sparse"}},
    {"ls-remote", {"htqb", "", "",
                   "heads tags branches refs quiet exit-code get-url symref sort="}},
    {"fetch", {"vq46", "", "",
               "dry-run all verbose quiet tags no-tags prune progress no-progress ipv4 ipv6"}},
    {"version", {"", "", "", "build-options"}},
    {"fsck", {"v", "", "",
              "unreachable dangling no-dangling root tags cache no-reflogs full no-full "
              "connectivity-only strict verbose name-objects progress no-progress"}},
    {"verify-commit verify-tag", {"v", "", "", "verbose raw format="}},
    {"config", {"lz", "", "",
                "list get get-all get-regexp get-urlmatch get-color get-colorbool show-origin "
                "show-scope name-only null local worktree no-includes type= bool int "
                "bool-or-int path expiry-date default="}},
});
// clang-format on

#undef VILMEP_GIT_LOG_LONGS

// Compares whole entries, not substrings. The difference matters for "tag": it occurs inside
// "verify-tag", and a substring search would judge `git tag` by the table of the verify commands
// instead of leaving it to its own listing rules.
bool names_subcommand(std::string_view list, std::string_view subcommand) {
  // The result of split lives until the loop ends, so the reference to each entry stays valid.
  for (const std::string& entry : text::split(list))
    if (entry == subcommand) return true;
  // Sends the caller on to the next row; it refuses nothing by itself.
  return false;
}

}  // namespace

// Runs as the last step of check_git_options, after the refusals for redirected repositories,
// formats, transports and writing forms. `first` is the word after the subcommand: for `git
// --no-pager log --oneline` the subcommand is word 2 and `first` is 3, so global options are not
// read against the table. For a bare `git status` it equals words.size(). A subcommand without a
// row yields nullopt, which passes, so a name newly admitted in check_git_options needs a row here
// or rules of its own, or its remaining options go unread.
std::optional<std::string> check_git_known_options(std::string_view subcommand, const Words& words,
                                                   std::size_t first) {
  // The first row that names the subcommand decides, and its answer is returned even when it is
  // nullopt. Each subcommand therefore belongs in one row only: a second row for the same name
  // would never be consulted.
  for (const GitSubcommandOptions& options : kGitOptions)
    if (names_subcommand(options.subcommands, subcommand))
      return read_known_options(words, first, options.table, "git");
  // branch, tag, remote and help are read by their own rules.
  return std::nullopt;
}

}  // namespace vilmep::ai::tools
