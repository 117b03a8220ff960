/*
 * Checks the words of one command against tables of the options each program may be given, and
 * returns a refusal for the first word that is not covered. check_known_options finds the table by
 * the program's name and hands the words to the reader for that program's option style; an empty
 * result means no objection. The GNU and ps readers share one word parser, which also reports
 * whether an option takes the following word as its value, so that the value is not mistaken for
 * an option. The remaining exported functions answer questions from the same constant tables, so
 * one table entry changes all of them together.
 */
#include "vilmep/ai/tools/shell_known_options.hpp"

#include <array>
#include <cctype>
#include <vector>

#include "base/text/pystr.hpp"

namespace vilmep::ai::tools {

namespace {

using shell_options::program_name;

// Selects the reader in check_known_options. A new style needs a case there: the return after that
// switch raises no objection to anything.
enum class OptionStyle {
  kGnu,         // getopt: "-abc", "-nVALUE", "--name=value"
  kWords,       // reads no options: every word is text (echo, true, false)
  kFind,        // an expression of primaries
  kProcesses,   // ps: UNIX "-ef", BSD "aux" and GNU "--sort=..." forms
  kPowerShell,  // "-Name value", case-insensitive
  kSlash,       // the command prompt's "/S", "/C:text", case-insensitive
};

// One row serves several names when their options agree. Only the GNU, PowerShell and slash styles
// read `table`; find and ps have lists of their own below.
struct KnownProgram {
  // Separated by spaces and compared as whole, case-sensitive names; the first row that lists a
  // name is used.
  std::string_view programs;  // names in program_name form sharing the table
  OptionStyle style;
  // Filled by position: flag letters, letters with a value, letters with an optional glued value,
  // long names, and whether digits such as "-20" are accepted. In the long names a trailing "="
  // marks a required value and "?" an optional one.
  OptionTable table;
  // Written without dashes, so "f file" covers both "-f list" and "--file=list". Each name must
  // also be in `table`, or the option is refused before this matters.
  std::string_view file_options = "";  // the letters and long names whose value is a file read
};

// clang-format off
constexpr auto kKnownPrograms = std::to_array<KnownProgram>({
    {"ls dir", OptionStyle::kGnu,
     {"aAbBcCdfFgGhiklmnNopqQrRsStuUvxXZ1", "ITw", "",
      "all almost-all author escape block-size= ignore-backups color? directory dired classify? "
      "file-type format= full-time group-directories-first no-group human-readable si hide= "
      "hyperlink? indicator-style= inode ignore= kibibytes literal numeric-uid-gid "
      "hide-control-chars show-control-chars quote-name quoting-style= reverse recursive size "
      "sort= time? time-style= tabsize= width= context zero help version"}},
    {"cat", OptionStyle::kGnu,
     {"AbeEnstTuv", "", "",
      "show-all number-nonblank number squeeze-blank show-ends show-tabs show-nonprinting help "
      "version"}},
    {"head tail", OptionStyle::kGnu,
     {"qvz", "nc", "",
      "bytes= lines= quiet silent verbose zero-terminated help version", true}},
    {"wc", OptionStyle::kGnu,
     {"clmwL", "", "", "bytes chars lines words max-line-length total= help version"}},
    {"nl", OptionStyle::kGnu,
     {"p", "bdfhilnsvw", "",
      "body-numbering= section-delimiter= footer-numbering= header-numbering= line-increment= "
      "join-blank-lines= number-format= no-renumber number-separator= starting-line-number= "
      "number-width= help version"}},
    {"cut", OptionStyle::kGnu,
     {"nsz", "bcdf", "",
      "bytes= characters= delimiter= fields= complement only-delimited output-delimiter= "
      "zero-terminated help version"}},
    {"tr", OptionStyle::kGnu,
     {"cCdst", "", "", "complement delete squeeze-repeats truncate-set1 help version"}},
    {"sort", OptionStyle::kGnu,
     {"bcCdfghiMmnRrsuVz", "ktS", "",
      "ignore-leading-blanks check? dictionary-order ignore-case general-numeric-sort "
      "human-numeric-sort ignore-nonprinting key= month-sort merge numeric-sort random-sort "
      "reverse sort= stable buffer-size= field-separator= unique version-sort zero-terminated "
      "debug parallel= help version"}},
    {"uniq", OptionStyle::kGnu,
     {"cdDiuz", "fsw", "",
      "count repeated all-repeated? skip-fields= skip-chars= unique ignore-case check-chars= "
      "zero-terminated group? help version"}},
    {"grep egrep fgrep", OptionStyle::kGnu,
     {"EFGPiyvwxclLoqsbHhnTZzaIrUV", "efmABCdD", "",
      "extended-regexp fixed-strings basic-regexp perl-regexp regexp= file= ignore-case "
      "no-ignore-case word-regexp line-regexp null-data no-messages invert-match max-count= "
      "byte-offset line-number line-buffered with-filename no-filename label= only-matching "
      "quiet silent binary-files= text directories= devices= recursive include= exclude= "
      "exclude-dir= files-without-match files-with-matches count initial-tab null "
      "before-context= after-context= context= color? colour? binary help version", true},
     "f file"},
    {"rg", OptionStyle::kGnu,
     {"iIsSvwxFnNlcoHpqaUP0b.uhV", "ABCEefgjMmrTtd", "",
      "after-context= auto-hybrid-regex before-context= binary no-binary block-buffered "
      "byte-offset case-sensitive color= colors= column no-column context= context-separator= "
      "no-context-separator count count-matches crlf no-crlf debug dfa-size-limit= encoding= "
      "no-encoding engine= field-context-separator= field-match-separator= file= files "
      "files-with-matches files-without-match fixed-strings no-fixed-strings glob= "
      "glob-case-insensitive no-glob-case-insensitive heading no-heading hidden no-hidden "
      "iglob= ignore-case include-zero invert-match no-invert-match json no-json "
      "line-buffered line-number no-line-number line-regexp max-columns= max-columns-preview "
      "max-count= max-depth= max-filesize= mmap no-mmap multiline no-multiline "
      "multiline-dotall no-config no-filename with-filename no-ignore no-ignore-dot "
      "no-ignore-exclude no-ignore-files no-ignore-global no-ignore-messages no-ignore-parent "
      "no-ignore-vcs no-messages no-require-git no-unicode unicode null null-data "
      "one-file-system only-matching passthru path-separator= pcre2 no-pcre2 pcre2-version "
      "pretty quiet regex-size-limit= regexp= replace= smart-case sort= sortr= sort-files "
      "stats no-stats text no-text threads= trim no-trim type= type-add= type-clear= "
      "type-list type-not= unrestricted vimgrep word-regexp help version"},
     "f file"},
    {"file", OptionStyle::kGnu,
     {"bcdEhikLlNnrs0", "eFP", "",
      "brief mime mime-type mime-encoding keep-going no-dereference dereference no-pad "
      "no-buffer raw special-files exclude= exclude-quiet= separator= print0 extension apple "
      "help version"}},
    {"stat", OptionStyle::kGnu,
     {"LftZ", "c", "", "dereference file-system format= printf= terse cached= help version"}},
    {"du", OptionStyle::kGnu,
     {"0abcDHhklmPsSx", "dBt", "",
      "null all apparent-size block-size= bytes total dereference-args max-depth= "
      "human-readable inodes si count-links no-dereference separate-dirs summarize "
      "one-file-system threshold= time time? time-style= exclude= help version"}},
    {"df", OptionStyle::kGnu,
     {"ahHiklPTv", "Btx", "",
      "all block-size= human-readable si inodes local output? portability print-type total "
      "type= exclude-type= no-sync help version"}},
    {"pwd", OptionStyle::kGnu, {"LP", "", "", "logical physical help version"}},
    {"cd", OptionStyle::kGnu, {"LP", "", "", ""}},
    {"type", OptionStyle::kGnu, {"aftpP", "", "", ""}},
    {"which", OptionStyle::kGnu, {"as", "", "", "all"}},
    {"printenv", OptionStyle::kGnu, {"0", "", "", "null help version"}},
    {"uname", OptionStyle::kGnu,
     {"asnrvmpio", "", "",
      "all kernel-name nodename kernel-release kernel-version machine processor "
      "hardware-platform operating-system help version"}},
    {"date", OptionStyle::kGnu,
     {"uR", "dr", "I",
      "date= debug iso-8601? rfc-email rfc-3339= reference= utc universal help version"},
     "r reference"},
    {"whoami", OptionStyle::kGnu, {"", "", "", "help version"}},
    {"id", OptionStyle::kGnu,
     {"agGnruzZ", "", "", "context group groups name real user zero help version"}},
    {"sed", OptionStyle::kGnu,
     {"nErsuz", "el", "",
      "quiet silent expression= regexp-extended separate unbuffered null-data zero-terminated "
      "line-length= posix debug sandbox help version"}},
    {"less", OptionStyle::kGnu,
     {"aBcCdeEfFgGiIJKLmMnNqQrRsSuUVwWX~", "bhjpPxyz#", "",
      "quit-at-eof QUIT-AT-EOF quit-if-one-screen ignore-case IGNORE-CASE LINE-NUMBERS "
      "line-numbers chop-long-lines RAW-CONTROL-CHARS raw-control-chars no-init "
      "squeeze-blank-lines long-prompt LONG-PROMPT tabs= pattern= silent quiet QUIET help "
      "version"}},
    {"more", OptionStyle::kGnu,
     {"dflcpsue", "n", "", "silent logical no-pause print-over clean-print squeeze plain "
      "exit-on-eof lines= help version", true}},
    {"tree", OptionStyle::kGnu,
     {"adfFisShDpugCnNxvtrcQqAJXU", "LPI", "",
      "noreport dirsfirst filesfirst charset= filelimit= timefmt= sort= du prune matchdirs "
      "ignore-case gitignore help version"}},
    {"echo true false", OptionStyle::kWords, {}},
    {"find", OptionStyle::kFind, {}},
    {"ps", OptionStyle::kProcesses, {}},
    // PowerShell names: parameters in `longs`.
    {"get-childitem gci", OptionStyle::kPowerShell,
     {"", "", "", "path= literalpath= filter= include= exclude= recurse depth= force name "
                  "directory file hidden readonly system attributes="}},
    {"get-content gc", OptionStyle::kPowerShell,
     {"", "", "", "path= literalpath= totalcount= head= first= tail= last= readcount= raw "
                  "encoding= delimiter="}},
    {"select-string", OptionStyle::kPowerShell,
     {"", "", "", "pattern= path= literalpath= simplematch casesensitive context= allmatches "
                  "notmatch list quiet encoding= include= exclude= raw noemphasis"}},
    {"get-item", OptionStyle::kPowerShell,
     {"", "", "", "path= literalpath= force filter= include= exclude="}},
    {"get-command", OptionStyle::kPowerShell,
     {"", "", "", "name= module= commandtype= all syntax listimported"}},
    {"get-module", OptionStyle::kPowerShell, {"", "", "", "name= listavailable all"}},
    {"get-alias", OptionStyle::kPowerShell, {"", "", "", "name= definition= exclude="}},
    {"measure-object", OptionStyle::kPowerShell,
     {"", "", "", "line word character sum average maximum minimum property= "
                  "ignorewhitespace"}},
    {"get-process", OptionStyle::kPowerShell, {"", "", "", "name= id="}},
    {"get-date", OptionStyle::kPowerShell, {"", "", "", "format= uformat= date= asutc"}},
    {"get-location", OptionStyle::kPowerShell, {}},
    {"test-path", OptionStyle::kPowerShell,
     {"", "", "", "path= literalpath= pathtype= isvalid filter= include= exclude="}},
    {"get-variable", OptionStyle::kPowerShell, {"", "", "", "name= valueonly scope= exclude="}},
    // Command prompt names: switches in `flags`, "/X:value" switches in `valued`.
    {"findstr", OptionStyle::kSlash, {"BELRSIXVNMOP", "CA", "", ""}},
    {"where", OptionStyle::kSlash, {"QFT", "", "", ""}},
    {"ver vol path set tasklist", OptionStyle::kSlash, {}},
});

// ps: the UNIX options ("-e" lists every process), the BSD letters (without "e", which shows
// each process's environment) and the long options. "-x" is no UNIX option of procps: a line
// holding it is read again with every dash word as BSD letters, "-ex" and "-e -x" then showing
// the environment; so "x" passes only in its BSD spelling.
constexpr OptionTable kUnixProcessOptions{
    "AadefFHjlLMNPTVwyZ", "CGgOopstUu", "",
    "pid= ppid= sort= format= cols= columns= width= rows= lines= headers no-headers forest "
    "cumulative deselect group= user= Group= User= sid= tty= help version"};
// In "aux" all three letters are flags. In "axo pid" the "o" ends the cluster, so "pid" is skipped
// as its value.
constexpr OptionTable kBsdProcessOptions{"aAcfhjlLmnrSTuvwxXZ", "OoptU", "", ""};

// find: primaries that take one argument and primaries that take none.
constexpr std::string_view kFindValued =
    "-name -iname -path -ipath -wholename -iwholename -regex -iregex -regextype -lname -ilname "
    "-type -xtype -size -perm -user -group -uid -gid -links -inum -mtime -mmin -atime -amin "
    "-ctime -cmin -newer -anewer -cnewer -samefile -used -fstype -maxdepth -mindepth -printf "
    "-context";
// Primaries that run programs or change files, such as -exec, -ok, -delete and -fprint, are in
// neither list, and read_find refuses what it does not find. Adding a name here lets it through
// without approval.
constexpr std::string_view kFindPlain =
    "-print -print0 -ls -prune -quit -true -false -empty -readable -writable -executable "
    "-nouser -nogroup -depth -d -xdev -mount -noleaf -daystart -ignore_readdir_race "
    "-noignore_readdir_race -warn -nowarn -not -a -and -o -or -help --help -version --version";
// clang-format on

bool is_listed(std::string_view list, std::string_view word) {
  // Compares whole entries, so "-print" is not found merely because "-print0" is listed.
  for (const std::string& entry : text::split(list))
    if (entry == word) return true;
  return false;
}

// Taken from the marker that ends a table entry: "count" is a flag, "regexp=" needs a value,
// "color?" may have one.
enum class LongKind { kUnknown, kFlag, kValue, kOptionalValue };

// Only the full spelling matches. GNU programs also accept unambiguous abbreviations, but
// "--regex" for "--regexp" comes out unknown here and is refused.
LongKind long_kind(std::string_view longs, std::string_view name) {
  for (const std::string& listed : text::split(longs)) {
    const std::string_view entry = listed;
    // Needs a non-empty entry, since back() on an empty view is undefined.
    const char marker = entry.back();
    if (marker == '=' || marker == '?') {
      // The marker is cut off before comparing, so `name` must come without "=" or "?".
      if (entry.substr(0, entry.size() - 1) == name)
        return marker == '=' ? LongKind::kValue : LongKind::kOptionalValue;
    } else if (entry == name) {
      return LongKind::kFlag;
    }
  }
  return LongKind::kUnknown;
}

// The cast matters for bytes above 127: where char is signed they are negative, and std::isdigit
// is undefined for such values.
bool is_digit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// How one option word was read.
struct OptionWord {
  // False by default, so a bare `return {}` in the readers means "not allowed".
  bool known = false;
  // Without dashes or value. It views the caller's word, so it must not outlive the Words it was
  // read from.
  std::string_view valued;     // the letter or long name in it that takes a value, if any
  bool next_is_value = false;  // the value is the next word
};

// Reads the letters of one short cluster.
OptionWord read_cluster(std::string_view letters, const OptionTable& table) {
  // Goes left to right and stops at the first letter that takes a value, because the rest of the
  // word is then that value. With grep's table "-nA3" gives "A" with the value glued on, while
  // "-nA" gives "A" with the value in the next word.
  for (std::size_t k = 0; k < letters.size(); ++k) {
    const char c = letters[k];
    // For tables with `counts`, "-20" passes digit by digit as if each were a flag.
    if (table.counts && is_digit(c)) continue;
    if (table.flags.find(c) != std::string_view::npos) continue;
    // An optional value can only be glued on, as in date's "-Iseconds"; the next word stays an
    // operand and is still checked.
    if (table.optional.find(c) != std::string_view::npos) return {true, letters.substr(k, 1)};
    // The letter being the last one in the cluster is what makes the next word its value.
    if (table.valued.find(c) != std::string_view::npos)
      return {true, letters.substr(k, 1), k + 1 == letters.size()};
    // One unlisted letter rejects the whole cluster, even when the letters before it are listed.
    return {};
  }
  // Also reached with no letters at all, so a lone "-" counts as known; callers must deal with it
  // themselves.
  return {true};
}

// Reads one "--name[=value]" word; unknown when a flag is given a value.
OptionWord read_long(std::string_view word, const OptionTable& table) {
  // In "--color=auto" the sign is at index 7, so the name is the 5 characters from index 2,
  // "color".
  const std::size_t equals = word.find('=');
  const std::string_view name =
      word.substr(2, equals == std::string_view::npos ? std::string_view::npos : equals - 2);
  const LongKind kind = long_kind(table.longs, name);
  const bool glued = equals != std::string_view::npos;
  if (kind == LongKind::kUnknown || (kind == LongKind::kFlag && glued)) return {};
  if (kind == LongKind::kFlag) return {true};
  // "--regexp foo" takes "foo" as its value, but "--color auto" does not take "auto": an optional
  // value has to follow an equals sign.
  return {true, name, kind == LongKind::kValue && !glued};
}

// The word must start with a dash. The double dash is tested first, or "--count" would be read as
// a cluster of letters. A bare "--" has an empty name and comes out unknown, so a caller that
// accepts it has to handle it before this call.
OptionWord read_option_word(std::string_view word, const OptionTable& table) {
  return word.starts_with("--") ? read_long(word, table) : read_cluster(word.substr(1), table);
}

// find: its own options (-H, -P, -D, -O), starting points, then the expression.
std::optional<std::string> read_find(const Words& words) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word.size() < 2 || word[0] != '-') continue;  // a starting point, "(", ")", "!"
    // "-O" needs its level glued on, as in "-O3". "-L" is not accepted here and is in neither
    // list, so it ends in the refusal below.
    if (word == "-H" || word == "-P" || (word.starts_with("-O") && word.size() > 2)) continue;
    // The debug options are a separate word, skipped here so that they are not read as a primary.
    // A final "-D" has none and is refused.
    if (word == "-D" && i + 1 < words.size()) {
      ++i;
      continue;
    }
    if (is_listed(kFindPlain, word)) continue;
    // The -newerXY family is recognized by shape instead of being listed: "-newermt" has 8
    // characters, with "m" at index 6 and "t" at index 7, both among the accepted letters.
    const bool newer_xy = word.size() == 8 && word.starts_with("-newer") &&
                          std::string_view("aBcmt").find(word[6]) != std::string_view::npos &&
                          std::string_view("aBcmt").find(word[7]) != std::string_view::npos;
    // Skipping the argument keeps a pattern from being judged as a primary: in "-name -delete" the
    // second word is only text to match. A primary that lacks its argument falls through to the
    // refusal.
    if ((newer_xy || is_listed(kFindValued, word)) && i + 1 < words.size()) {
      ++i;
      continue;
    }
    return option_not_allowed(word, words[0]);
  }
  return std::nullopt;
}

