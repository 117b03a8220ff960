// Telling a failure the confinement caused from the project's own, from a failed command's output
// and what the command was started with: each form is named with its setting only when the path,
// program or network it names is really withheld.
#include "vilmep/confinement/confinement_diagnosis.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ConfinementDiagnosis, NamesWhatIsWithheldAndNothingElse) {
  TempDir dir;
  const fs::path project = dir / "project";
  const fs::path home = dir / "home";
  const fs::path sdk = dir / "sdk";
  write_file(project / "data.txt", "x");
  write_file(home / ".config/app.toml", "x");
  write_file(home / ".cargo/credentials.toml", "token");
  write_file(sdk / "lib.txt", "x");
  write_file(dir / "tmp/left.txt", "x");
  write_file(dir / "bin/tool", "#!/bin/sh\n");
  fs::permissions(dir / "bin/tool", fs::perms::owner_all);
  ScopedEnv env;
  env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");

  process::Confinement c;
  c.work_folder = project.string();
  c.read_folders = {"/usr", "/bin", sdk.string(), (home / ".cargo").string()};
  c.private_folders = {(dir / "tmp").string()};
  c.bound_folders = {{(dir / "own-home").string(), home.string()}};
  c.hidden = {(home / ".cargo/credentials.toml").string()};

  const std::string app = (home / ".config/app.toml").string();
  struct Case {
    std::string what;
    std::string output;
    process::Network network;
    std::optional<std::string> setting;  // none: not the confinement's
    std::string named;
  };
  const std::vector<Case> cases = {
      {"a file in the home folder", "cat: " + app + ": No such file or directory",
       process::Network::kNone, "\"read_folders\"", app},
      {"python's form", "FileNotFoundError: [Errno 2] No such file or directory: '" + app + "'",
       process::Network::kNone, "\"read_folders\"", app},
      {"a path that exists nowhere",
       "cat: " + (home / "nothing.txt").string() + ": No such file or directory",
       process::Network::kNone, std::nullopt, ""},
      {"a path the command sees",
       "open " + (sdk / "lib.txt").string() + ": no such file or directory",
       process::Network::kNone, std::nullopt, ""},
      {"a path in the project",
       "cat: " + (project / "data.txt").string() + ": No such file or directory",
       process::Network::kNone, std::nullopt, ""},
      {"a hidden secret",
       "open " + (home / ".cargo/credentials.toml").string() + ": No such file or directory",
       process::Network::kNone, std::nullopt, ""},
      {"the command's own temporary folder",
       "cat: " + (dir / "tmp/left.txt").string() + ": No such file or directory",
       process::Network::kNone, std::nullopt, ""},
      {"a write to a folder it reads",
       "touch: cannot touch '" + (sdk / "new").string() + "': Read-only file system",
       process::Network::kNone, "\"write_folders\"", (sdk / "new").string()},
      {"a write named above its error",
       "error: failed to build\nCaused by:\n  failed to create directory `" +
           (sdk / "cache").string() + "`\nCaused by:\n  Read-only file system (os error 30)",
       process::Network::kNone, "\"write_folders\"", (sdk / "cache").string()},
      {"a write in the project",
       "touch: cannot touch '" + (project / ".git/x").string() + "': Read-only file system",
       process::Network::kNone, std::nullopt, ""},
      {"a refused connection without network", "psycopg.OperationalError: Connection refused",
       process::Network::kNone, "\"network\": \"loopback\"", "Connection refused"},
      {"a refused connection with the host's loopback", "Connection refused",
       process::Network::kLoopback, std::nullopt, ""},
      {"an unknown name with the host's loopback", "curl: (6) Could not resolve host: example.com",
       process::Network::kLoopback, "\"network\": \"all\"", "Could not resolve host"},
      {"an unknown name with the network", "Temporary failure in name resolution",
       process::Network::kHost, std::nullopt, ""},
      {"a program on PATH outside", "bash: line 1: tool: command not found",
       process::Network::kNone, "\"read_folders\"", "`tool`"},
      {"dash's form", "sh: 1: tool: not found", process::Network::kNone, "\"read_folders\"",
       "`tool`"},
      {"a program found nowhere", "sh: 1: vilmep-no-such-tool: not found", process::Network::kNone,
       std::nullopt, ""},
      {"a program the command sees", "sh: 1: sh: not found", process::Network::kNone, std::nullopt,
       ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c.network = k.network;
    const std::optional<std::string> cause = withheld_cause(k.output, c, project);
    ASSERT_EQ(cause.has_value(), k.setting.has_value()) << cause.value_or("");
    if (!cause) continue;
    EXPECT_THAT(*cause, HasSubstr(*k.setting));
    EXPECT_THAT(*cause, HasSubstr(k.named));
  }
}

