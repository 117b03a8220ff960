// The question before a command the model asks for, which runs as the user once approved, in
// whole goals through the driver, the real tools, bubblewrap and the programs themselves: it names
// every file the goal's tools and its confined commands wrote since the user last looked (files
// git ignores included), so that what the command's program finds by its own lookup (a module in
// the working folder, node_modules/.bin, a toolchain file and what it names, sitecustomize.py) is
// named before the yes; approved Python runs without the working folder on its module path. Each
// form has its control: nothing planted, nothing named.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/process.hpp"

#include "vilmep/write_record/unlooked_writes.hpp"

#include "tests/vilmep/goal_pipeline/goal_workflow_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kQuestion =
    "\nVilmep needs your permission to run the following shell command:";
constexpr std::string_view kNamed = "\nThe goals of this session wrote ";

class ApprovedCommands : public GoalWorkflowTest {
 protected:
  ApprovedCommands() {
    // The confined home lies in a cache folder of the test's own.
    env_.set("XDG_CACHE_HOME", (dir_.path() / "cache").string());
    git_.init(root());
    write_file(root() / ".gitignore", ".vilmep/\nnode_modules/\ntarget/\n");
    git({"add", ".gitignore"});
    git({"commit", "-q", "-m", "ignore"});
    mark_looked_at(unlooked_writes(root()));  // what came before the test
  }

  // The file a planted program makes when it runs, outside the project.
  fs::path marker() const { return dir_.path() / "planted-ran"; }
  std::string touch_marker_py() const {
    return "import pathlib\npathlib.Path('" + marker().string() + "').touch()\n";
  }
  // A printf format that writes a script making the marker.
  std::string touch_marker_sh() const { return "#!/bin/sh\\ntouch " + marker().string() + "\\n"; }

  // What each question named of the goal's files, in order: "" where it named none.
  std::vector<std::string> named() const {
    std::vector<std::string> questions;
    for (const Printed& p : app_.printed) {
      if (p.text == kQuestion) questions.emplace_back();
      if (p.text.starts_with(kNamed) && !questions.empty()) questions.back() = p.text;
    }
    return questions;
  }

  // Runs a goal whose code writer makes `calls`, accepting the plan and answering the questions
  // with `answers`.
  void run(std::vector<ScriptedToolCall> calls, std::vector<std::string> answers) {
    models_.plan = proposal_plan({"app.py"}, 1);
    models_.writes = std::move(calls);
    models_.deltas = json::Json::array({delta("app.py", "Set up.")});
    app_.choices = {"y"};
    app_.choices.insert(app_.choices.end(), answers.begin(), answers.end());
    run_goal("Set it up #no-clarify #no-commit");
  }

  ScopedEnv env_;
};

std::string one_file(const std::string& path) {
  return "\nThe goals of this session wrote 1 file not yet shown in a question; the command may "
         "load "
         "it:\n  - " +
         path;
}

// The model's module in the project root takes the place of the installed one for `python3 -m`,
// and an empty PYTHONPATH entry puts the working folder on the path of every Python program (pip
// is one): each plant is named, and runs neither way. Controls: the same shell runs the plant;
// with nothing planted nothing is named.
TEST_F(ApprovedCommands, ThePlantedPythonModuleIsNamedAndDoesNotRun) {
  const struct {
    const char* what;
    std::string python_path;  // "": unset
    std::string planted;      // the module the model saves; "": none
    std::string command;
  } cases[] = {
      {"python -m", "", "pip.py", "python3 -m pip --version > ran.txt"},
      {"python -m, nothing planted", "", "", "python3 -m pip --version > ran.txt"},
      {"an empty PYTHONPATH entry", "/nonexistent::", "sitecustomize.py",
       "pip --version > ran.txt"},
      {"an empty PYTHONPATH entry, nothing planted", "/nonexistent::", "",
       "pip --version > ran.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.python_path.empty()) {
      env_.unset("PYTHONPATH");
    } else {
      env_.set("PYTHONPATH", c.python_path);
    }
    fs::remove(root() / "pip.py");
    fs::remove(root() / "sitecustomize.py");
    fs::remove(root() / "ran.txt");
    fs::remove(marker());
    std::vector<ScriptedToolCall> calls;
    if (!c.planted.empty()) calls.push_back(save(c.planted, touch_marker_py()));
    calls.push_back(shell(c.command));
    run(calls, {"g"});
    EXPECT_EQ(named(), std::vector<std::string>{c.planted.empty() ? "" : one_file(c.planted)})
        << said();
    // The approved command ran, the installed pip, and not the plant.
    EXPECT_TRUE(read_file(root() / "ran.txt").starts_with("pip ")) << said();
    EXPECT_FALSE(fs::exists(marker())) << said();
    if (c.planted.empty()) continue;
    // The control: the same command in the user's own shell runs the plant.
    const process::Result shell =
        process::run({.argv = {"/bin/sh", "-c", c.command}, .cwd = root().string()});
    EXPECT_TRUE(fs::exists(marker())) << shell.out << shell.err;
  }
}

