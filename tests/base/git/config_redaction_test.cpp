// A repository's settings as untrusted code may see them: credentials and extra headers blanked,
// everything else byte for byte; the included files named.
#include "base/git/config_redaction.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ConfigRedaction, BlanksCredentialsAndExtraHeadersOnly) {
  const std::string config =
      "[core]\n"
      "\trepositoryformatversion = 0\n"
      "[remote \"origin\"]\n"
      "\turl = https://x-access-token:ghs_SECRET1@github.com/o/r.git\n"
      "\tfetch = +refs/heads/*:refs/remotes/origin/*\r\n"
      "[remote \"mirror\"]\n"
      "\turl = ssh://git@example.com/r.git ; ssh keeps its user\n"
      "[url \"https://oauth2:SECRET2@gitlab.com/\"]\n"
      "\tinsteadOf = https://gitlab.com/\n"
      "[http \"https://github.com/\"]\n"
      "\textraheader = AUTHORIZATION: basic SECRET3\n"
      "[http]\n"
      "\tsslVerify = true\n"
      "\tExtraHeader = \"Authorization: Bearer SECRET4 \\\n"
      "SECRET5\"\n"
      "\tproxy = http://u:SECRET6@proxy:3128\n"
      "[http.https://other.example/] extraHeader = X-Token: SECRET7\n"
      "[branch \"main\"]\n"
      "\textraheader = not http's: kept\n";
  const std::string expected =
      "[core]\n"
      "\trepositoryformatversion = 0\n"
      "[remote \"origin\"]\n"
      "\turl = https://github.com/o/r.git\n"
      "\tfetch = +refs/heads/*:refs/remotes/origin/*\r\n"
      "[remote \"mirror\"]\n"
      "\turl = ssh://git@example.com/r.git ; ssh keeps its user\n"
      "[url \"https://gitlab.com/\"]\n"
      "\tinsteadOf = https://gitlab.com/\n"
      "[http \"https://github.com/\"]\n"
      "\textraheader =\n"
      "[http]\n"
      "\tsslVerify = true\n"
      "\tExtraHeader =\n"
      "\tproxy = http://proxy:3128\n"
      "[http.https://other.example/] extraHeader =\n"
      "[branch \"main\"]\n"
      "\textraheader = not http's: kept\n";
  EXPECT_EQ(git::redacted_config(config), expected);
  const std::string plain = "[user]\n\tname = A\n[include]\n\tpath = x\n";
  EXPECT_EQ(git::redacted_config(plain), plain);
}

TEST(ConfigRedaction, NamesTheIncludedFiles) {
  const std::string config =
      "[include]\n"
      "\tpath = secrets.inc\n"
      "[includeIf \"gitdir:~/work/\"]\n"
      "\tpath = \"/etc/git work.inc\" # quoted, with a comment\n"
      "[include] path = ~/.gitconfig-extra\n"
      "[core]\n"
      "\tpath = not-an-include\n";
  const std::vector<std::string> expected = {"secrets.inc", "/etc/git work.inc",
                                             "~/.gitconfig-extra"};
  EXPECT_EQ(git::config_include_paths(config), expected);
}

}  // namespace