// Unlike the other readers this one lets no word pass as an operand: each must read as options in
// one of the two forms, or be the value of the option before it.
std::optional<std::string> read_processes(const Words& words) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    // "-ef" and "--sort=x" are read as UNIX options, "aux" as BSD letters.
    const bool unix_form = word.starts_with('-');
    const OptionWord read = unix_form ? read_option_word(word, kUnixProcessOptions)
                                      : read_cluster(word, kBsdProcessOptions);
    // "-" and the empty word are tested separately because read_cluster accepts an empty cluster.
    if (!read.known || word == "-" || word.empty()) return option_not_allowed(word, words[0]);
    if (read.next_is_value) ++i;
  }
  return std::nullopt;
}

// Words without a leading dash are positional arguments and pass. A parameter must be spelled in
// full: PowerShell would accept "-Rec" for "-Recurse", but here it is unknown and refused.
std::optional<std::string> read_power_shell(const Words& words, const OptionTable& table) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word.size() < 2 || word[0] != '-') continue;
    // The tables hold lower-case names, so the word is lowered first: "-LiteralPath" is looked up
    // as "literalpath".
    const LongKind kind = long_kind(table.longs, text::to_lower(word.substr(1)));
    if (kind == LongKind::kUnknown || kind == LongKind::kOptionalValue)
      return option_not_allowed(word, words[0]);
    // The value is skipped unread, so one that starts with a dash is not taken for a parameter.
    if (kind == LongKind::kValue) ++i;
  }
  return std::nullopt;
}

