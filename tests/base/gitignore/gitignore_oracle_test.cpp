// The matcher against git itself: `git check-ignore --no-index` judges the same patterns on
// the same real trees. Verdicts are compared as a tree walk sees them: a path is excluded when
// it or a folder above it is matched (an excluded folder is never entered; git does the same).
// Both readings are compared: the prefix reading of Matcher::matches, and the exact one the
// project walk uses (WalkRules).
//
// Where our rules knowingly differ from git's, the case table names the paths and checks that
// git still disagrees there, so the list of differences stays true.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/gitignore/gitignore.hpp"
#include "base/process/process.hpp"

#include "tests/support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;

struct GitVerdict {
  bool excluded = false;
  std::string rule;  // git's "source:line:pattern", empty when no pattern matched
};

class GitignoreOracle : public ::testing::Test {
 protected:
  // Makes a fresh repository holding `entries` (a folder's entry ends in "/").
  fs::path make_repo(const std::vector<std::string>& entries) {
    const fs::path repo = base_ / ("repo" + std::to_string(++repos_));
    fs::create_directories(repo);
    for (const std::string& entry : entries) {
      if (entry.ends_with('/')) {
        fs::create_directories(repo / entry);
      } else {
        fs::create_directories((repo / entry).parent_path());
        std::ofstream(repo / entry) << "x";
      }
    }
    git({"-C", repo.string(), "init", "-q"});
    return repo;
  }

  // git's verdict for each entry (folders given with their trailing "/"), with core.ignorecase
  // set to `ignore_case`.
  std::map<std::string, GitVerdict> ask_git(const fs::path& repo,
                                            const std::vector<std::string>& lines,
                                            const std::vector<std::string>& entries,
                                            bool ignore_case = false) {
    const fs::path excludes = base_ / "excludes";
    {
      std::ofstream out(excludes, std::ios::binary);
      for (const std::string& line : lines)
        out << line << '\n';
    }
    std::string paths;
    for (const std::string& entry : entries)
      paths += (entry.ends_with('/') ? entry.substr(0, entry.size() - 1) : entry) + '\0';
    const std::string text = git({"-C", repo.string(), "-c",
                                  std::string("core.ignorecase=") + (ignore_case ? "true" : "false"),
                                  "-c", "core.excludesFile=" + excludes.string(), "check-ignore",
                                  "--no-index", "--stdin", "-z", "-v", "-n"},
                                 paths, /*ok_status=*/1);  // 1: no path excluded
    std::vector<std::string> fields;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\0', start);
      fields.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    EXPECT_EQ(fields.size(), entries.size() * 4);
    std::map<std::string, GitVerdict> verdicts;
    for (std::size_t i = 0; i + 3 < fields.size(); i += 4) {
      const std::string& pattern = fields[i + 2];
      GitVerdict v;
      v.excluded = !fields[i].empty() && !pattern.starts_with('!');
      if (!fields[i].empty()) v.rule = fields[i + 1] + ":" + pattern;
      const std::string& path = fields[i + 3];
      verdicts[fs::is_directory(repo / path) ? path + "/" : path] = v;
    }
    return verdicts;
  }

  // Runs git in its own settings only (no system file, a home of the test's) and answers what it
  // printed; `ok_status` is the other exit status that counts as success.
  std::string git(std::vector<std::string> args, std::string input = {}, int ok_status = 0) {
    args.insert(args.begin(), "git");
    const process::Result result =
        process::run({.argv = args,
                      .env_set = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", base_.string()}},
                      .in = process::Stdio::kPipe,
                      .input = std::move(input),
                      .err = process::Stdio::kInherit});
    EXPECT_TRUE(result.returncode == 0 || result.returncode == ok_status)
        << "status " << result.returncode << " of git " << args[1] << " ...";
    return result.out;
  }

  vilmep::testing::TempDir temp_;
  const fs::path& base_ = temp_.path();
  int repos_ = 0;
};

