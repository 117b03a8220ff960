// The writes every file tool refuses: git's own files, what git would take for a repository, and
// the program's control files; and the near names that stay writable.
#include "vilmep/ai/tools/write_guard.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/ai/request_context.hpp"
#include "vilmep/ai/tools/patch_file.hpp"
#include "vilmep/ai/tools/pattern_substitute.hpp"
#include "vilmep/ai/tools/remove_file.hpp"
#include "vilmep/ai/tools/save_file.hpp"

#include "tests/support/git_sandbox.hpp"
#include "tests/vilmep/ai/tools/file_tool_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ai::tools::patch_file;
using ai::tools::pattern_substitute;
using ai::tools::remove_file;
using ai::tools::save_file;

std::string in_git(const std::string& path) {
  return path + " is inside git's own files (.git), which the file tools may not change";
}
std::string control(const std::string& path) {
  return path +
         " is one of vilmep's own control files (.vilmep/, .vilmeprc), which the file tools may "
         "not change";
}
std::string repository(const std::string& path, const std::string& folder) {
  return path + " is in a folder that git would take for a repository (" + folder +
         "), which the file tools may not write";
}

class WriteGuardTest : public FileToolTest {
 protected:
  // The files and folders of a case, made before the write: a name ending in "/" is a folder.
  void lay_out(const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
      if (entry.ends_with('/')) {
        fs::create_directories(dir_ / entry);
      } else {
        put(entry, "ref: refs/heads/main\n");
      }
    }
  }
};