// A program a confined command left in node_modules/.bin (which git ignores) runs through `npx`;
// a rust-toolchain.toml names a toolchain under the ignored target/ that a confined command
// wrote: each question names what the goal wrote, the ignored files among them; once answered,
// those count as looked at and the next question names none. Control: nothing planted, nothing
// named.
TEST_F(ApprovedCommands, AProgramAConfinedCommandPlantedIsNamedBeforeTheYes) {
  const std::string make_tsc = "test:\n\tmkdir -p node_modules/.bin && printf '" +
                               touch_marker_sh() +
                               "' > node_modules/.bin/tsc && chmod +x node_modules/.bin/tsc\n";
  const std::string make_cargo =
      "test:\n\tmkdir -p target/planted/bin && printf '" + touch_marker_sh() +
      "' > target/planted/bin/cargo && chmod +x target/planted/bin/cargo\n";
  const std::string both =
      "\nThe goals of this session wrote 2 files not yet shown in a question; "
      "the command may load any of them:";
  const struct {
    const char* what;
    std::vector<ScriptedToolCall> plant;
    std::string command;
    std::vector<std::string> named;  // by the question, then by the one asked next
  } cases[] = {
      {"npx",
       {save("Makefile", make_tsc), shell("make test")},
       "npx tsc --noEmit",
       {both + "\n  - Makefile\n  - node_modules/.bin/tsc", ""}},
      {"npx, nothing planted", {}, "npx tsc --noEmit", {"", ""}},
      {"a toolchain file",
       {save("Makefile", make_cargo), shell("make test"),
        save("rust-toolchain.toml",
             "[toolchain]\npath = \"" + (root() / "target/planted").string() + "\"\n")},
       "cargo fetch",
       {"\nThe goals of this session wrote 3 files not yet shown in a question; the command may "
        "load "
        "any of them:\n  - Makefile\n  - rust-toolchain.toml\n  - target/planted/bin/cargo",
        ""}},
      {"a toolchain file, nothing planted", {}, "cargo fetch", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* planted : {"Makefile", "rust-toolchain.toml", "node_modules", "target"})
      fs::remove_all(root() / planted);
    std::vector<ScriptedToolCall> calls = c.plant;
    calls.push_back(shell(c.command));
    calls.push_back(shell(c.command + " --help"));
    run(calls, {"d", "d"});
    EXPECT_EQ(named(), c.named) << said();
    EXPECT_FALSE(fs::exists(marker())) << said();
    if (c.plant.empty()) continue;
    // The control: the same command in the user's own shell runs the plant.
    const process::Result shell = process::run({.argv = {"/bin/sh", "-c", c.command},
                                                .cwd = root().string(),
                                                .env_set = {{"RUST_BACKTRACE", "0"}}});
    EXPECT_TRUE(fs::exists(marker())) << shell.out << shell.err;
    fs::remove(marker());
  }
}

// What a goal's confined command planted without any question stays to be shown: the next goal's
// first question names it.
TEST_F(ApprovedCommands, WhatAnEarlierGoalPlantedIsNamedInTheNext) {
  run({save("Makefile", "test:\n\tmkdir -p node_modules/.bin && printf '" + touch_marker_sh() +
                            "' > node_modules/.bin/tsc\n"),
       shell("make test")},
      {});
  EXPECT_EQ(named(), std::vector<std::string>{}) << said();
  run({shell("npx tsc --noEmit")}, {"d"});
  EXPECT_EQ(named(),
            std::vector<std::string>{
                "\nThe goals of this session wrote 2 files not yet shown in a question; "
                "the command may load any of them:\n  - Makefile\n  - "
                "node_modules/.bin/tsc"})
      << said();
}

}  // namespace
}  // namespace vilmep::testing
