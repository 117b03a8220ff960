// A repository's settings as untrusted code may see them: rebuilt from the keys it may see, the
// addresses without credentials; the files the settings name (includes, credential stores,
// cookies) found however they are written.
#include "base/git/config_redaction.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ConfigRedaction, ShowsOnlyTheAllowedKeysWithoutCredentials) {
  const std::string config =
      "\xEF\xBB\xBF# the token is SECRET0\n"
      "[core]\n"
      "\trepositoryformatversion = 0\n"
      "[remote \"origin\"]\n"
      "\turl = https://x-access-token:ghs_SECRET1@github.com/o/r.git\n"
      "\tfetch = +refs/heads/*:refs/remotes/origin/*\r\n"
      "[remote \"mirror\"]\n"
      "\turl = ssh://git@example.com/r.git ; ssh keeps its user\n"
      "[remote \"ci\"]\n"
      "\turl = \"https://gitlab.example/r.git?private_token=SECRET11#frag\"\n"
      "[url \"https://oauth2:SECRET2@gitlab.com/\"]\n"
      "\tinsteadOf = https://gitlab.com/\n"
      "[http \"https://github.com/\"]\n"
      "\textraheader = AUTHORIZATION: basic SECRET3\n"
      "[http]\n"
      "\tsslVerify = true\n"
      "\tExtraHeader = \"Authorization: Bearer SECRET4 \\\n"
      "SECRET5\"\n"
      "\tproxy = http://u:SECRET6@proxy:3128\n"
      "\tcookieFile = /home/u/.cookies-SECRET12\n"
      "[http \"https://other.example/\"] extraHeader = X-Token: SECRET7\n"
      "[credential]\n"
      "\thelper = \"!f() { echo username=bot; echo password=SECRET8; }; f\"\n"
      "[sendemail]\n"
      "\tsmtpPass = SECRET9\n"
      "[alias]\n"
      "\tdeploy = !curl -H 'token: SECRET10' https://deploy.example\n"
      "[branch \"main\"]\n"
      "\tremote = origin\n"
      "\tsecretive\n"
      "[filter \"lfs\"]\n"
      "\tclean = git-lfs clean -- %f\n"
      "\trequired = true\n";
  const std::string expected =
      "[core]\n"
      "\trepositoryformatversion = 0\n"
      "[remote \"origin\"]\n"
      "\turl = https://github.com/o/r.git\n"
      "\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
      "[remote \"mirror\"]\n"
      "\turl = ssh://git@example.com/r.git\n"
      "[remote \"ci\"]\n"
      "\turl = \"https://gitlab.example/r.git#frag\"\n"
      "[url \"https://gitlab.com/\"]\n"
      "\tinsteadOf = https://gitlab.com/\n"
      "[http \"https://github.com/\"]\n"
      "[http]\n"
      "\tsslVerify = true\n"
      "\tproxy = http://proxy:3128\n"
      "[http \"https://other.example/\"]\n"
      "[credential]\n"
      "[sendemail]\n"
      "[alias]\n"
      "[branch \"main\"]\n"
      "\tremote = origin\n"
      "[filter \"lfs\"]\n"
      "\tclean = git-lfs clean -- %f\n"
      "\trequired = true\n";
  EXPECT_EQ(git::shown_config(config), expected);
  // What is allowed and plain comes out as it went in.
  const std::string plain =
      "[user]\n\tname = \"A  B \"\n[include]\n\tpath = x\n[core]\n\tbare\n\tcommentChar = \";\"\n";
  EXPECT_EQ(git::shown_config(plain), plain);
}

