// The built program, started as a process with no terminal: the answers that end it before
// the application starts.
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "vilmep/app/command_line.hpp"
#include "vilmep/app/program_info.hpp"

#include "tests/build_paths.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

struct ProgramRun {
  int status;
  std::string out;
};

// Runs the program in `cwd` with standard input from /dev/null and no TERM; stdout and stderr
// are collected together.
ProgramRun run_program(const std::string& args, const std::string& cwd = ".") {
  const std::string command = "cd '" + cwd + "' && env -u TERM " + std::string(VILMEP_BINARY) +
                              " " + args + " </dev/null 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0)
    out.append(buf.data(), n);
  int status = pclose(pipe.release());
  return {WEXITSTATUS(status), out};
}

TEST(Program, VersionAndHelpAnswerWithoutATerminal) {
  ProgramRun version = run_program("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, version_text() + "\n");
  EXPECT_TRUE(version.out.starts_with("vilmep 0.")) << version.out;

  ProgramRun help = run_program("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, help_text());
}

TEST(Program, CommandLineErrorsEndWithTheirStatus) {
  testing::TempDir dir;
  ProgramRun unknown = run_program("--no-such-flag", dir.path().string());
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out,
            usage_summary() + "vilmep: error: unrecognized arguments: --no-such-flag\n");

  ProgramRun missing = run_program("--goal missing.md", dir.path().string());
  EXPECT_EQ(missing.status, 1);
  const std::string expected = std::filesystem::canonical(dir.path()).string() + "/missing.md";
  EXPECT_EQ(missing.out, "Error: goal file not found: " + expected + "\n");
}

}  // namespace
}  // namespace vilmep
