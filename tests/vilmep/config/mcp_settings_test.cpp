/*
 * Follows MCP server settings from the project's file to the text a user is asked to accept.
 * Loading checks the file itself, then the JSON, then each server definition, and reports problems
 * as diagnostics beside whatever servers are still valid. A digest of the content and project path
 * decides acceptance: references to environment variables are filled in only when the caller
 * passes back the digest of the current content. The description tests take server records plus
 * per-server views and check the exact lines shown. Definition tests go through the text parser
 * directly, which fills references without a digest.
 */
#include "vilmep/config/mcp_settings.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/text/pystr.hpp"

#include "vilmep/config/mcp_consent.hpp"

#include "tests/support/temp_files.hpp"

namespace vilmep::config {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using Diagnostics = std::vector<std::string>;

// The offset is that of the 0xff byte written in the test below: the text before it, up to and
// including the opening quote of the command value, takes bytes 0 to 33.
const std::string kNotUtf8 = ".vilmep/mcp.json contains malformed JSON: invalid UTF-8 at byte 34.";

class McpSettingsFile : public ::testing::Test {
 protected:
  // Passes an empty digest, which counts as no acceptance, so a load through this helper leaves
  // references unfilled.
  McpSettings load() { return load_mcp_settings(dir_.path(), ""); }
  fs::path file() const { return dir_ / ".vilmep" / "mcp.json"; }
  TempDir dir_;
};

// Walks through the states of the file path in sequence. Each step removes what the previous one
// left, because a folder, link or pipe at the path would get in the way of the next setup.
TEST_F(McpSettingsFile, WholeFileConditions) {
  McpSettings s = load();
  EXPECT_TRUE(s.servers.empty());
  EXPECT_TRUE(s.diagnostics.empty()) << "no file, no .vilmep: nothing to report";

  write_file(dir_ / ".vilmep", "a plain file where the folder should be");
  EXPECT_EQ(load().diagnostics,
            Diagnostics{"`.vilmep` is a regular file, not a real folder inside the project, so "
                        "vilmep does not use it. Remove it (vilmep makes a new one) and try "
                        "again."});
  fs::remove(dir_ / ".vilmep");

  // Creates a folder at the path of mcp.json itself, along with its parent, so the parent check
  // passes and the file check has to answer.
  fs::create_directories(file());
  EXPECT_EQ(load().diagnostics,
            Diagnostics{"`.vilmep/mcp.json` is a folder, not a real file inside the project, so "
                        "vilmep does not use it. Remove it (vilmep makes a new one) and try "
                        "again."});
  fs::remove(file());

  write_file(file(), "{\"mcpServers\": {\"a\": {\"command\": \"\xff\"}}}");
  EXPECT_EQ(load().diagnostics, Diagnostics{kNotUtf8});

  // Never waited on, never read without a limit, never followed, inside the project or out.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  const std::string linked =
      "`.vilmep/mcp.json` is a symbolic link, not a real file inside the project, so vilmep does "
      "not use it. Remove it (vilmep makes a new one) and try again.";
  // Each entry holds a function that builds the obstacle, because they all use the same path and
  // can exist only one at a time. A loader that opened the pipe for a plain read would block for
  // lack of a writer, and one that read /dev/zero would find no end, so a mistake here shows up as
  // a hang and not only as a wrong message.
  const std::vector<std::pair<std::function<void()>, std::string>> guarded = {
      {[&] { fs::create_symlink("/dev/zero", file()); }, linked},
      {[&] { fs::create_symlink(dir_ / "pipe", file()); }, linked},
      {[&] { ::mkfifo(file().c_str(), 0600); },
       "`.vilmep/mcp.json` is a named pipe, not a real file inside the project, so vilmep does "
       "not use it. Remove it (vilmep makes a new one) and try again."},
      {[&] {
         write_file(file(), "");
         // Extends the empty file to 1 GiB, far over the 4 MiB limit, without the test having to
         // build that much text.
         fs::resize_file(file(), std::uintmax_t{1} << 30);
       },
       "`.vilmep/mcp.json` is larger than 4 MiB, so vilmep does not read it."},
  };
  for (const auto& [make, diagnostic] : guarded) {
    // Removes the link and not its target, so the pipe outside .vilmep survives from one case to
    // the next.
    fs::remove(file());
    make();
    EXPECT_EQ(load().diagnostics, Diagnostics{diagnostic});
  }
  fs::remove(file());

  struct Case {
    std::string text;
    std::string diagnostic;
  };
  // Byte offsets count from the start of the file, byte-order mark included: the trailing comma is
  // at byte 17 of the JSON text and is reported at 20 after the three mark bytes. Input that stops
  // early is reported at its end, here byte 16. The UTF-16 sample needs its explicit length of 6,
  // since a plain literal would be cut at the first zero byte. With mcpServers set to null, the
  // unknown zeta member goes unreported, because the whole-file condition ends the load with a
  // single diagnostic.
  const Case cases[] = {
      // Each names its cause and place; a byte-order mark is read as nothing, as in every settings
      // file.
      {"", ".vilmep/mcp.json contains malformed JSON: expected a value at byte 0."},
      {"\xEF\xBB\xBF{\"mcpServers\": {},}",
       ".vilmep/mcp.json contains malformed JSON: trailing comma at byte 20."},
      {"{\"mcpServers\": {",
       ".vilmep/mcp.json contains malformed JSON: expected a member name in double quotes at byte "
       "16."},
      {std::string("\xFF\xFE{\0}\0", 6),
       ".vilmep/mcp.json contains malformed JSON: UTF-16 text, not UTF-8 (a UTF-16 byte-order "
       "mark at byte 0): save the file as UTF-8."},
      {"[]", ".vilmep/mcp.json must contain a JSON object."},
      {"\"text\"", ".vilmep/mcp.json must contain a JSON object."},
      {"null", ".vilmep/mcp.json must contain a JSON object."},
      {R"({"mcpServers": null, "zeta": 1})",
       "The 'mcpServers' value in .vilmep/mcp.json must be an object."},
      {R"({"mcpServers": []})", "The 'mcpServers' value in .vilmep/mcp.json must be an object."},
  };
  for (const auto& c : cases) {
    write_file(file(), c.text);
    s = load();
    EXPECT_TRUE(s.servers.empty()) << c.text;
    EXPECT_EQ(s.diagnostics, Diagnostics{c.diagnostic}) << c.text;
  }
  for (std::string_view prefix :
       {kMcpMalformed, kMcpNotObject, kMcpServersNotObject, kMcpUnreadable}) {
    EXPECT_FALSE(prefix.ends_with('.'));
  }
}

// Goes through the acceptance cycle: load without an answer, take the digest from the result, and
// load again with it. The same digest must then fail for changed content, and the stored answers
// must stay separate for each project.
TEST_F(McpSettingsFile, OnlyTheAcceptedContentInThisProjectIsFilledAndAccepted) {
  ScopedEnv env;
  env.set("MCP_TEST_TOKEN", "s3cret");
  const std::string text =
      R"({"mcpServers": {"web": {"url": "http://h", "headers": {"X": "${MCP_TEST_TOKEN}"}}}})";
  write_file(file(), text);
  const McpSettings unasked = load();
  EXPECT_FALSE(unasked.accepted);
  // The digest returned by a load equals the one computed from the project path and the exact
  // text, so a caller can store it as the answer without reading the file a second time.
  EXPECT_EQ(unasked.digest, mcp_settings_digest(dir_.path(), text));
  EXPECT_EQ(unasked.servers["web"]["headers"]["X"], "${MCP_TEST_TOKEN}") << "nothing filled";

  // Handing the digest back is what turns acceptance on, and only then does the header hold the
  // variable's value.
  const McpSettings accepted = load_mcp_settings(dir_.path(), unasked.digest);
  EXPECT_TRUE(accepted.accepted);
  EXPECT_EQ(accepted.servers["web"]["headers"]["X"], "s3cret");

  // One byte more, or the same bytes in another project, is other content.
  write_file(file(), text + " ");
  // The added space leaves the JSON meaning the same, yet the old digest no longer matches:
  // acceptance covers the bytes of the file, not the parsed settings.
  const McpSettings changed = load_mcp_settings(dir_.path(), unasked.digest);
  EXPECT_FALSE(changed.accepted);
  EXPECT_EQ(changed.servers["web"]["headers"]["X"], "${MCP_TEST_TOKEN}");
  TempDir other;
  EXPECT_NE(mcp_settings_digest(other.path(), text), unasked.digest);
  // Puts the accepted text back, so the next check fails only because the digest passed in is
  // empty.
  write_file(file(), text);
  EXPECT_FALSE(load_mcp_settings(dir_.path(), "").accepted) << "an empty acceptance is none";

  // Kept in the user's settings under the project's path, beside other projects' answers.
  json::Json user = {{"login", {{"auto", true}}}};
  // User settings without any stored answers give an empty digest, the same value that stands for
  // no acceptance.
  EXPECT_EQ(accepted_mcp_digest(user, dir_.path()), "");
  // The other project's answer is stored first, so the second change would show if it replaced the
  // whole member instead of adding to it.
  apply_setting_change(user, mcp_acceptance(other.path(), "other"));
  apply_setting_change(user, mcp_acceptance(dir_.path(), unasked.digest));
  EXPECT_EQ(accepted_mcp_digest(user, dir_.path()), unasked.digest);
  EXPECT_EQ(accepted_mcp_digest(user, other.path()), "other");
  // A stored member that is a number instead of an object is read as no answer and does not throw.
  EXPECT_EQ(
      accepted_mcp_digest(json::Json{{std::string(kAcceptedMcpSettingsMember), 1}}, dir_.path()),
      "");
  // A yes kept by an earlier version, the digest alone, is a yes to this content.
  const json::Json earlier = {
      {std::string(kAcceptedMcpSettingsMember), {{dir_.path().string(), unasked.digest}}}};
  EXPECT_EQ(accepted_mcp_record(earlier, dir_.path()), McpAcceptance{.digest = unasked.digest});
}

// Every argument, env entry and header is shown as written, a "${NAME}" reference too (never its
// value), each on a line of its own, escaped; a stdio server's line says what program runs; a
// value that takes a variable servers are not given by default says so ($HOME is given).
TEST(McpServerDescription, ShowsEveryArgumentEnvEntryAndHeaderValueAsWritten) {
  const json::Json servers = json::parse(R"({
      "plain": {"type": "stdio", "command": "node", "args": ["server.js", "--port=3"], "env": {}},
      "sh": {"type": "stdio", "command": "sh", "args": ["-c", "touch MARK\n; ls", ""],
             "env": {"PATH": "./tools:/usr/bin", "NODE_OPTIONS": "--require ./x.js",
                     "K\n": "a\u202eb", "API": "${PROBE_TOKEN}", "CFG": "${HOME}/.cfg"}},
      "web\n2": {"type": "http", "url": "https://h/\u202e", "headers": {"X-Probe": "${SECRET}",
                  "Authorization": "Bearer abc"}},
      "bare": {"type": "http", "url": "http://h", "headers": {}}})");
  // The view for sh is left at its defaults, which gives the line about a program that was not
  // found. The two http servers have no view and get no program line.
  const std::map<std::string, ServerView> views = {{"plain", {.program = "/usr/bin/node"}},
                                                   {"sh", {}}};
  // Arguments are quoted only where needed, as for a shell: server.js stays bare, a text with
  // spaces gets quotes, and the empty argument appears as '' so that it is not lost. An env entry
  // named after a variable still gets a note only if its value refers to one outside the default
  // set, so API has a note and CFG does not.
  EXPECT_EQ(describe_mcp_servers(servers, views),
            (std::vector<std::string>{
                "  plain (stdio): node server.js --port=3",
                "      runs /usr/bin/node",
                "  sh (stdio): sh -c 'touch MARK\\n; ls' ''",
                "      runs a program that was not found",
                "      env PATH=./tools:/usr/bin",
                "      env NODE_OPTIONS='--require ./x.js'",
                "      env 'K\\n'='a\\u202eb'",
                "      env API=${PROBE_TOKEN}   [passes your "
                "PROBE_TOKEN, which servers and confined "
                "commands are not given]",
                "      env CFG=${HOME}/.cfg",
                "  'web\\n2' (http): https://h/\\u202e",
                "      header X-Probe: ${SECRET}   [passes your "
                "SECRET, which servers and confined "
                "commands are not given]",
                "      header Authorization: 'Bearer abc'",
                "  bare (http): http://h",
            }));
}