TEST(ConfinementDiagnosis, TheNetworkFormsOfEachLanguageAreToldInAnyCase) {
  TempDir dir;
  process::Confinement c;
  c.work_folder = (dir / "project").string();
  struct Case {
    std::string what;
    std::string output;
    std::string quoted;  // the phrase named, as the output spells it
    bool lookup;         // a name or route not found, told with the host's loopback too
  };
  const std::vector<Case> cases = {
      {"go, refused", "dial tcp 127.0.0.1:5432: connect: connection refused", "connection refused",
       false},
      {"go, unreachable",
       "go: github.com/dustin/go-humanize@v1.0.1: Get \"https://proxy.golang.org/...\": dial tcp "
       "142.250.74.113:443: connect: network is unreachable",
       "network is unreachable", true},
      {"go, lookup", "dial tcp: lookup proxy.golang.org: no such host", "no such host", true},
      {"node, refused", "Error: connect ECONNREFUSED 127.0.0.1:6379", "ECONNREFUSED", false},
      {"npm, lookup",
       "npm error request to https://registry.npmjs.org/minimist failed, reason: "
       "getaddrinfo EAI_AGAIN registry.npmjs.org",
       "EAI_AGAIN", true},
      {"node, unknown host", "Error: getaddrinfo ENOTFOUND registry.npmjs.org",
       "getaddrinfo ENOTFOUND", true},
      {"curl, refused",
       "curl: (7) Failed to connect to localhost port 8080 after 0 ms: Couldn't connect to server",
       "Couldn't connect to server", false},
      {"curl, lookup", "curl: (6) Could not resolve host: example.com", "Could not resolve host",
       true},
      {"python, lookup", "socket.gaierror: [Errno -3] Temporary failure in name resolution",
       "Temporary failure in name resolution", true},
      {"python, refused", "ConnectionRefusedError: [Errno 111] Connection refused",
       "Connection refused", false},
      {"cargo",
       "error: failed to get `serde` as a dependency of package `app v0.1.0`\nCaused by:\n"
       "  download of config.json failed\nCaused by:\n  failed to download from "
       "`https://index.crates.io/config.json`\nCaused by:\n  [6] Couldn't resolve host name "
       "(Could not resolve host: index.crates.io)",
       "Couldn't resolve host", true},
      {"cargo's retry warning",
       "warning: spurious network error (3 tries remaining): [7] Couldn't connect to server",
       "spurious network error", true},
      {"rust", "Error: failed to lookup address information: Name or service not known",
       "failed to lookup address information", true},
      {"node's fetch, its cause a lookup",
       "TypeError: fetch failed\n    at node:internal/deps/undici/undici:13510:13 {\n"
       "  [cause]: Error: getaddrinfo ENOTFOUND example.com\n    errno: -3008,\n"
       "    code: 'ENOTFOUND',",
       "fetch failed\", \"getaddrinfo ENOTFOUND", true},
      {"node's fetch, its cause unprinted", "TypeError: fetch failed", "fetch failed", true},
      {"node's fetch, refused",
       "TypeError: fetch failed\n  [cause]: Error: connect ECONNREFUSED 127.0.0.1:5432",
       "fetch failed\", \"ECONNREFUSED", false},
      {"node's fetch, timed out",
       "TypeError: fetch failed\n  [cause]: ConnectTimeoutError: Connect Timeout Error "
       "(attempted address: example.com:443, timeout: 10000ms)\n    code: "
       "'UND_ERR_CONNECT_TIMEOUT'",
       "fetch failed\", \"Connect Timeout Error", true},
      {"node, no route to the host", "Error: connect EHOSTUNREACH 203.0.113.5:443", "EHOSTUNREACH",
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c.network = process::Network::kNone;
    const std::optional<std::string> cause = withheld_cause(k.output, c, dir.path());
    ASSERT_TRUE(cause);
    EXPECT_THAT(*cause, HasSubstr("(\"" + k.quoted + "\")"));
    EXPECT_THAT(*cause, HasSubstr("\"network\": \"loopback\""));
    c.network = process::Network::kLoopback;
    const std::optional<std::string> loopback = withheld_cause(k.output, c, dir.path());
    ASSERT_EQ(loopback.has_value(), k.lookup) << loopback.value_or("");
    if (loopback) {
      EXPECT_THAT(*loopback, HasSubstr("\"network\": \"all\""));
    }
  }
}

// With "all" the network is reached but not this machine's services: a refused connection names
// "all+loopback"; a fetch failure says which Node versions follow the proxy variables. With
// "all+loopback" a refused connection is a closed port here, unsaid.
TEST(ConfinementDiagnosis, WithTheOutsideOnlyALocalServiceAndNodesFetchAreSaid) {
  TempDir dir;
  process::Confinement c;
  c.work_folder = (dir / "project").string();
  const std::string refused =
      "psycopg.OperationalError: connection failed: connection to server "
      "at \"127.0.0.1\", port 5432 failed: Connection refused";
  const std::string fetch =
      "TypeError: fetch failed\n  [cause]: Error: getaddrinfo EAI_AGAIN registry.example.com";
  struct Case {
    process::Network network;
    std::string output;
    std::vector<std::string> said;  // none: nothing said
  };
  const std::vector<Case> cases = {
      {process::Network::kOutside, refused, {"\"all+loopback\"", "service of this machine"}},
      {process::Network::kOutside, fetch, {"Node 22.21 and 24", "Node 20", "EAI_AGAIN"}},
      {process::Network::kOutsideAndLoopback, refused, {}},
      {process::Network::kOutsideAndLoopback, fetch, {"Node 20", "EAI_AGAIN"}},
      {process::Network::kLoopback, fetch, {"\"all+loopback\" both"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.output);
    c.network = k.network;
    const std::optional<std::string> cause = withheld_cause(k.output, c, dir.path());
    ASSERT_EQ(cause.has_value(), !k.said.empty()) << cause.value_or("");
    for (const std::string& part : k.said)
      EXPECT_THAT(*cause, HasSubstr(part));
  }
}

TEST(ConfinementDiagnosis, AFailureThatNeedsAFolderAndTheNetworkNamesBoth) {
  TempDir dir;
  const fs::path cache = dir / "sdk/cache";
  fs::create_directories(dir / "sdk");
  process::Confinement c;
  c.work_folder = (dir / "project").string();
  c.read_folders = {(dir / "sdk").string()};
  const std::string output =
      "warning: spurious network error (2 tries remaining): [6] Couldn't resolve host name\n"
      "error: failed to download\nCaused by:\n  failed to create directory `" +
      cache.string() + "`\nCaused by:\n  Read-only file system (os error 30)";
  const std::optional<std::string> cause = withheld_cause(output, c, dir / "project");
  ASSERT_TRUE(cause);
  EXPECT_THAT(*cause, HasSubstr("\"write_folders\""));
  EXPECT_THAT(*cause, HasSubstr(cache.string()));
  EXPECT_THAT(*cause, HasSubstr("\"network\": \"loopback\""));
}

// A registry's folder is never offered to be written: the user's own cargo or go later builds
// and runs what lands there. The fetch is named, to run in the user's shell in the project, with
// the network the output shows the command lacked; a toolchain folder is left to the shell too.
TEST(ConfinementDiagnosis, ARegistrysFolderGetsItsFetchNeverWriteFolders) {
  TempDir dir;
  const fs::path home = dir / "home";
  const fs::path project = dir / "project";
  fs::create_directories(home / ".cargo");
  fs::create_directories(home / "go");
  fs::create_directories(home / ".rustup");
  process::Confinement c;
  c.work_folder = project.string();
  c.read_folders = {(home / ".cargo").string(), (home / "go").string(),
                    (home / ".rustup").string()};
  c.env = {{"HOME", home.string()}};
  const std::string shell = "once in your shell in " + project.string();
  const struct {
    fs::path written;
    std::string said;
  } cases[] = {
      {home / ".cargo/registry/index/index.crates.io-6f17d22bba15001f/.cache",
       "`cargo fetch` " + shell},
      {home / ".cargo/registry/cache/index.crates.io-6f17d22bba15001f", "`cargo fetch` " + shell},
      {home / ".cargo/git/db/dep-1234", "`cargo fetch` " + shell},
      {home / "go/pkg/mod/cache/download/example.com", "`go mod download` " + shell},
      {home / ".rustup/toolchains/1.80-x86_64-unknown-linux-gnu",
       "your toolchain folder " + (home / ".rustup").string()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.written.string());
    const std::string output =
        "warning: spurious network error (2 tries remaining): [6] Couldn't resolve host name\n"
        "error: failed to download\nCaused by:\n  failed to create directory `" +
        k.written.string() + "`\nCaused by:\n  Read-only file system (os error 30)";
    c.network = process::Network::kNone;
    const std::optional<std::string> cause = withheld_cause(output, c, project);
    ASSERT_TRUE(cause);
    EXPECT_THAT(*cause, HasSubstr(k.said));
    EXPECT_THAT(*cause, Not(HasSubstr("write_folders")));
    EXPECT_THAT(*cause, HasSubstr("\"network\": \"loopback\""));
  }
}

TEST(ConfinementDiagnosis, AFileItMayNotWriteIsNamedAsAFileWithWhatToDo) {
  TempDir dir;
  const fs::path workspace = dir / "workspace";
  write_file(workspace / "Cargo.toml", "[workspace]\n");
  write_file(workspace / "notes.txt", "x");
  process::Confinement c;
  c.work_folder = (workspace / "member").string();
  c.read_folders = {workspace.string()};
  const auto refused = [](const fs::path& path) {
    return "error: failed to write " + path.string() +
           "\n\nCaused by:\n  failed to open: " + path.string() +
           "\n\nCaused by:\n  Read-only file system (os error 30)";
  };
  struct Case {
    std::string what;
    fs::path path;
    std::string remedy;
  };
  const std::vector<Case> cases = {
      {"a lock file not yet made", workspace / "Cargo.lock", "`cargo generate-lockfile` once"},
      {"a file that is there", workspace / "notes.txt", "write it once in your shell"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::optional<std::string> cause =
        withheld_cause(refused(k.path), c, workspace / "member");
    ASSERT_TRUE(cause);
    EXPECT_THAT(*cause, HasSubstr("the file " + k.path.string()));
    EXPECT_THAT(*cause, HasSubstr(k.remedy));
    EXPECT_THAT(*cause, ::testing::Not(HasSubstr("lets them write it")));
  }
}

// A shim that found no version is the confinement's doing only where the user's version
// settings were withheld: then they are named, with the project's own file as the way.
TEST(ConfinementDiagnosis, AShimWithoutAVersionNamesWithheldVersionSettings) {
  TempDir dir;
  const fs::path home = dir / "home";
  ScopedEnv env;
  env.unset("XDG_CONFIG_HOME");
  env.unset("MISE_CONFIG_DIR");
  write_file(home / ".config/mise/config.toml", "[tools]\npython = 3.11.7\n");  // no TOML
  write_file(home / ".tool-versions", "python 3.11.7\n");
  process::Confinement c;
  c.work_folder = (dir / "project").string();
  c.env = {{"HOME", home.string()}};
  c.replaced_files = {{(home / ".tool-versions").string(), "python 3.11.7\n"}};
  const std::string output = "mise ERROR No version is set for shim: python";
  const std::optional<std::string> cause = withheld_cause(output, c, dir / "project");
  ASSERT_TRUE(cause);
  EXPECT_THAT(*cause, HasSubstr((home / ".config/mise/config.toml").string()));
  EXPECT_THAT(*cause, Not(HasSubstr(".tool-versions,")));
  EXPECT_THAT(*cause, HasSubstr("`mise use"));
  // Both shown: the project's own settings lack the version, not the confinement's doing.
  c.replaced_files.push_back({(home / ".config/mise/config.toml").string(), "tools.python = 3"});
  EXPECT_FALSE(withheld_cause(output, c, dir / "project"));
}

TEST(ConfinementDiagnosis, ANameThatIsNotPlainIsShownEscaped) {
  TempDir dir;
  const fs::path odd = dir / "home/a\x1b[31mb.txt";
  write_file(odd, "x");
  process::Confinement c;
  c.work_folder = (dir / "project").string();
  const std::optional<std::string> cause =
      withheld_cause("cat: " + odd.string() + ": No such file or directory", c, dir.path());
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->find('\x1b'), std::string::npos);
  EXPECT_THAT(*cause, HasSubstr("\\x1b[31mb.txt"));
}

}  // namespace
}  // namespace vilmep::testing
