#include "vilmep/program_info.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

struct ProgramRun {
  int status;
  std::string out;
};

ProgramRun run_program(const std::string& args) {
  std::string command = std::string(VILMEP_BINARY) + " " + args + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0)
    out.append(buf.data(), n);
  int status = pclose(pipe.release());
  return {WEXITSTATUS(status), out};
}

TEST(ProgramInfo, VersionFlagPrintsTheVersion) {
  ProgramRun r = run_program("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, vilmep::version_text() + "\n");
  EXPECT_TRUE(r.out.starts_with("vilmep 0.")) << r.out;
}

TEST(ProgramInfo, HelpFlagPrintsUsage) {
  ProgramRun r = run_program("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, vilmep::help_text());
}

TEST(ProgramInfo, UnknownFlagIsAnErrorWithStatusTwo) {
  ProgramRun r = run_program("--no-such-flag");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("unrecognized arguments: --no-such-flag"), std::string::npos) << r.out;
}

}  // namespace