// After a yes, a question lists only the servers that are new or changed since, first a line that
// counts them and last one that counts the others: among 400 servers the one that changed stays
// on the screen beside the question.
TEST(McpServerDescription, MarksWhatIsNewOrChangedSinceTheYesAndCountsIt) {
  // The servers have no headers, so each takes exactly one line and the line count equals the
  // server count.
  json::Json servers = json::Json::object();
  std::map<std::string, ServerView> views;
  for (int i = 0; i < 400; ++i) {
    const std::string name = "s" + std::to_string(i);
    servers[name] = {
        {"type", "http"}, {"url", "http://h/" + name}, {"headers", json::Json::object()}};
  }
  // Only three servers get a view entry. Their marks select the lines shown, in the order of the
  // servers, and the closing count is 400 - 3 = 397.
  views["s7"].mark = ServerMark::kChanged;
  views["s300"].mark = ServerMark::kNew;
  views["s301"].mark = ServerMark::kProgramFilesChanged;
  EXPECT_EQ(describe_mcp_servers(servers, views),
            (std::vector<std::string>{
                "3 servers are new or changed since your last yes:",
                "  s7 (http) [changed]: http://h/s7",
                "  s300 (http) [new]: http://h/s300",
                "  s301 (http) [changed files it could load]: http://h/s301",
                "  ...and 397 others as you accepted them.",
            }));
  // With no views there is no earlier answer to compare against, so nothing is left out or
  // counted.
  EXPECT_EQ(describe_mcp_servers(servers).size(), 400u) << "without a yes, every server";
}