// Excluded as a walk sees it: the entry or one of the folders above it matches.
bool walk_excluded(const gitignore::Matcher& m, const std::string& entry) {
  for (std::size_t slash = entry.find('/'); slash != std::string::npos && slash + 1 < entry.size();
       slash = entry.find('/', slash + 1)) {
    if (m.matches(entry.substr(0, slash + 1))) return true;
  }
  return m.matches(entry);
}

using Nested = std::map<std::string, std::vector<std::string>>;

// Excluded as the project walk judges it: the rules of each folder on the way entered from the
// root's, with the folder's own lines from `nested`, each folder judged by its parent's rules.
bool rules_exclude(const std::shared_ptr<const gitignore::WalkRules>& root, const Nested& nested,
                   const std::string& entry) {
  std::shared_ptr<const gitignore::WalkRules> rules = root;
  for (std::size_t slash = entry.find('/'); slash != std::string::npos && slash + 1 < entry.size();
       slash = entry.find('/', slash + 1)) {
    const std::string folder = entry.substr(0, slash + 1);
    if (rules->excluded(folder)) return true;
    const auto own = nested.find(folder);
    rules = rules->enter(folder, own == nested.end() ? std::vector<std::string>{} : own->second);
  }
  return rules->excluded(entry);
}

std::string file_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

// The lines of the file they make as the prefix reading takes them (a byte-order mark dropped).
std::vector<std::string> as_file(const std::vector<std::string>& lines) {
  return gitignore::pattern_lines(file_text(lines));
}

constexpr gitignore::Reading kGitReading{.exact_lines = true};

// The file they make as git reads it, as the walk reads git's files.
gitignore::Matcher as_git_file(const std::vector<std::string>& lines,
                               gitignore::Reading reading = kGitReading) {
  return gitignore::Matcher(gitignore::git_pattern_lines(file_text(lines)), reading);
}

struct OracleCase {
  const char* what;
  std::vector<std::string> lines;
  std::vector<std::string> tree;      // folders end in "/"
  std::set<std::string> excluded;     // our verdict in the prefix reading
  std::set<std::string> git_differs;  // entries where git knowingly answers the opposite there
  bool walk_differs = false;          // the exact reading differs from git on those entries too
};

