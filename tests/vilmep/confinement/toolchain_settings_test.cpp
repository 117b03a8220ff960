// The user's toolchain settings as confined commands see them: each file read in its own format
// and shown without its secrets, so that cargo, go, mise, asdf, poetry, pip and npm behave as in
// the user's shell. Unconfined, the secrets are there (the control).
#include "vilmep/confinement/toolchain_settings.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/vilmep/confinement/confined_project.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Each format keeps what the tool needs and loses its secrets, in the forms its own parser
// reads; a file that format cannot read is shown as nothing.
TEST(ToolchainSettings, EachFileIsReadInItsFormatAndShownWithoutSecrets) {
  const struct {
    const char* what;
    SettingsFormat format;
    const char* text;
    std::optional<std::string> shown;  // none: not shown
  } cases[] = {
      {"cargo: a table's token, a dotted key's, an inline table's, a proxy's password",
       SettingsFormat::kCargo,
       "registry.token = \"SECRET-1\"\n"
       "registry.default = \"corp\"\n"
       "registry.global-credential-providers = [\"cargo:token\"]\n"
       "registries.corp = { index = \"sparse+https://u:SECRET-2@crates.corp/\", token = "
       "'SECRET-3' }\n"
       "[registries.other]\ntoken = \"\"\"SECRET-4\"\"\"\ncredential-provider = \"x SECRET-5\"\n"
       "[http]\nproxy = \"http://me:SECRET-6@proxy.corp:3128\"\n"
       "[net]\noffline = true # no network\n"
       "[env]\nDB_PASSWORD = \"SECRET-7\"\nOPENSSL_DIR = { value = \"/opt/ssl\", force = true }\n"
       "[target.'cfg(unix)']\nrustflags = ['-C', 'link-arg=-fuse-ld=lld']\n",
       "registry.default = \"corp\"\n"
       "registries.corp.index = \"sparse+https://crates.corp/\"\n"
       "http.proxy = \"http://proxy.corp:3128\"\n"
       "net.offline = true\n"
       "env.OPENSSL_DIR.value = \"/opt/ssl\"\n"
       "env.OPENSSL_DIR.force = true\n"
       "target.\"cfg(unix)\".rustflags = [\"-C\", \"link-arg=-fuse-ld=lld\"]\n"},
      {"cargo: [env] by the build's settings, a proxy without a scheme, a token in a path",
       SettingsFormat::kCargo,
       "[env]\nDB_PASS = \"SECRET-1\"\nMYSQL_PWD = \"SECRET-2\"\nGPG_PASSPHRASE = \"SECRET-3\"\n"
       "GITHUB_PAT = \"SECRET-4\"\nDEPLOY_URL = \"SECRET-5\"\nOPENSSL_DIR = \"/opt/ssl\"\n"
       "CC_x86_64_unknown_linux_gnu = \"clang\"\nRUST_LOG = { value = \"debug\" }\n"
       "[http]\nproxy = \"u:SECRET-6@proxy.corp:3128\"\n"
       "[registries.corp]\nindex = \"sparse+https://crates.corp/t/Xk29fQ8LmZ3pR7tW/\"\n",
       "env.OPENSSL_DIR = \"/opt/ssl\"\n"
       "env.CC_x86_64_unknown_linux_gnu = \"clang\"\n"
       "env.RUST_LOG.value = \"debug\"\n"
       "http.proxy = \"proxy.corp:3128\"\n"
       "registries.corp.index = \"sparse+https://crates.corp/\"\n"},
      {"cargo: what it cannot read", SettingsFormat::kCargo,
       "[registry]\ntoken = \"SECRET-1\"\ntoken = \"twice\"\n", std::nullopt},
      {"cargo: a date", SettingsFormat::kCargo, "[build]\nwhen = 1979-05-27\n", std::nullopt},
      {"cargo: an unclosed string", SettingsFormat::kCargo, "registry.token = \"SECRET-1\n",
       std::nullopt},
      {"go: the flags, never the proxy", SettingsFormat::kGoEnv,
       "GOFLAGS=-tags=integration\nGOPROXY=https://goproxy.corp/SECRET-1/\n"
       "GOPRIVATE=*.corp\nGONOSUMDB=https://u:SECRET-2@sum.corp\n",
       "GOFLAGS=-tags=integration\nGOPRIVATE=*.corp\nGONOSUMDB=https://sum.corp\n"},
      {"go: a linker's secret in the flags", SettingsFormat::kGoEnv,
       "GOFLAGS=-ldflags=-X=main.dbPass=SECRET-1\nGOPRIVATE=*.corp\n", "GOPRIVATE=*.corp\n"},
      {"mise: the tools, never the environment", SettingsFormat::kMise,
       "[tools]\npython = \"3.11\"\nnode = [\"20\", \"18\"]\n[env]\nAPI_KEY = \"SECRET-1\"\n"
       "[settings]\nexperimental = true\ngithub_token = \"SECRET-2\"\n",
       "tools.python = \"3.11\"\ntools.node = [\"20\", \"18\"]\nsettings.experimental = true\n"},
      {"asdf's versions", SettingsFormat::kToolVersions,
       "# global\npython 3.11.7 system\nnodejs 20.1.0\n$(echo SECRET-1)\n",
       "python 3.11.7 system\nnodejs 20.1.0\n"},
      {"poetry: virtualenvs and addresses, never a login", SettingsFormat::kPoetry,
       "[virtualenvs]\nin-project = false\n[repositories.corp]\nurl = "
       "\"https://u:SECRET-1@pypi.corp/simple\"\n[http-basic.corp]\nusername = \"u\"\npassword = "
       "\"SECRET-2\"\n[pypi-token]\npypi = \"SECRET-3\"\n",
       "virtualenvs.in-project = false\nrepositories.corp.url = \"https://pypi.corp/simple\"\n"},
      {"pip", SettingsFormat::kPip,
       "[global]\nindex-url = https://u:SECRET-1@pypi.corp/simple\nextra-index-url =\n"
       "    https://t:SECRET-2@extra.corp/simple\n    https://pypi.org/simple\ntimeout: 60\n"
       "client-cert = /home/u/key.pem\n",
       "[global]\nindex-url = https://pypi.corp/simple\nextra-index-url = \n"
       "  https://extra.corp/simple\n  https://pypi.org/simple\ntimeout = 60\n"},
      {"pip: a proxy without a scheme, a token in the index's path", SettingsFormat::kPip,
       "[global]\nproxy = u:SECRET-1@proxy.corp:3128\n"
       "index-url = https://pypi.corp/t/Xk29fQ8LmZ3pR7tW/simple\n",
       "[global]\nproxy = proxy.corp:3128\nindex-url = https://pypi.corp/\n"},
      {"pip: what it cannot read", SettingsFormat::kPip, "[global\nindex-url = x\n", std::nullopt},
      {"npm", SettingsFormat::kNpmrc,
       "registry=https://npm.corp/\n@corp:registry=https://npm.corp/scoped/\n"
       "//npm.corp/:_authToken=SECRET-1\n_auth=SECRET-2\nemail=me@corp\nsave-exact=true\n",
       "registry = https://npm.corp/\n@corp:registry = https://npm.corp/scoped/\n"
       "save-exact = true\n"},
      {"npm: a token in the registry's path, a proxy's login", SettingsFormat::kNpmrc,
       "registry=https://npm.corp/_authToken/SECRET-1/\nhttps-proxy=SECRET-2@proxy.corp:3128\n",
       "registry = https://npm.corp/\nhttps-proxy = proxy.corp:3128\n"},
      {"poetry: a token in a source's path", SettingsFormat::kPoetry,
       "[repositories.corp]\nurl = \"https://pypi.corp/token/SECRET-1/simple/\"\n",
       "repositories.corp.url = \"https://pypi.corp/\"\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::optional<std::string> shown = shown_toolchain_settings(k.text, k.format);
    EXPECT_EQ(shown, k.shown);
    if (shown) EXPECT_THAT(*shown, Not(HasSubstr("SECRET")));
  }
}

class ConfinedToolchains : public ConfinedProject {
 protected:
  ConfinedToolchains() {
    env_.unset("XDG_CONFIG_HOME");
    env_.unset("GOENV");
    env_.unset("GOFLAGS");
    env_.unset("MISE_CONFIG_DIR");
    env_.unset("POETRY_CONFIG_DIR");
  }

  ShellResult run_as(const std::string& command, bool confined) {
    return aio::run(run_shell_command(
        command, {.timeout = 120s, .origin = CommandOrigin::kModel, .confined = confined}));
  }
};

// What the user's tools read from the home folder, confined: cargo's settings without its
// tokens (a file it cannot read, not at all), go's env file, mise's and asdf's versions,
// poetry's virtualenvs, pip's and npm's settings without their logins.
TEST_F(ConfinedToolchains, TheirSettingsAreReadWithoutSecrets) {
  write_file(home() / ".cargo/config.toml",
             "registry.token = \"TOOL-SECRET-1\"\n"
             "registries.corp = { index = \"https://crates.corp/\", token = \"TOOL-SECRET-2\" }\n"
             "[http]\nproxy = \"http://me:TOOL-SECRET-3@proxy.corp:3128\"\n"
             "[net]\noffline = true\n");
  write_file(home() / ".cargo/config", "[registry]\ntoken = 'TOOL-SECRET-4\n");  // unreadable
  write_file(home() / ".config/go/env", "GOFLAGS=-tags=integration\n");
  write_file(home() / ".config/mise/config.toml",
             "[tools]\npython = \"3.11.7\"\n[env]\nAPI_KEY = \"TOOL-SECRET-5\"\n");
  write_file(home() / ".tool-versions", "python 3.11.7\n");
  write_file(home() / ".cache/pypoetry/virtualenvs/app-Xy12-py3.11/pyvenv.cfg",
             "home = /usr/bin\n");
  write_file(home() / ".config/pip/pip.conf",
             "[global]\nindex-url = https://u:TOOL-SECRET-6@pypi.corp/simple\n");
  write_file(home() / ".npmrc",
             "registry=https://npm.corp/\n//npm.corp/:_authToken=TOOL-SECRET-7\n");
  const std::string look =
      "cat ~/.cargo/config.toml ~/.cargo/config ~/.config/go/env ~/.config/mise/config.toml "
      "~/.tool-versions ~/.cache/pypoetry/virtualenvs/*/pyvenv.cfg ~/.config/pip/pip.conf "
      "~/.npmrc 2>&1; true";
  for (const bool confined : {true, false}) {
    SCOPED_TRACE(confined ? "confined" : "unconfined");
    const ShellResult r = run_as(look, confined);
    for (int n = 1; n <= 7; ++n) {
      const std::string secret = "TOOL-SECRET-" + std::to_string(n);
      EXPECT_EQ(r.stdout_text.find(secret) != std::string::npos, !confined)
          << secret << ": " << r.stdout_text;
    }
    for (const char* seen : {"offline = true", "https://crates.corp/", "GOFLAGS=-tags=integration",
                             "python = \"3.11.7\"", "python 3.11.7", "home = /usr/bin",
                             "pypi.corp/simple", "registry", "https://npm.corp/"})
      EXPECT_THAT(r.stdout_text, HasSubstr(seen));
  }
}

// Settings made with `go env -w` hold confined as in the user's shell.
TEST_F(ConfinedToolchains, GoSeesTheSettingsOfGoEnvW) {
  if (!fs::exists("/usr/bin/go")) GTEST_SKIP() << "go is not installed (Debian: golang-go)";
  ASSERT_EQ(process::run({.argv = {"/usr/bin/go", "env", "-w", "GOFLAGS=-tags=integration"},
                          .env_set = {{"HOME", home().string()}}})
                .returncode,
            0);
  ASSERT_EQ(read_file(home() / ".config/go/env"), "GOFLAGS=-tags=integration\n");
  for (const bool confined : {true, false}) {
    const ShellResult r = run_as("go env GOFLAGS", confined);
    EXPECT_EQ(r.stdout_text, "-tags=integration\n") << r.stderr_text;
  }
}

}  // namespace
}  // namespace vilmep::testing
