// The checks before a start: $HOME must be an absolute path, and a start in the home folder, a
// folder above it or "/" needs the user's yes.
#include "vilmep/app/start_folder.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// The whole message is compared, so its wording is part of the check; value_or("") turns "no
// problem" into the empty string. An unset HOME passes, but one set to "" is refused as not
// absolute.
TEST(HomeProblem, ARelativeOrEmptyHomeIsRefused) {
  ScopedEnv env;
  struct Case {
    std::optional<std::string> home;
    std::string said;  // "" when HOME is taken
  };
  // The last case holds a terminal title sequence followed by a dot. The message shows just ".",
  // so the control bytes and the text between them are left out, and the value is still refused as
  // relative.
  const std::vector<Case> cases = {
      {"/home/ann", ""},
      {std::nullopt, ""},
      {"",
       "Error: HOME is \"\", which is not an absolute path; set it to your home folder and "
       "start again."},
      {"home/ann",
       "Error: HOME is \"home/ann\", which is not an absolute path; set it to your "
       "home folder and start again."},
      {"\x1b]0;x\x07.",
       "Error: HOME is \".\", which is not an absolute path; set it to your home "
       "folder and start again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home.value_or("(unset)"));
    if (c.home) {
      env.set("HOME", *c.home);
    } else {
      env.unset("HOME");
    }
    EXPECT_EQ(home_problem().value_or(""), c.said);
  }
}

// What confirm_start_folder answered and wrote, given what the user types.
struct StartOutcome {
  bool started;
  std::string said;
};

StartOutcome start_in(const fs::path& folder, bool interactive, const std::string& typed) {
  // fmemopen takes a writable buffer and reads straight from it, so the typed text is copied into
  // a string that outlives the stream.
  std::string input = typed;
  // A memory stream of size zero is not portable, so empty input is read from /dev/null, which
  // gives end of input at once.
  std::FILE* in =
      input.empty() ? std::fopen("/dev/null", "r") : ::fmemopen(input.data(), input.size(), "r");
  char* written = nullptr;
  std::size_t size = 0;
  // The stream allocates the buffer itself and sets written and size when it is flushed or closed,
  // so neither may be read before fclose(out).
  std::FILE* out = ::open_memstream(&written, &size);
  const bool started =
      confirm_start_folder({.folder = folder, .interactive = interactive, .in = in, .out = out});
  std::fclose(out);
  std::fclose(in);
  StartOutcome outcome{started, std::string(written, size)};
  std::free(written);
  return outcome;
}

TEST(StartFolder, TheHomeFolderAndTheRootAskFirst) {
  TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path().string());
  fs::create_directories(home / "project");
  // The messages show the resolved path, and a temp folder may lie behind a symbolic link, so the
  // expected text is built from the canonical form.
  const std::string real_home = fs::canonical(home.path()).string();
  const std::string refusal =
      "Not started: change to your project's folder and start Vilmep there.\n";
  const std::string home_question =
      "Vilmep is starting in " + real_home +
      ", your home folder: every file below it is the project, which the model may read and "
      "change. Start here anyway? [y/N] ";
  struct Case {
    std::string name;
    fs::path folder;
    bool interactive;
    std::string typed;
    StartOutcome expected;
  };
  // Blanks and case do not matter: " Y \n" counts as yes, and "project/.." is recognised as the
  // home folder. At end of input no newline was typed, so one is written before the refusal. When
  // the run is not interactive, the waiting "y\n" does not help and the start is refused.
  const std::vector<Case> cases = {
      {"a project folder", home / "project", false, "", {true, ""}},
      {"home, yes", home.path(), true, "y\n", {true, home_question}},
      {"home, yes in capitals", home / "project" / "..", true, " Y \n", {true, home_question}},
      {"home, no", home.path(), true, "n\n", {false, home_question + refusal}},
      {"home, just enter", home.path(), true, "\n", {false, home_question + refusal}},
      {"home, end of input", home.path(), true, "", {false, home_question + "\n" + refusal}},
      {"home, no one to ask",
       home.path(),
       false,
       "y\n",
       {false, "Vilmep would start in " + real_home +
                   ", your home folder, and no one is there to confirm it. " + refusal}},
      {"the root, no one to ask",
       "/",
       false,
       "",
       {false,
        "Vilmep would start in /, the whole file system, and no one is there to confirm "
        "it. " +
            refusal}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StartOutcome outcome = start_in(c.folder, c.interactive, c.typed);
    EXPECT_EQ(outcome.started, c.expected.started);
    EXPECT_EQ(outcome.said, c.expected.said);
  }
  // A folder that holds the home folder holds the user's own files too.
  env.set("HOME", (home / "project").string());
  const StartOutcome above = start_in(home.path(), true, "n\n");
  EXPECT_FALSE(above.started);
  EXPECT_EQ(above.said, "Vilmep is starting in " + real_home +
                            ", a folder that holds your home folder: every file below it is the "
                            "project, which the model may read and change. Start here anyway? "
                            "[y/N] " +
                            refusal);
  // HOME is still the project folder here; a folder below it starts without a question, even
  // though sub was never created.
  EXPECT_TRUE(start_in(home / "project" / "sub", false, "").started);
}

}  // namespace
}  // namespace vilmep