// No switch here takes the following word as its value, so every word is judged alone. A word that
// starts with a slash is always taken for a switch, so a path such as "/usr/bin" is refused.
std::optional<std::string> read_slash(const Words& words, const OptionTable& table) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word.size() < 2 || (word[0] != '/' && word[0] != '-')) continue;
    // The tables list upper-case letters, which makes "/s" and "/S" equal.
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(word[1])));
    // A flag has to stand alone in its word; letters joined as in "/SI" are refused.
    const bool flag = word.size() == 2 && table.flags.find(letter) != std::string_view::npos;
    // At least one character must follow the colon: findstr's "/C:text" passes, "/C:" does not.
    const bool valued =
        word.size() > 3 && word[2] == ':' && table.valued.find(letter) != std::string_view::npos;
    if (!flag && !valued) return option_not_allowed(word, words[0]);
  }
  return std::nullopt;
}

// Expects a name in program_name form. The pointer leads into the constant table and stays valid
// for the whole run; null means the program has no row.
const KnownProgram* find_known(std::string_view name) {
  for (const KnownProgram& known : kKnownPrograms)
    if (is_listed(known.programs, name)) return &known;
  return nullptr;
}

}  // namespace

// `first` is the index where options may begin, for callers whose program words take up more than
// one place. `program` is used only in the refusal. Options are looked for among the operands too,
// up to a "--".
std::optional<std::string> read_known_options(const Words& words, std::size_t first,
                                              const OptionTable& table, std::string_view program) {
  for (std::size_t i = first; i < words.size(); ++i) {
    const std::string_view word = words[i];
    // What follows "--" is operands, even when it starts with a dash.
    if (word == "--") return std::nullopt;
    // A lone "-" is an operand, by custom standard input.
    if (word.size() < 2 || word[0] != '-') continue;
    const OptionWord read = read_option_word(word, table);
    if (!read.known) return option_not_allowed(word, program);
    // In "grep -e -foo" this keeps "-foo" from being judged as an option. If the value is missing,
    // the step only ends the loop.
    if (read.next_is_value) ++i;
  }
  return std::nullopt;
}