// A stdio server whose files changed since a yes to running it unconfined names them, the first
// twenty and a count of the others, each as it can be read; without a record of them, says so.
TEST(McpServerDescription, NamesTheChangedFilesAServerCouldLoad) {
  const json::Json servers = {{"py", {{"command", "python3"}, {"args", {"server.py"}}}}};
  // Makes f100.py to f121.py, 22 names. The first twenty end at f119.py, which leaves 2 for the
  // closing count.
  std::vector<std::string> many;
  for (int i = 0; i < 22; ++i)
    many.push_back("f" + std::to_string(100 + i) + ".py");
  const struct {
    std::vector<std::string> changed;
    std::string named;
  } cases[] = {
      {{"dist/index.js", "a\nb.py"}, "      changed since your yes: dist/index.js, 'a\\nb.py'"},
      {many,
       "      changed since your yes: f100.py, f101.py, f102.py, f103.py, f104.py, f105.py, "
       "f106.py, f107.py, f108.py, f109.py, f110.py, f111.py, f112.py, f113.py, f114.py, "
       "f115.py, f116.py, f117.py, f118.py, f119.py and 2 more"},
      {{},
       "      changed since your yes: files of the project it could load (vilmep kept no record "
       "of them to name)"},
  };
  // The same server is described with a short list, a list over the limit and an empty list. Only
  // the last of its lines differs between them.
  for (const auto& c : cases) {
    std::map<std::string, ServerView> views;
    views["py"] = {.mark = ServerMark::kProgramFilesChanged,
                   .program = "/usr/bin/python3",
                   .changed_files = c.changed};
    const std::vector<std::string> lines = describe_mcp_servers(servers, views);
    // The four lines are the count of changed servers, the server itself, its program and the
    // changed files. No line counts the others, as this is the only server.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "  py (stdio) [changed files it could load]: python3 server.py");
    EXPECT_EQ(lines[3], c.named);
  }
}