// Secrets in forms an address's scheme does not announce: each key as it is shown, none when it
// goes. A filter or textconv whose command line carries a password goes whole (git then runs no
// filter there); one that carries none stays, as git-lfs's.
TEST(ConfigRedaction, SecretsInEveryFormAValueCanHoldThemGo) {
  const struct {
    const char* what;
    const char* config;
    const char* shown;
  } cases[] = {
      {"a proxy without a scheme", "[http]\n\tproxy = u:SECRET1@proxy:3128\n",
       "[http]\n\tproxy = proxy:3128\n"},
      {"a site's proxy, a user alone", "[http \"https://h/\"]\n\tproxy = SECRET2@proxy:3128\n",
       "[http \"https://h/\"]\n\tproxy = proxy:3128\n"},
      {"a push certificate's seed", "[receive]\n\tcertNonceSeed = SECRET3\n\tdenyDeletes = true\n",
       "[receive]\n\tdenyDeletes = true\n"},
      {"openssl's password in a filter",
       "[filter \"crypt\"]\n\tclean = openssl enc -aes-256-cbc -pass pass:SECRET4\n"
       "\tsmudge = openssl enc -d -aes-256-cbc -pass env:KEY\n\trequired\n",
       "[filter \"crypt\"]\n\trequired\n"},
      {"a textconv's password", "[diff \"pdf\"]\n\ttextconv = pdftotext --password SECRET5\n",
       "[diff \"pdf\"]\n"},
      {"a merge driver's token", "[merge \"db\"]\n\tdriver = merge-db --api-token=SECRET6 %O %A\n",
       "[merge \"db\"]\n"},
      {"a token in a remote's path",
       "[remote \"o\"]\n\turl = https://git.corp/t/Xk29fQ8LmZ3pR7tW/r.git\n",
       "[remote \"o\"]\n\turl = https://git.corp/\n"},
      {"a filter with no secret", "[filter \"lfs\"]\n\tsmudge = git-lfs smudge --skip -- %f\n",
       "[filter \"lfs\"]\n\tsmudge = git-lfs smudge --skip -- %f\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(git::shown_config(c.config), c.shown) << c.what;
}

// What git would refuse is shown as nothing at all, never in part.
TEST(ConfigRedaction, AFileGitWouldRefuseShowsNothing) {
  for (const char* broken : {
           "[core\n\tbare = true\n",
           "[remote \"origin]\n\turl = https://u:p@h/\n",
           "url = https://u:p@h/\n",  // a key before any section
           "[core]\n\t=true\n",
           "[core]\n\tbare = \"open\n",
           "[core]\n\tbare = bad\\escape\n",
       }) {
    EXPECT_EQ(git::shown_config(broken), std::nullopt) << broken;
  }
}

TEST(ConfigRedaction, LegacyRemoteFilesKeepTheirAddressesWithoutCredentials) {
  EXPECT_EQ(git::shown_legacy_remote("URL: https://u:SECRET@h.example/r.git\n"
                                     "Pull: refs/heads/main:refs/heads/origin\n"
                                     "Token: SECRET\n",
                                     git::LegacyRemote::kRemotes),
            "URL: https://h.example/r.git\nPull: refs/heads/main:refs/heads/origin\n");
  EXPECT_EQ(git::shown_legacy_remote("https://SECRET@h.example/r.git#main\nSECRET\n",
                                     git::LegacyRemote::kBranches),
            "https://h.example/r.git#main\n");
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

// A store is found however its helper is written: plain, by its program's path, wrapped in a
// shell alias or function; a helper that is no store names none.
TEST(ConfigRedaction, NamesTheCredentialStoresAndCookieFiles) {
  const std::string config =
      "[credential]\n"
      "\thelper = store --file=.git/a\n"
      "\thelper = /usr/lib/git-core/git-credential-store --file /tmp/b\n"
      "\thelper = \"!git credential-store --file ~/c \\\"$@\\\"\"\n"
      "\thelper = \"!f() { git credential-store --file=/srv/d \\\"$@\\\"; }; f\"\n"
      "\thelper = store\n"
      "\thelper = cache --timeout 300\n"
      "\thelper = \"!f() { echo password=x; }; f\"\n"
      "[http \"https://h/\"]\n"
      "\tcookieFile = /srv/cookies.txt\n"
      "[http]\n"
      "\tcookiefile = jar\n";
  const std::vector<std::string> stores = {".git/a", "/tmp/b", "~/c", "/srv/d",
                                           "~/.git-credentials"};
  EXPECT_EQ(git::config_credential_stores(config), stores);
  const std::vector<std::string> cookies = {"/srv/cookies.txt", "jar"};
  EXPECT_EQ(git::config_cookie_files(config), cookies);
}

// A helper's line continued onto the next, as git joins it, names its store there.
TEST(ConfigRedaction, FindsAStoreNamedOnAContinuedLine) {
  const std::string config = "[credential]\n\thelper = store \\\n--file=/srv/x\n";
  EXPECT_EQ(git::config_credential_stores(config), std::vector<std::string>{"/srv/x"});
  // Where git would refuse the file, it is still looked through line by line.
  EXPECT_EQ(git::config_credential_stores("[credential\n[credential]\nhelper = store\n"),
            std::vector<std::string>{"~/.git-credentials"});
}

}  // namespace