const std::vector<OracleCase>& oracle_cases() {
  static const std::vector<OracleCase> kCases = {
      {"folder pattern, extension, negated file",
       {"build/", "*.log", "!keep.log"},
       {"build/", "build/x.o", "build/keep.log", "a.log", "keep.log", "build.txt", "src/",
        "src/keep.log", "src/x.log", "src/build/", "src/build/y"},
       {"build/", "build/x.o", "build/keep.log", "a.log", "src/x.log", "src/build/", "src/build/y"},
       {}},
      {"anchored patterns",
       {"/a.txt", "d/b.txt"},
       {"a.txt", "d/", "d/a.txt", "d/b.txt", "e/", "e/d/", "e/d/b.txt"},
       {"a.txt", "d/b.txt"},
       {}},
      {"** at the start and inside",
       {"**/m/n", "p/**/q"},
       {"m/", "m/n", "x/", "x/m/", "x/m/n", "p/", "p/q", "p/x/", "p/x/y/", "p/x/y/q", "x/p/",
        "x/p/q"},
       {"m/n", "x/m/n", "p/q", "p/x/y/q"},
       {}},
      {"three or more stars alone between slashes are **",
       {"***/m", "p/****/q"},
       {"m", "x/", "x/m", "x/y/", "x/y/m", "p/", "p/q", "p/x/", "p/x/y/", "p/x/y/q", "x/p/",
        "x/p/q"},
       {"m", "x/m", "x/y/m", "p/q", "p/x/y/q"},
       {}},
      {"a folder pattern leaves files of that name",
       {"out/"},
       {"out/", "out/a", "x/", "x/out"},
       {"out/", "out/a"},
       {}},
      {"bracket sets",
       {"*.py[co]", "[0-9]*.txt", "[!a]?.md", "[[:upper:]]*.h", "x[ab"},
       {"m.pyc", "m.pyo", "m.py", "1.txt", "a1.txt", "bc.md", "ac.md", "Q.h", "q.h", "x[ab", "xa"},
       {"m.pyc", "m.pyo", "1.txt", "bc.md", "Q.h"},
       {}},
      {"escapes",
       {"\\#x", "\\!y", "z\\*", "sp\\ "},
       {"#x", "!y", "z*", "zz", "sp ", "sp"},
       {"#x", "!y", "z*", "sp "},
       {}},
      {"lines skipped: \"!\" alone, a lone trailing backslash; an inner \\/ is a slash",
       {"*.txt", "!", "foo\\", "\\", "!a.txt\\", "\\/top", "d\\/", "e\\/f"},
       {"a.txt", "foo", "foo\\", "top", "d/", "d/x", "e/", "e/f", "e/g"},
       {"a.txt", "e/f"},
       {}},
      {"comments, blank lines and CRLF endings",
       {"# c.txt", "", "d.txt\r", "e.txt   "},
       {"c.txt", "d.txt", "e.txt"},
       {"d.txt", "e.txt"},
       {}},
      {"a file inside an excluded folder stays excluded",
       {"logs/", "!logs/keep.txt"},
       {"logs/", "logs/keep.txt", "logs/x"},
       {"logs/", "logs/keep.txt", "logs/x"},
       {}},
      {"a negated folder re-includes what lies below it (git: only the folder)",
       {"*.log", "!logs/"},
       {"a.log", "logs/", "logs/x.log"},
       {"a.log"},
       {"logs/x.log"}},
      {"a/** takes the folder itself, so nothing below can be re-included",
       {"foo/**", "!foo/keep"},
       {"foo/", "foo/keep", "foo/other"},
       {"foo/", "foo/keep", "foo/other"},
       {"foo/", "foo/keep"}},
      {"bar/**/ names the folders below bar, at any depth, and what they hold",
       {"bar/**/"},
       {"bar/", "bar/z", "bar/d/", "bar/d/y", "bar/d/e/", "bar/d/e/f", "x/", "x/bar/", "x/bar/d/"},
       {"bar/d/", "bar/d/y", "bar/d/e/", "bar/d/e/f"},
       {}},
      {"!*/ re-includes every path inside a folder (git: folders only)",
       {"*", "!*/", "!*.c"},
       {"top.txt", "top.c", "src/", "src/a.c", "src/a.txt"},
       {"top.txt"},
       {"src/a.txt"}},
      {"a backslash escapes the next character; a name may hold one",
       {"back\\\\slash", "l\\it"},
       {"back\\slash", "backslash", "back/", "back/slash", "lit", "l\\it"},
       {"back\\slash", "lit"},
       {}},
      {"a byte-order mark before the first line is no part of it",
       {"\xEF\xBB\xBF"
        "first.txt",
        "second.txt"},
       {"first.txt", "second.txt", "third.txt"},
       {"first.txt", "second.txt"},
       {}},
      {"leading white space is dropped (git and the walk keep it)",
       {"  lead.txt", "\t#tab.txt"},
       {"lead.txt", "  lead.txt", "#tab.txt", "\t#tab.txt"},
       {"lead.txt"},
       {"lead.txt", "  lead.txt", "\t#tab.txt"}},
      {"a trailing tab is dropped, so is an escaped space's run (git and the walk: kept, one)",
       {"tab.txt\t", "sp.txt   ", "esc\\   ", "both\\ \\ "},
       {"tab.txt", "tab.txt\t", "sp.txt", "esc ", "esc", "both  ", "both"},
       {"tab.txt", "sp.txt", "both  "},
       {"tab.txt", "tab.txt\t", "esc "}},
      {"a lone CR ends a line (git and the walk: only LF does, and one CR before it goes)",
       {"a.txt\rb.txt", "c.txt\r\r"},
       {"a.txt", "b.txt", "a.txt\rb.txt", "c.txt", "c.txt\r"},
       {"a.txt", "b.txt", "c.txt"},
       {"a.txt", "b.txt", "a.txt\rb.txt", "c.txt", "c.txt\r"}},
      {"? takes a whole UTF-8 character (git: one byte)",
       {"?.md"},
       {"a.md", "\xC3\xA9.md"},
       {"a.md", "\xC3\xA9.md"},
       {"\xC3\xA9.md"},
       true},
  };
  return kCases;
}