TEST_F(WriteGuardTest, SaveFileRefusesGitFilesRepositoriesAndControlFiles) {
  struct Case {
    std::vector<std::string> layout;
    std::string path;
    std::string refusal;  // empty: the write goes through
  };
  const std::vector<Case> cases = {
      {{".git/config"}, ".git/config", in_git(".git/config")},
      {{}, ".git/hooks/pre-commit", in_git(".git/hooks/pre-commit")},
      {{}, "sub/.git/config", in_git("sub/.git/config")},
      {{}, "./sub/../.GIT/config", in_git("./sub/../.GIT/config")},
      {{}, "sub/.git", in_git("sub/.git")},  // a file naming a repository elsewhere
      {{".vilmep/"}, ".vilmep/mcp.json", control(".vilmep/mcp.json")},
      {{}, ".vilmeprc", control(".vilmeprc")},
      {{}, ".VilMep/x", control(".VilMep/x")},
      {{"vendor/objects/", "vendor/refs/"}, "vendor/HEAD", repository("vendor/HEAD", "vendor")},
      {{"vendor/HEAD", "vendor/objects/"},
       "vendor/refs/heads/main",
       repository("vendor/refs/heads/main", "vendor")},
      {{"vendor/HEAD", "vendor/refs/"},
       "vendor/objects/x",
       repository("vendor/objects/x", "vendor")},
      {{"a/b/HEAD", "a/b/objects/", "a/b/refs/"}, "a/b/config", repository("a/b/config", "a/b")},
      {{"a/b/HEAD", "a/b/objects/", "a/b/refs/"},
       "a/b/info/attributes",
       repository("a/b/info/attributes", "a/b")},
      {{"wt/HEAD"}, "wt/commondir", repository("wt/commondir", "wt")},
      {{"objects/", "refs/"}, "HEAD", repository("HEAD", "the project root")},
      // Near names stay writable.
      {{}, ".gitignore", ""},
      {{}, ".github/workflows/ci.yml", ""},
      {{}, "lib.git/x", ""},
      {{}, "docs/.vilmeprc", ""},
      {{}, "docs/.vilmep/notes.md", ""},
      {{}, ".vilmepignore", ""},
      {{"src/objects/"}, "src/HEAD", ""},
      {{"tools/HEAD", "tools/objects/"}, "tools/readme.md", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    lay_out(c.layout);
    const std::string before = fs::exists(dir_ / c.path) ? bytes_of(c.path) : std::string("<none>");
    const std::string answer = save_file({{"filepath", c.path}, {"contents", "[core]\n"}});
    if (c.refusal.empty()) {
      EXPECT_EQ(answer, "Successfully wrote to file: " + c.path);
      EXPECT_EQ(bytes_of(c.path), "[core]\n");
    } else {
      EXPECT_EQ(answer, "Error writing to file '" + c.path + "': " + c.refusal);
      EXPECT_EQ(fs::exists(dir_ / c.path) ? bytes_of(c.path) : std::string("<none>"), before);
    }
    for (const std::string& entry : c.layout)
      fs::remove_all(dir_ / fs::path(entry).begin()->string());
    fs::remove_all(dir_ / fs::path(c.path).lexically_normal().begin()->string());
  }
}

// A name the file tools would create may not hold a control character or one that reorders or
// hides text: a listing would show it as something else. Names already there stay writable, and
// so do names of any script.
TEST_F(WriteGuardTest, NewNamesThatWouldNotShowAsTheyAreAreRefused) {
  struct Case {
    std::string path;
    std::string refused_name;  // empty: the write goes through
  };
  const std::vector<Case> cases = {
      {"x\x1b]0;title\x07.py", "'x\\x1b]0;title\\x07.py'"},
      {"report\x1b[2J.txt", "'report\\x1b[2J.txt'"},
      {"evil\u202etxt.exe", "'evil\\u202etxt.exe'"},
      {"dir\u2066/ok.txt", "'dir\\u2066'"},
      {"tag\U000e0041.md", "'tag\\U000e0041.md'"},
      {"line\nbreak.md", "'line\\nbreak.md'"},
      {"\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645.md", ""},
      {"caf\u00e9/r\u00e9sum\u00e9.md", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::escape_unprintable(c.path));
    const std::string answer = save_file({{"filepath", c.path}, {"contents", "x"}});
    if (c.refused_name.empty()) {
      EXPECT_EQ(answer, "Successfully wrote to file: " + c.path);
      EXPECT_EQ(bytes_of(c.path), "x");
      continue;
    }
    EXPECT_EQ(answer, "Error writing to file '" + c.path +
                          "': " + text::quote_unprintable_name(c.path) + " would create the name " +
                          c.refused_name +
                          ", which holds a control or bidirectional character; the file tools "
                          "create only names that show as they are");
    EXPECT_FALSE(fs::exists(dir_ / fs::path(c.path).begin()->string()));
  }
  // A file of that name made by someone else may still be edited.
  put("made\u202eby user.txt", "old");
  EXPECT_EQ(save_file({{"filepath", "made\u202eby user.txt"}, {"contents", "new"}}),
            "Successfully wrote to file: made\u202eby user.txt");
}

TEST_F(WriteGuardTest, ALinkDoesNotLeadAWriteIntoGitsFiles) {
  put(".git/config", "[core]\n");
  fs::create_directory_symlink(".git", dir_ / "settings");
  EXPECT_EQ(save_file({{"filepath", "settings/config"}, {"contents", "x"}}),
            "Error writing to file 'settings/config': " + in_git("settings/config"));
  EXPECT_EQ(bytes_of(".git/config"), "[core]\n");
}

TEST_F(WriteGuardTest, EditAndRemoveToolsRefuseThemToo) {
  for (const std::string& path : {std::string(".git/config"), std::string(".vilmeprc")}) {
    SCOPED_TRACE(path);
    put(path, "old\n");
    const std::string why = path == ".vilmeprc" ? control(path) : in_git(path);
    EXPECT_EQ(patch_file({{"filepath", path}, {"old_string", "old"}, {"new_string", "new"}}),
              "An error occurred during patch_file in '" + path + "': " + why);
    EXPECT_EQ(pattern_substitute(
                  {{"filepath", path}, {"regex_pattern", "old"}, {"replace_string", "new"}}),
              "An error occurred during find and replace in '" + path + "': " + why);
    EXPECT_EQ(remove_file({{"filepath", path}}, ai::RequestContext{}),
              "Error deleting file '" + path + "': " + why);
    EXPECT_EQ(bytes_of(path), "old\n");
  }
}

// A file that the repository's git settings include is obeyed as its .git/config is: the file
// tools leave it to the user, as written and through a link.
TEST_F(WriteGuardTest, FilesTheRepositorysGitSettingsIncludeAreLeftToTheUser) {
  GitSandbox git;
  git.init(dir_.path());
  put("settings/extra.cfg", "[core]\n");
  put("team.cfg", "[core]\n");
  put("other.cfg", "[core]\n");
  // Before any include, these are ordinary files.
  EXPECT_EQ(save_file({{"filepath", "settings/extra.cfg"}, {"contents", "[user]\n"}}),
            "Successfully wrote to file: settings/extra.cfg");
  git.run(dir_.path(), {"config", "include.path", "../settings/extra.cfg"});
  git.run(dir_.path(), {"config", "includeIf.onbranch:main.path", "../team.cfg"});
  git.run(dir_.path(), {"config", "include.path", "../later.cfg", "--add"});
  fs::create_symlink("settings/extra.cfg", dir_.path() / "alias.cfg");
  const auto why = [](const std::string& path) {
    return path +
           " holds settings of this repository's git (its configuration includes it), which the "
           "file tools may not change; a shell command the user approves can";
  };
  for (const std::string path : {"settings/extra.cfg", "team.cfg", "later.cfg", "alias.cfg"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(save_file({{"filepath", path}, {"contents", "[core]\n\tfsmonitor = x\n"}}),
              "Error writing to file '" + path + "': " + why(path));
  }
  EXPECT_EQ(patch_file({{"filepath", "team.cfg"}, {"old_string", "[core]"}, {"new_string", "[x]"}}),
            "An error occurred during patch_file in 'team.cfg': " + why("team.cfg"));
  EXPECT_EQ(remove_file({{"filepath", "team.cfg"}}, ai::RequestContext{}),
            "Error deleting file 'team.cfg': " + why("team.cfg"));
  EXPECT_EQ(bytes_of("settings/extra.cfg"), "[user]\n");
  EXPECT_EQ(bytes_of("team.cfg"), "[core]\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "later.cfg"));
  EXPECT_EQ(save_file({{"filepath", "other.cfg"}, {"contents", "[x]\n"}}),
            "Successfully wrote to file: other.cfg");
}

}  // namespace
}  // namespace vilmep::testing