std::optional<std::string> check_known_options(const Words& words) {
  if (words.empty()) return std::nullopt;
  // The lookup uses the normalized name, while refusals quote words[0] as it was written.
  const std::string name = program_name(words[0]);
  const KnownProgram* known = find_known(name);
  // A leading slash counts as an option as well, so an absolute path such as "/tmp/x" is refused
  // for a program without a table. A lone "-" or "/" passes.
  if (known == nullptr) {
    // No table: any option needs approval.
    for (std::size_t i = 1; i < words.size(); ++i)
      if (words[i].size() > 1 && (words[i][0] == '-' || words[i][0] == '/'))
        return option_not_allowed(words[i], words[0]);
    return std::nullopt;
  }
  switch (known->style) {
    case OptionStyle::kGnu:
      return read_known_options(words, 1, known->table, words[0]);
    // Nothing to check: in "echo --anything" the word is only printed.
    case OptionStyle::kWords:
      return std::nullopt;
    case OptionStyle::kFind:
      return read_find(words);
    case OptionStyle::kProcesses:
      return read_processes(words);
    case OptionStyle::kPowerShell:
      return read_power_shell(words, known->table);
    case OptionStyle::kSlash:
      return read_slash(words, known->table);
  }
  return std::nullopt;
}

// The result runs parallel to `words`; true marks an option word, or its separate value, that
// names no file to read. For "grep -e foo -f list src" only indexes 1 and 2 are true: "-e" and
// "foo" are a pattern, "-f" reads a file, and "src" is an operand.
std::vector<bool> values_naming_no_file(const Words& words) {
  std::vector<bool> out(words.size(), false);
  if (words.empty()) return out;
  const KnownProgram* known = find_known(program_name(words[0]));
  // Other styles are not parsed here, so all their words stay false, which claims nothing about
  // them.
  if (known == nullptr || known->style != OptionStyle::kGnu) return out;
  for (std::size_t i = 1; i < words.size() && words[i] != "--"; ++i) {
    const std::string_view word = words[i];
    if (word.size() < 2 || word[0] != '-') continue;
    const OptionWord read = read_option_word(word, known->table);
    // Unknown options, plain flags and options whose value is a file keep false.
    if (!read.known || read.valued.empty() || is_listed(known->file_options, read.valued)) {
      // The file's name is still stepped over, or a name like "-x" would be read as an option of
      // its own.
      if (read.next_is_value) ++i;
      continue;
    }
    // Covers glued values too: "-A3" and "--regexp=foo" are a single word that holds both option
    // and value.
    out[i] = true;
    // The bounds check is needed here because the step also writes to `out`; a command may end
    // right after an option that wants a value.
    if (read.next_is_value && i + 1 < words.size()) out[++i] = true;
  }
  return out;
}

// Goes by the name alone, in program_name form, whatever options are given.
bool shows_other_processes(std::string_view program) {
  return is_listed("ps get-process tasklist", program);
}

// The view points at the constant table and does not expire. Letters whose value is optional, like
// date's "I", are left out. An empty result does not tell a program without a table from one
// without such letters.
std::string_view valued_short_options(std::string_view program) {
  const KnownProgram* known = find_known(program);
  return known == nullptr ? std::string_view() : known->table.valued;
}

// `name` comes without dashes and in the table's case. For grep "regexp" gives true, while "color"
// gives false because its value is optional; an unknown program or name gives false as well.
bool long_option_takes_value(std::string_view program, std::string_view name) {
  const KnownProgram* known = find_known(program);
  return known != nullptr && long_kind(known->table.longs, name) == LongKind::kValue;
}

}  // namespace vilmep::ai::tools