TEST_F(GitignoreOracle, CaseTableAgreesWithGitExceptWhereNamed) {
  for (const OracleCase& c : oracle_cases()) {
    const fs::path repo = make_repo(c.tree);
    const gitignore::Matcher matcher(as_file(c.lines));
    const auto walk = gitignore::WalkRules::root({}, as_git_file(c.lines), {});
    const auto git = ask_git(repo, c.lines, c.tree);
    for (const std::string& entry : c.tree) {
      const bool ours = walk_excluded(matcher, entry);
      EXPECT_EQ(ours, c.excluded.contains(entry)) << c.what << ": \"" << entry << "\"";
      const GitVerdict& g = git.at(entry);
      EXPECT_EQ(g.excluded != ours, c.git_differs.contains(entry))
          << c.what << ": \"" << entry << "\": git says " << (g.excluded ? "excluded" : "kept")
          << " (" << g.rule << ")";
      const bool walked = rules_exclude(walk, {}, entry);
      EXPECT_EQ(g.excluded != walked, c.walk_differs && c.git_differs.contains(entry))
          << c.what << ", as the walk reads it: \"" << entry << "\": git says "
          << (g.excluded ? "excluded" : "kept") << " (" << g.rule << ")";
    }
  }
}

// Random pattern lists over one tree. By default built from the constructs where the prefix
// reading and git agree: negations name files only, and no pattern ends in "**" or "**/" after
// a folder. With `every_form`, for the exact reading, negated folders and those endings too.
class PatternGenerator {
 public:
  explicit PatternGenerator(unsigned seed, bool every_form = false)
      : every_form_(every_form), rng_(seed) {}

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    const int n = pick(1, 6);
    for (int i = 0; i < n; ++i)
      out.push_back(decorated(pick(0, 3) == 0 ? negated() : positive()));
    return out;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string any_of(const std::vector<std::string>& v) {
    return v[static_cast<std::size_t>(pick(0, static_cast<int>(v.size()) - 1))];
  }

  std::string prefix() {
    std::string p = pick(0, 3) == 0 ? "/" : "";
    const int folders = pick(0, 2);
    for (int i = 0; i < folders; ++i) {
      p += pick(0, 3) == 0 ? "**" : any_of(kFolderGlobs);
      p += "/";
    }
    return p;
  }

  std::string positive() {
    if (pick(0, 30) == 0) return any_of({"**", "**/", "*", "*/", "x[ab", "x[ab/"});
    std::string p = prefix() + any_of(pick(0, 1) ? kFolderGlobs : kFileGlobs);
    if (every_form_ && pick(0, 4) == 0) return p + any_of({"/**", "/**/"});
    if (pick(0, 3) == 0) p += "/";
    return p;
  }

  std::string negated() {
    if (!every_form_) return "!" + prefix() + any_of(kFileGlobs);
    return "!" + positive();
  }