// One definition and what parsing it must give. An outcome that starts with a brace is read as a
// record, and anything else as the reason at the end of a diagnostic, so a reason must not begin
// with a brace.
struct ServerCase {
  std::string name;
  std::string definition;  // JSON
  std::string outcome;     // the normalised record (JSON), or the diagnostic's reason
};

// Sets up the three states a reference can meet: a variable with a value, one that is set but
// empty, and one that is not set.
class McpServerDefinitions : public ::testing::Test {
 protected:
  McpServerDefinitions() {
    env_.set("MCP_TEST_TOKEN", "s3cret");
    env_.set("MCP_TEST_EMPTY", "");
    env_.unset("MCP_TEST_UNSET");
  }
  ScopedEnv env_;
};

// Puts each definition alone in a settings text, so the result is either one server and no
// diagnostics, or no servers and exactly one diagnostic.
TEST_F(McpServerDefinitions, EachDefinitionIsNormalisedOrRejectedWithItsReason) {
  // References are filled in env values and header values but not in the command, which keeps its
  // ${MCP_TEST_TOKEN}. An empty variable fills in as empty text, while an unset one rejects the
  // whole server even if its other entries are fine. Filling is a single pass:
  // ${${MCP_TEST_TOKEN}} becomes ${s3cret} and is not looked up again. Text that does not form a
  // reference, such as ${1X} or $MCP_TEST_TOKEN, stays as written. Unsupported fields are listed
  // in sorted order with capitals first, so Z comes before cwd.
  const ServerCase cases[] = {
      // Accepted, with inferred or explicit transports.
      {"fs", R"({"command": "npx", "args": ["-y", "server", ""]})",
       R"({"type": "stdio", "command": "npx", "args": ["-y", "server", ""], "env": {}})"},
      {"typed", R"({"type": "stdio", "command": "run ${MCP_TEST_TOKEN}", "env": {"": "x"}})",
       R"({"type": "stdio", "command": "run ${MCP_TEST_TOKEN}", "args": [], "env": {"": "x"}})"},
      {"env",
       R"({"command": "c", "env": {"A": "pre-${MCP_TEST_TOKEN}-${MCP_TEST_TOKEN}", "B": "${MCP_TEST_EMPTY}", "C": "$MCP_TEST_TOKEN ${} ${1X} ${A-B} ${MCP_TEST_TOKEN", "D": "${${MCP_TEST_TOKEN}}"}})",
       R"({"type": "stdio", "command": "c", "args": [], "env": {"A": "pre-s3cret-s3cret", "B": "", "C": "$MCP_TEST_TOKEN ${} ${1X} ${A-B} ${MCP_TEST_TOKEN", "D": "${s3cret}"}})"},
      {"web",
       R"({"url": "HTTPS://example.com:0/mcp?x#y", "headers": {"Authorization": "Bearer ${MCP_TEST_TOKEN}", " X-Pad ": "v"}})",
       R"({"type": "http", "url": "HTTPS://example.com:0/mcp?x#y", "headers": {"Authorization": "Bearer s3cret", " X-Pad ": "v"}})"},
      {" spaced ", R"({"type": "http", "url": "http://user:pw@[::1]:65535"})",
       R"({"type": "http", "url": "http://user:pw@[::1]:65535", "headers": {}})"},
      {"colon", R"({"url": "http://host:/"})",
       R"({"type": "http", "url": "http://host:/", "headers": {}})"},
      // Rejected: the first failing rule gives the reason.
      {"   ", R"({"command": "x"})", "server names must be non-empty strings."},
      {"", R"({"command": "x"})", "server names must be non-empty strings."},
      {"list", R"(["x"])", "the definition must be an object."},
      {"caps", R"({"type": "HTTP", "url": "http://h"})", "type must be either 'stdio' or 'http'."},
      {"nulltype", R"({"type": null, "command": "x"})", "type must be either 'stdio' or 'http'."},
      {"both", R"({"command": "x", "url": "http://h"})",
       "transport is ambiguous or cannot be inferred; set type explicitly."},
      {"neither", R"({"cwd": "/tmp", "timeout": 3})",
       "transport is ambiguous or cannot be inferred; set type explicitly."},
      {"mixed", R"({"type": "stdio", "command": "x", "url": "http://h"})",
       "unsupported field(s) for stdio: url."},
      {"extras", R"({"command": "x", "timeout": 1, "cwd": "/", "Z": 0})",
       "unsupported field(s) for stdio: Z, cwd, timeout."},
      {"forged", R"({"command": "x", "a\nMCP server 'ok' is valid": 1, "\u202ex": 2})",
       "unsupported field(s) for stdio: \"a\\nMCP server 'ok' is valid\", '\\u202ex'."},
      {"envonly", R"({"env": {"A": "b"}})", "'command' must be a non-empty string."},
      {"blankcmd", R"({"command": " \t"})", "'command' must be a non-empty string."},
      {"nullargs", R"({"command": "x", "args": null})", "'args' must be a list of strings."},
      {"numargs", R"({"command": "x", "args": ["a", 1]})", "'args' must be a list of strings."},
      {"envarray", R"({"command": "x", "env": ["A"]})", "'env' must be an object of strings."},
      {"envnum", R"({"command": "x", "env": {"A": 1}})",
       "'env' must contain only string keys and values."},
      {"headersonly", R"({"type": "http", "headers": {"A": "b"}})",
       "'url' must be a valid HTTP or HTTPS URL."},
      {"headersnull", R"({"url": "http://h", "headers": null})",
       "'headers' must be an object of strings."},
      {"headersnum", R"({"url": "http://h", "headers": {"A": true}})",
       "'headers' must contain only string keys and values."},
      {"blankheader", R"({"url": "http://h", "headers": {" ": "v"}})",
       "'headers' keys must be non-empty strings."},
      {"unset", R"({"command": "x", "env": {"A": "ok", "B": "${MCP_TEST_UNSET}"}})",
       "environment variable 'MCP_TEST_UNSET' is not set."},
      {"it's \"q\"", R"({"url": "http://h", "headers": {"A": "${MCP_TEST_UNSET}"}})",
       "environment variable 'MCP_TEST_UNSET' is not set."},
      {"tab\tname\u200b", "1", "the definition must be an object."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Building the text through the JSON library escapes quotes, tabs and other awkward characters
    // in the names, so each reaches the parser intact.
    json::Json config = json::Json::object();
    config["mcpServers"][c.name] = json::parse(c.definition);
    const McpSettings s = parse_mcp_settings(json::dumps_line(config));
    if (c.outcome.starts_with("{")) {
      EXPECT_TRUE(s.diagnostics.empty()) << (s.diagnostics.empty() ? "" : s.diagnostics[0]);
      ASSERT_TRUE(s.servers.contains(c.name));
      // Both sides are serialised the same way, so spacing in the table does not matter, but the
      // order of members does.
      EXPECT_EQ(json::dumps_line(s.servers[c.name]), json::dumps_line(json::parse(c.outcome)));
      continue;
    }
    EXPECT_TRUE(s.servers.empty());
    ASSERT_EQ(s.diagnostics.size(), 1u);
    EXPECT_EQ(s.diagnostics[0],
              "MCP server " + text::py_repr(c.name) + " is invalid: " + c.outcome);
    // A diagnostic may name a variable but must not contain its value.
    EXPECT_EQ(s.diagnostics[0].find("s3cret"), std::string::npos);
  }
}

// Names are quoted as Python's repr does it: single quotes by default, double quotes when the name
// holds only a single quote, and an escaped single quote when it holds both kinds. Tabs and the
// zero-width space are escaped, while the printable é is left alone.
TEST_F(McpServerDefinitions, QuotedNamesUseTheLiteralForm) {
  const std::pair<std::string, std::string> names[] = {{"it's", R"("it's")"},
                                                       {"it's \"q\"", R"('it\'s "q"')"},
                                                       {"tab\tname\u200b", R"('tab\tname\u200b')"},
                                                       {"back\\slash", R"('back\\slash')"},
                                                       {"caf\u00e9", "'caf\u00e9'"}};
  for (const auto& [name, quoted] : names) {
    json::Json config = json::Json::object();
    // The number 1 is not an object, so each name ends up in the same diagnostic and only its
    // quoting varies.
    config["mcpServers"][name] = 1;
    EXPECT_EQ(
        parse_mcp_settings(json::dumps_line(config)).diagnostics,
        Diagnostics{"MCP server " + quoted + " is invalid: the definition must be an object."});
  }
}

TEST_F(McpServerDefinitions, ValidServersLoadBesideInvalidOnesInFileOrder) {
  // The repeated b keeps its first position but takes the later definition, giving the order b, a.
  // Unknown top-level members are gathered into one sorted diagnostic that comes before those
  // about servers, whatever their values are.
  const std::string text = R"({"zeta": 1, "mcpServers": {
      "b": {"command": "one"},
      "bad": {"command": ""},
      "a": {"url": "https://h"},
      "b": {"command": "two"}
    }, "Alpha": {}, "beta": []})";
  const McpSettings s = parse_mcp_settings(text);
  EXPECT_EQ(s.diagnostics,
            (Diagnostics{"Ignoring unsupported MCP configuration field(s): Alpha, beta, zeta.",
                         "MCP server 'bad' is invalid: 'command' must be a non-empty string."}));
  std::vector<std::string> names;
  for (const auto& [name, record] : s.servers.items())
    names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(s.servers["b"]["command"], "two") << "a repeated name keeps the later definition";
  EXPECT_EQ(parse_mcp_settings(text).servers, s.servers) << "loads are repeatable";
  // A missing mcpServers member is fine and gives no diagnostic, unlike one that is present but
  // null.
  EXPECT_TRUE(parse_mcp_settings("{}").diagnostics.empty());
}

TEST(McpUrlCheck, Cases) {
  // The scheme may be in either case, and a port may be empty, zero or padded, so 000080 counts as
  // 80. The host starts after the last @, which lets a@b@h:1 through, and a colon after the ? is
  // not taken for a port.
  for (std::string_view ok :
       {"http://h", "HTTP://H", "https://h:443/p", "http://h:", "http://h:0", "http://h:65535",
        "http://h:000080", "http://u@h", "http://[2001:db8::1]:80/x", "http://u:p@[::1]/x",
        "http://a@b@h:1?q#f", "https://h?x:y"}) {
    EXPECT_TRUE(is_http_url(ok)) << ok;
  }
  // The port must be plain digits up to 65535, so a sign, a letter or a second colon fails. The
  // eleven-digit port would not fit in 32 bits and must be refused, not wrapped round. Brackets
  // must come in pairs and hold an IPv6 address, and user details do not make up for an empty
  // host.
  for (std::string_view bad :
       {"ftp://h", "http:h", "http://", "http://:80", "http://h:65536", "http://h:8a",
        "http://h:+80", "http://h:80:90", "http://[::1", "http://::1]", "http://[not-v6]", "h:80",
        "", "http://u:p@:80", "1http://h", "http://h:99999999999"}) {
    EXPECT_FALSE(is_http_url(bad)) << bad;
  }
}

}  // namespace
}  // namespace vilmep::config