  // With `every_form`, a line as hands and editors leave it: a leading blank, a trailing tab,
  // trailing spaces, an escaped space with more after it, a CRLF end. (No blank before a leading
  // "**": git compares a pattern's literal start apart and then reads the "**" after it as a
  // pattern's first, which the walk does not.)
  std::string decorated(std::string line) {
    if (!every_form_) return line;
    switch (pick(0, 10)) {
      case 0:
        return line.starts_with("**") || line.starts_with("!**") ? line : " " + line;
      case 1:
        return line + "\t";
      case 2:
        return line + "  ";
      case 3:
        return line + "\\  ";
      case 4:
        return line + "\r";
      default:
        return line;
    }
  }

  inline static const std::vector<std::string> kFolderGlobs = {
      "a",    "b",     "src",    "build", "lib", "*",           "?",
      "[ab]", "[!a]*", "[a-c]*", "*b",    "s*c", "[[:digit:]]*"};
  // An unclosed "[" stands only at the end: git reads a set across "/" up to a later "]".
  // Globs that only match names holding a "." (no folder of the tree has one).
  inline static const std::vector<std::string> kFileGlobs = {
      "*.c",       "*.log",           "x.c",     "keep.log", "k?ep.*", "*.t?t", "[xy].*",
      "[!k]*.log", "[[:digit:]].txt", "x\\*y.c", "*.[ch]"};
  bool every_form_;
  std::mt19937 rng_;
};

TEST_F(GitignoreOracle, GeneratedPatternListsAgreeWithGit) {
  const std::vector<std::string> folders = {"",         "a/",     "b/",     "src/",    "build/",
                                            "lib/",     "a/b/",   "a/src/", "src/a/",  "src/lib/",
                                            "b/build/", "a/b/c/", "1d/",    "lib/a/b/"};
  const std::vector<std::string> files = {"x.c",    "y.txt", "keep.log", "a.log", "README",
                                          "1.txt",  "x*y.c", "z.h",      " x.c",  "x.c\t",
                                          "x.c ",   "a.log "};
  std::vector<std::string> tree;
  for (const std::string& folder : folders) {
    if (!folder.empty()) tree.push_back(folder);
    for (const std::string& file : files)
      tree.push_back(folder + file);
  }
  const fs::path repo = make_repo(tree);
  PatternGenerator generator(20240611);
  PatternGenerator every_form(20260212, /*every_form=*/true);
  int compared = 0;
  for (int round = 0; round < 150; ++round) {
    // The prefix reading on the forms it shares with git, the walk's on every form.
    const std::vector<std::string> lines = generator.lines();
    const gitignore::Matcher matcher(lines);
    const std::vector<std::string> all_forms = every_form.lines();
    const auto walk = gitignore::WalkRules::root({}, as_git_file(all_forms), {});
    const auto git = ask_git(repo, lines, tree);
    const auto git_all_forms = ask_git(repo, all_forms, tree);
    std::string listing;
    for (const std::string& line : lines)
      listing += "\n  " + line;
    std::string all_listing;
    for (const std::string& line : all_forms)
      all_listing += "\n  " + line;
    for (const std::string& entry : tree) {
      const GitVerdict& g = git.at(entry);
      ASSERT_EQ(walk_excluded(matcher, entry), g.excluded)
          << "patterns:" << listing << "\nentry \"" << entry << "\": git " << g.rule;
      const GitVerdict& all = git_all_forms.at(entry);
      ASSERT_EQ(rules_exclude(walk, {}, entry), all.excluded)
          << "walk, patterns:" << all_listing << "\nentry \"" << entry << "\": git " << all.rule;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 150 * static_cast<int>(tree.size()));
}

// Random lists of every form, now also in the ignore files of folders below the root, as the
// walk reads them: each folder's patterns count from that folder, and a deeper file wins over
// the ones above it and over the excludes file.
TEST_F(GitignoreOracle, GeneratedNestedIgnoreFilesAgreeWithGit) {
  const std::vector<std::string> folders = {"a/",     "b/",       "src/",   "a/b/",
                                            "a/src/", "src/lib/", "a/b/c/", "lib/a/b/"};
  const std::vector<std::string> files = {"x.c",  "y.txt",   "keep.log", "a.log",
                                          "secret.env", " x.c", "x.c\t",    "a.log "};
  std::vector<std::string> tree = files;
  for (const std::string& folder : folders) {
    for (std::size_t slash = folder.find('/'); slash != std::string::npos;
         slash = folder.find('/', slash + 1)) {
      const std::string above = folder.substr(0, slash + 1);
      if (std::find(tree.begin(), tree.end(), above) == tree.end()) tree.push_back(above);
    }
    for (const std::string& file : files)
      tree.push_back(folder + file);
  }
  const fs::path repo = make_repo(tree);
  PatternGenerator generator(20261216, /*every_form=*/true);
  std::mt19937 rng(7);
  int compared = 0;
  for (int round = 0; round < 100; ++round) {
    Nested nested;
    const int count = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int i = 0; i < count; ++i) {
      const std::size_t k = std::uniform_int_distribution<std::size_t>(0, folders.size() - 1)(rng);
      nested[folders[k]] = generator.lines();  // as written; the walk reads them as git does
    }
    std::string listing;
    for (const std::string& folder : folders) {
      const fs::path file = repo / folder / ".gitignore";
      fs::remove(file);
      auto it = nested.find(folder);
      if (it == nested.end()) continue;
      std::ofstream out(file, std::ios::binary);
      listing += "\n  " + folder + ".gitignore:";
      for (const std::string& line : it->second) {
        out << line << '\n';
        listing += " " + line;
      }
      it->second = gitignore::git_pattern_lines(file_text(it->second));
    }
    const std::vector<std::string> lines = generator.lines();
    for (const std::string& line : lines)
      listing += "\n  " + line;
    const auto walk = gitignore::WalkRules::root({}, gitignore::Matcher(),
                                                 {{as_git_file(lines), ""}}, kGitReading);
    const auto git = ask_git(repo, lines, tree);
    for (const std::string& entry : tree) {
      const GitVerdict& g = git.at(entry);
      ASSERT_EQ(rules_exclude(walk, nested, entry), g.excluded)
          << "patterns:" << listing << "\nentry \"" << entry << "\": git " << g.rule;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 100 * static_cast<int>(tree.size()));
}

// core.ignorecase, as git reads it: names compared in either case, the upper and lower classes
// taking any letter; with it off, case counts.
TEST_F(GitignoreOracle, IgnoreCaseIsReadAsGitReadsIt) {
  const std::vector<std::string> lines = {"build/", "*.LOG", "[[:upper:]]x.c", "/Docs/*.md",
                                          "!keep.log", "[A-C]*.h"};
  const std::vector<std::string> tree = {
      "Build/", "Build/a.c", "BUILD/", "x.log",   "y.Log", "KEEP.LOG", "Ax.c",   "ax.c",
      "docs/",  "docs/r.md", "DOCS/",  "DOCS/R.MD", "src/", "src/Z.LOG", "b.h",  "D.h"};
  const fs::path repo = make_repo(tree);
  std::size_t folded_differs = 0;
  const auto plain = ask_git(repo, lines, tree, /*ignore_case=*/false);
  for (const bool ignore_case : {false, true}) {
    SCOPED_TRACE(ignore_case ? "core.ignorecase" : "case counts");
    const auto walk = gitignore::WalkRules::root(
        {}, as_git_file(lines, {.exact_lines = true, .ignore_case = ignore_case}), {});
    const auto git = ask_git(repo, lines, tree, ignore_case);
    for (const std::string& entry : tree) {
      const GitVerdict& g = git.at(entry);
      EXPECT_EQ(rules_exclude(walk, {}, entry), g.excluded)
          << "\"" << entry << "\": git " << g.rule;
      if (g.excluded != plain.at(entry).excluded) ++folded_differs;
    }
  }
  EXPECT_GE(folded_differs, 8u);  // the fold changes git's verdict on most of the tree
}

}  // namespace
