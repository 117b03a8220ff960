#include "vilmep/config/settings_store.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"

#include "vilmep/config/config_baseline.hpp"
#include "vilmep/config/mcp_consent.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/swap_racer.hpp"

namespace vilmep::config {
namespace {

namespace fs = std::filesystem;
using testing::FakeTerminalApp;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::Printed;
using testing::read_file;
using testing::ScopedEnv;
using testing::SessionFixture;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;

class ProjectConfig : public ::testing::Test {
 protected:
  ProjectConfig() {
    write_file(dir_ / ".vilmepignore", "# own\nnode_modules/\n*.log\n");
    write_file(dir_ / ".gitignore", "*.log\nbuild/\n");
  }
  std::string rc() const { return (dir_ / ".vilmeprc").string(); }

  TempDir dir_;
  FakeTerminalApp app_;
  SessionFixture session_{dir_.path(), &app_};
  LogCapture log_;
};

const std::vector<std::string> kDefaultIgnore = {"node_modules/", "*.log", "build/"};

TEST_F(ProjectConfig, BadFilesFallBackToTheDefaultsWithOneRedLine) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::vector<Printed> printed;
    std::string log_start;
  };
  const std::string p = rc();
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, {}, ""},
      {"blank", [](const fs::path& f) { write_file(f, " \n\t\n"); }, {}, ""},
      {"array",
       [](const fs::path& f) { write_file(f, "[1, 2]"); },
       {{"`" + p + "` is malformed, using default settings.", "red"}},
       "ERROR Project config file " + p +
           " must contain a JSON object (dictionary), but found list."},
      {"open brace",
       [](const fs::path& f) { write_file(f, "{"); },
       {{"Error parsing `" + p +
             "`: expected a member name in double quotes at byte 1; using default settings.",
         "red"}},
       "ERROR Error parsing project config file " + p + ": expected a member name"},
      {"invalid UTF-8",
       [](const fs::path& f) { write_file(f, "{\"a\": \"\xff\"}"); },
       {{"Error parsing `" + p + "`: invalid UTF-8 at byte 7; using default settings.", "red"}},
       "ERROR Error parsing project config file " + p + ": invalid UTF-8 at byte 7"},
      {"nested beyond the reader's limit",
       [](const fs::path& f) {
         write_file(f, "{\"a\": " + std::string(100, '[') + std::string(100, ']') + "}");
       },
       {{"Error parsing `" + p + "`: nesting too deep at byte 69; using default settings.", "red"}},
       "ERROR Error parsing project config file " + p + ": nesting too deep at byte 69"},
      {"a trailing comma after a byte-order mark",
       [](const fs::path& f) { write_file(f, "\xef\xbb\xbf{\"auto_commit\": false,\n}"); },
       {{"Error parsing `" + p + "`: trailing comma at byte 24; using default settings.", "red"}},
       "ERROR Error parsing project config file " + p + ": trailing comma at byte 24"},
      {"a comment",
       [](const fs::path& f) { write_file(f, "// mine\n{}"); },
       {{"Error parsing `" + p + "`: expected a value at byte 0; using default settings.", "red"}},
       "ERROR Error parsing project config file " + p + ": expected a value at byte 0"},
      {"directory",
       [](const fs::path& f) { fs::create_directory(f); },
       {{"Error reading `" + p + "`, using default settings.", "red"}},
       "ERROR Error reading project config file " + p + ": "},
      // Never waited on, never read without a limit.
      {"named pipe",
       [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       {{"`.vilmeprc` is a named pipe, not a regular file, so vilmep does not read it. Using "
         "default settings.",
         "red"}},
       "ERROR Error reading project config file " + p + ": "},
      {"link to a device",
       [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
       {{"`.vilmeprc` is a link that leads outside the project, so vilmep does not read it. "
         "Using default settings.",
         "red"}},
       "ERROR Error reading project config file " + p + ": "},
      {"1 GiB",
       [](const fs::path& f) {
         write_file(f, "");
         fs::resize_file(f, std::uintmax_t{1} << 30);
       },
       {{"`.vilmeprc` is larger than 4 MiB, so vilmep does not read it. Using default settings.",
         "red"}},
       "ERROR Error reading project config file " + p + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(p);
    app_.printed.clear();
    log_.clear();
    c.make(p);
    const json::Json& config = load_project_config();
    EXPECT_EQ(config, default_project_config());
    EXPECT_EQ(app_.printed, c.printed);
    const auto lines = log_.lines();
    if (c.log_start.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], StartsWith(c.log_start));
    }
    EXPECT_EQ(get_project_state().ignore, kDefaultIgnore);
  }
  EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << "loading never repairs the file";

  // A byte-order mark before the settings is read as nothing.
  app_.printed.clear();
  write_file(p, "\xef\xbb\xbf{\"auto_commit\": true}");
  EXPECT_EQ(load_project_config()["auto_commit"], true);
  EXPECT_TRUE(app_.printed.empty());
}

// Ignore files are read under the same guard: one that cannot be read is named in a yellow line
// and its patterns are left out; the others still count.
TEST_F(ProjectConfig, AnIgnoreFileThatIsAPipeIsNamedAndSkipped) {
  fs::remove(dir_ / ".gitignore");
  ASSERT_EQ(::mkfifo((dir_ / ".gitignore").c_str(), 0600), 0);
  const std::vector<std::string> patterns =
      load_ignore_files(json::Json::array({".vilmepignore", ".gitignore"}), dir_.path());
  EXPECT_EQ(patterns, (std::vector<std::string>{"node_modules/", "*.log"}));
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{{"\n`.gitignore` is a named pipe, not a regular file, so vilmep "
                                   "does not read it.",
                                   "yellow"}}));
}

TEST_F(ProjectConfig, FileValuesAreCompletedAndTheMapIsTheStoredOne) {
  write_file(rc(), R"({"auto_commit": true, "linting": {"enabled": true}, "extra": 1})");
  json::Json& config = load_project_config();
  EXPECT_EQ(&config, &*get_project_state().project_config);
  EXPECT_EQ(config["auto_commit"], true);
  EXPECT_EQ(config["extra"], 1);
  EXPECT_EQ(config["linting"], json::parse(R"({"enabled": true, "check": "", "fix": ""})"));
  EXPECT_EQ(config["ignore_files"], json::parse(R"([".vilmepignore", ".gitignore"])"));
  config["dev_rate"] = 80;
  EXPECT_EQ((*get_project_state().project_config)["dev_rate"], 80);
  EXPECT_TRUE(app_.printed.empty());
}

TEST_F(ProjectConfig, IgnoreFilesEntryDecidesTheIgnorePatterns) {
  struct Case {
    std::string value;
    bool warned;
  };
  // A value that is no list is named on the screen and the default list is used instead.
  for (const Case& c : {Case{"[]", false}, Case{"null", false}, Case{"5", false},
                        Case{R"([".gitignore", 3])", true}, Case{R"([".gitignore"])", false}}) {
    SCOPED_TRACE(c.value);
    log_.clear();
    write_file(rc(), R"({"auto_commit": true, "ignore_files": )" + c.value + "}");
    EXPECT_EQ(load_project_config()["auto_commit"], true);
    const auto lines = log_.lines();
    if (c.warned) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0],
                  StartsWith("WARNING Error loading ignore files via load_ignore_files: "));
      EXPECT_TRUE(get_project_state().ignore.empty());
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  EXPECT_EQ(get_project_state().ignore, (std::vector<std::string>{"*.log", "build/"}));
}

TEST_F(ProjectConfig, SaveWritesIndentedJsonAndStoresTheMap) {
  json::Json config = load_project_config();
  config["testing"]["command"] = "pytest -q";
  config["dev_rate"] = 62.5;
  config["note"] = "caf\u00e9";
  ASSERT_TRUE(save_project_config(config));
  EXPECT_EQ(*get_project_state().project_config, config);
  EXPECT_EQ(read_file(rc()), json::dumps_pretty(config));
  EXPECT_THAT(read_file(rc()), HasSubstr("\"testing\": {\n    \"enabled\": false,\n"));
  EXPECT_THAT(read_file(rc()), HasSubstr("\"note\": \"caf\\u00e9\"\n}"));
  EXPECT_FALSE(read_file(rc()).ends_with("\n"));
}

TEST_F(ProjectConfig, SaveRefusesToReplaceAnUnreadableFile) {
  write_file(rc(), "{\"auto_commit\": tru");
  json::Json config = load_project_config();
  app_.printed.clear();
  config["auto_commit"] = true;
  EXPECT_FALSE(save_project_config(config));
  ASSERT_EQ(app_.printed.size(), 1u);
  EXPECT_EQ(app_.printed[0].style, "red");
  EXPECT_THAT(app_.printed[0].text, StartsWith("\n`" + rc() + "` cannot be read as a JSON object"));
  EXPECT_EQ(read_file(rc()), "{\"auto_commit\": tru");
  EXPECT_EQ(*get_project_state().project_config, default_project_config());
}

// A link in the settings file's place is never written through, not even one that leads nowhere.
TEST_F(ProjectConfig, SaveNeverWritesThroughALink) {
  TempDir outside;
  const fs::path target = outside / "planted.json";
  std::error_code ec;
  fs::remove(rc(), ec);
  fs::create_symlink(target, rc());
  json::Json config = load_project_config();
  config["auto_commit"] = true;
  EXPECT_FALSE(save_project_config(config));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(rc())));
}

// Another process exchanges .vilmeprc with a link to an outside settings file, over and over: each
// save writes the project's own file or is refused, and the outside file keeps its content. The
// control: a read by the path meanwhile finds the outside file.
TEST_F(ProjectConfig, SavesNeverReachAnOutsideFileWhileTheNameIsSwappedForALink) {
  TempDir outside;
  const std::string planted = R"({"planted": true})";
  write_file(outside / "settings.json", planted);
  write_file(rc(), "{}");
  json::Json config = load_project_config();
  testing::SwapRacer racer(rc(), outside / "settings.json");
  EXPECT_TRUE(test_support::eventually([&] { return read_file(rc()) == planted; }));
  int saved = 0;
  for (int round = 0; round < 200; ++round) {
    config["dev_rate"] = round;
    if (save_project_config(config)) ++saved;
  }
  racer.stop();
  EXPECT_GT(saved, 0);
  EXPECT_EQ(read_file(outside / "settings.json"), planted);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(rc())));
  EXPECT_TRUE(json::parse(read_file(rc())).contains("dev_rate"));
}

// A hard link of an outside file in the settings file's place is never written through: the save
// is refused with the reason.
TEST_F(ProjectConfig, SaveRefusesASettingsFileWithAnotherHardLink) {
  TempDir outside;
  write_file(outside / "settings.json", "{}");
  fs::create_hard_link(outside / "settings.json", rc());
  json::Json config = load_project_config();
  app_.printed.clear();
  config["auto_commit"] = true;
  EXPECT_FALSE(save_project_config(config));
  EXPECT_EQ(read_file(outside / "settings.json"), "{}");
  ASSERT_FALSE(app_.printed.empty());
  EXPECT_THAT(app_.printed.back().text, HasSubstr("has 2 hard links"));
}

// A settings file another user owns, or that every user may write, names commands someone else
// may have chosen: it is not read, and the reason is said. Group write is the user's own group's
// on many systems and is allowed.
TEST_F(ProjectConfig, AnotherUsersOrAWorldWritableSettingsFileIsRefused) {
  struct Case {
    std::string what;
    fs::perms mode;
    bool other_owner;
    std::string said;  // empty: read
  };
  const std::vector<Case> cases = {
      {"writable by every user", fs::perms(0666), false,
       "can be written by every user (mode 0666), so vilmep does not use the commands it names. "
       "Make it yours alone (chmod o-w .vilmeprc)"},
      {"another user's", fs::perms(0644), true, "belongs to another user (uid 65534)"},
      {"writable by its group", fs::perms(0664), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other_owner && ::geteuid() != 0) continue;  // only root can give a file away
    write_file(rc(), R"({"testing": {"enabled": true, "command": "make check"}})");
    fs::permissions(rc(), c.mode);
    if (c.other_owner) {
      ASSERT_EQ(::chown(rc().c_str(), 65534, 65534), 0);
    }
    app_.printed.clear();
    const json::Json config = load_project_config();
    EXPECT_EQ(config["testing"]["command"] == "make check", c.said.empty()) << config.dump();
    if (c.said.empty()) continue;
    ASSERT_FALSE(app_.printed.empty());
    EXPECT_THAT(app_.printed.back().text, HasSubstr(c.said));
    EXPECT_EQ(app_.printed.back().style, "red");
    fs::remove(rc());
  }
}

// A settings command's save writes only the members it changed, into the file as it is on disk.
TEST_F(ProjectConfig, SaveChangesOnlyTheCommandsMembersOnDisk) {
  write_file(rc(), R"({"dev_rate": 62.5, "testing": {"enabled": false, "command": "pytest"}})");
  json::Json config = load_project_config();
  write_file(rc(), R"({"dev_rate": 99, "testing": {"enabled": false, "command": "pytest"},
                       "auto_commit": "no"})");  // another session, or a hand edit
  config["testing"]["enabled"] = true;
  ASSERT_TRUE(save_project_config(config));
  EXPECT_EQ(json::parse(read_file(rc())),
            json::parse(R"({"dev_rate": 99, "testing": {"enabled": true, "command": "pytest"},
                            "auto_commit": "no"})"));
  const json::Json& stored = *get_project_state().project_config;
  EXPECT_EQ(stored["dev_rate"], 99);
  EXPECT_EQ(stored["auto_commit"], false);  // a text is never "on"
  EXPECT_EQ(stored["testing"]["enabled"], true);
}

// A setting that would make the file larger than what is read of it is refused before the file
// is written, so that later starts still read the file (the control: one byte under the limit).
TEST_F(ProjectConfig, ASaveOverTheReadLimitIsRefusedAndTheFileKept) {
  write_file(rc(), R"({"dev_rate": 62.5})");
  json::Json config = load_project_config();
  const std::size_t empty_size = json::dumps_pretty(json::parse(R"({"dev_rate": 62.5,
      "testing": {"enabled": true, "command": ""}})"))
                                     .size();
  config["testing"] = {{"enabled", true},
                       {"command", std::string(kMaxSettingsFileBytes - empty_size, 'x')}};
  ASSERT_TRUE(save_project_config(config));
  EXPECT_EQ(fs::file_size(rc()), kMaxSettingsFileBytes);
  const std::string kept = read_file(rc());

  config["testing"]["command"] = config["testing"]["command"].get<std::string>() + "y";
  app_.printed.clear();
  EXPECT_FALSE(save_project_config(config));
  EXPECT_EQ(read_file(rc()), kept);
  ASSERT_EQ(app_.printed.size(), 1u);
  EXPECT_THAT(app_.printed[0].text,
              HasSubstr("the settings would take 4,194,305 bytes, more than the 4,194,304 bytes "
                        "Vilmep reads of the file; nothing was saved"));
  EXPECT_EQ(load_project_config()["testing"]["command"].get<std::string>().size(),
            kMaxSettingsFileBytes - empty_size);
}

TEST_F(ProjectConfig, MembersOfTheWrongTypeAreNamedOnceAndNeverTakenAsOn) {
  write_file(rc(), R"({"auto_commit": "no", "dev_rate": "abc", "testing": {"enabled": 1},
                       "linting": {"check": false}, "ignore_files": []})");
  for (int load = 0; load < 2; ++load) {
    const json::Json& config = load_project_config();
    EXPECT_EQ(config["auto_commit"], false);
    EXPECT_EQ(config["dev_rate"], nullptr);
    EXPECT_EQ(config["testing"]["enabled"], false);
    EXPECT_EQ(config["linting"]["check"], "");
  }
  const std::string f = "\n`" + rc() + "`: ";
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{
                {f + "\"auto_commit\" holds \"no\", which is not on or off; off is used instead.",
                 "yellow"},
                {f + "\"dev_rate\" holds \"abc\", which is not a number; the default is used "
                     "instead.",
                 "yellow"},
                {f + "\"testing.enabled\" holds 1, which is not on or off; off is used instead.",
                 "yellow"},
                {f + "\"linting.check\" holds false, which is not a text; no text is used instead.",
                 "yellow"}}));
}

TEST(ProjectConfigSave, AFailedWriteLeavesTheStoredMap) {
  TempDir dir;
  write_file(dir / "file", "x");
  FakeTerminalApp app;
  SessionFixture session(dir / "file" / "root", &app);  // a root that cannot exist
  LogCapture log;
  get_project_state().project_config = json::parse(R"({"kept": true})");
  EXPECT_FALSE(save_project_config(default_project_config()));
  ASSERT_EQ(app.printed.size(), 1u);
  EXPECT_EQ(app.printed[0].style, "yellow");
  EXPECT_THAT(app.printed[0].text,  // the cause follows
              ::testing::StartsWith("\nFailed to save project configuration. " +
                                    (dir / "file" / "root" / ".vilmeprc").string() + ": "));
  EXPECT_EQ(*get_project_state().project_config, json::parse(R"({"kept": true})"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], StartsWith("ERROR Error saving project config file "));
}

TEST(ProjectConfigSave, NeedsTheSessionRecord) {
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(load_project_config(), std::runtime_error);
  EXPECT_THROW(save_project_config(json::Json::object()), std::runtime_error);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

class UserSettings : public ::testing::Test {
 protected:
  UserSettings() { env_.set("HOME", dir_.path().string()); }
  fs::path file() const { return dir_ / ".vilmep.json"; }

  TempDir dir_;
  ScopedEnv env_;
  FakeTerminalApp app_;
  SessionFixture session_{dir_.path(), &app_};
};

// The yes to a project's MCP servers is kept under the project's path by its bytes: a folder
// whose name is not UTF-8 keeps its yes through the file (a key changed on the way would never
// match again, and every start would ask).
TEST_F(UserSettings, AProjectFolderNamedInAnyBytesKeepsItsMcpYes) {
  const fs::path root = dir_ / "proj\xff";
  const McpAcceptance yes{.digest = "d1",
                          .servers = {{"a", "x"}},
                          .unconfined = std::map<std::string, std::string>{{"a", "p"}}};
  json::Json session = json::Json::object();
  ASSERT_TRUE(save_user_setting_changes(session, {mcp_acceptance(root, yes)}));
  const std::optional<json::Json> loaded = load_user_settings();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(accepted_mcp_record(*loaded, root), yes);
  EXPECT_EQ(accepted_mcp_record(session, root), yes);
  EXPECT_EQ(accepted_mcp_record(*loaded, dir_ / "proj"), std::nullopt);
  EXPECT_EQ(accepted_mcp_record(*loaded, dir_ / "proj\xfe"), std::nullopt);
}

TEST_F(UserSettings, FirstStartWritesTheDefaultsWithMode0600) {
  EXPECT_EQ(load_user_settings(), std::nullopt);
  const json::Json settings = ensure_default_user_settings(std::nullopt);
  EXPECT_EQ(settings, default_user_settings());
  save_user_settings(settings);
  EXPECT_EQ(read_file(file()),
            "{\n  \"login\": {\n    \"auto\": true\n  },\n  \"balance\": {\n    \"auto_charge\": "
            "true,\n    \"charge_amount\": 10,\n    \"trigger_balance\": 2,\n    "
            "\"charge_cooldown\": 3600\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(app_.printed.empty());
}

TEST_F(UserSettings, LoadingTrimsAndAnswersAnyJsonValue) {
  write_file(file(), "\f\u00a0 {\"logging\": true, \"login\": {\"token\": \"t\"}} \n");
  const auto loaded = load_user_settings();
  ASSERT_TRUE(loaded);
  const json::Json merged = ensure_default_user_settings(loaded);
  EXPECT_EQ(merged["logging"], true);
  EXPECT_EQ(merged["login"], json::parse(R"({"token": "t", "auto": true})"));
  EXPECT_EQ(merged["balance"]["charge_amount"], 10);

  write_file(file(), " \n ");
  EXPECT_EQ(load_user_settings(), std::nullopt);
  EXPECT_TRUE(app_.printed.empty());
}

// A file that does not read as settings (broken JSON, another JSON value, UTF-16) is said and left
// as it is, the sign-in in it too: neither the start's completion with the defaults nor a change
// (a yes at the MCP question) is written over it, and the change holds for the session only.
TEST_F(UserSettings, AFileThatDoesNotReadAsSettingsIsNeverRewritten) {
  struct Case {
    std::string content;
    std::string said;
  };
  const std::string left = " The defaults are used for this session and the file is left as it "
                           "is, with your sign-in: mend it and start vilmep again.";
  const std::vector<Case> cases = {
      {"{\"login\": {\"token\": \"abc\"}",
       "Invalid JSON format: expected ',' or '}' at byte 26." + left},
      {"[1, 2, 3]", "it is not a JSON object." + left},
      {std::string("\xff\xfe{\0}\0", 6),
       "Invalid JSON format: UTF-16 text, not UTF-8 (a UTF-16 byte-order mark at byte 0): save the "
       "file as UTF-8." + left},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    app_.printed.clear();
    write_file(file(), c.content);
    const auto loaded = load_user_settings();
    ASSERT_FALSE(app_.printed.empty());
    EXPECT_EQ(app_.printed[0], (Printed{"\nError loading " + file().string() + ": " + c.said,
                                        "red"}));
    json::Json session = ensure_default_user_settings(loaded);
    EXPECT_FALSE(complete_user_settings_file(session));
    app_.printed.clear();
    EXPECT_FALSE(save_user_setting_changes(session, {mcp_acceptance(dir_ / "p", "d1")}));
    EXPECT_EQ(accepted_mcp_digest(session, dir_ / "p"), "d1");
    ASSERT_EQ(app_.printed.size(), 1u);
    EXPECT_EQ(app_.printed[0].style, "yellow");
    EXPECT_THAT(app_.printed[0].text, HasSubstr("it does not read as settings and is left as it "
                                                "is); it holds for this session only."));
    EXPECT_EQ(read_file(file()), c.content);
    EXPECT_FALSE(fs::exists(dir_ / ".vilmep.json.bak"));
  }
}

// Each way a file is no JSON names its cause and byte; a byte-order mark before the settings is
// read as nothing.
TEST_F(UserSettings, AnUnreadableFileNamesItsCauseAndAFolderIsSaid) {
  struct Case {
    std::string content;
    std::string cause;
  };
  const std::string deep = "{\"a\": " + std::string(100, '[') + std::string(100, ']') + "}";
  const std::string utf16le("{\0}\0", 4);
  for (const Case& c :
       {Case{"{\"a\": \"\xfe\"}", "invalid UTF-8 at byte 7"},
        Case{"\xff\xfe" + utf16le,
             "UTF-16 text, not UTF-8 (a UTF-16 byte-order mark at byte 0): save "
             "the file as UTF-8"},
        Case{utf16le,
             "UTF-16 text, not UTF-8 (a zero byte at byte 1): save the file as "
             "UTF-8"},
        Case{"\xef\xbb\xbf{\"login\": {\"token\": \"t\"},}", "trailing comma at byte 27"},
        Case{"  [1, 2,\n]", "trailing comma at byte 7"},
        Case{deep, "nesting too deep at byte 69"}}) {
    SCOPED_TRACE(c.cause);
    app_.printed.clear();
    write_file(file(), c.content);
    EXPECT_EQ(load_user_settings(), std::nullopt);
    ASSERT_EQ(app_.printed.size(), 1u);
    EXPECT_THAT(app_.printed[0].text, StartsWith("\nError loading " + file().string() +
                                                 ": Invalid JSON format: " + c.cause + ". "));
  }

  app_.printed.clear();
  write_file(file(), "\xef\xbb\xbf{\"login\": {\"token\": \"t\"}}");
  EXPECT_EQ(load_user_settings(), json::parse(R"({"login": {"token": "t"}})"));
  EXPECT_TRUE(app_.printed.empty());

  app_.printed.clear();
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(load_user_settings(), std::nullopt);
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{{"\nError loading .vilmep.json: " + file().string() +
                                       " is a folder, not a settings file.",
                                   "red"}}));
  // A command's change is not written over the folder, and that is said.
  app_.printed.clear();
  json::Json session = default_user_settings();
  EXPECT_FALSE(save_user_setting_changes(session, {{{"logging"}, json::Json(true)}}));
  EXPECT_EQ(session["logging"], true);
  EXPECT_TRUE(fs::is_directory(file()));
  ASSERT_EQ(app_.printed.size(), 1u);
  EXPECT_THAT(app_.printed[0].text,
              StartsWith("\nThe change could not be saved to " + file().string() + " ("));
  EXPECT_THAT(app_.printed[0].text, ::testing::EndsWith("); it holds for this session only."));
}

// A settings file that cannot be read (here a socket in its place, which no one can open) is said
// with its cause, and left as it is: no default replaces it, a change is not written over it.
TEST_F(UserSettings, AFileThatCannotBeReadIsSaidAndLeftAsItIs) {
  const files::UniqueFd socket_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = file().string();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  EXPECT_EQ(load_user_settings(), std::nullopt);
  ASSERT_EQ(app_.printed.size(), 1u);
  EXPECT_THAT(app_.printed[0].text,
              StartsWith("\nError loading .vilmep.json: " + path + " cannot be read ("));
  EXPECT_THAT(app_.printed[0].text, HasSubstr("the file is left as it is, with your sign-in"));
  json::Json session = default_user_settings();
  EXPECT_FALSE(save_user_setting_changes(session, {{{"logging"}, json::Json(true)}}));
  EXPECT_TRUE(fs::is_socket(file()));
  EXPECT_FALSE(fs::exists(dir_ / ".vilmep.json.bak"));
}

// A setting of the wrong type is never read by truthiness: the map holds what is used instead,
// and a yellow line names the file, the member, what it holds and what is used, once.
TEST_F(UserSettings, MembersOfTheWrongTypeAreNamedOnceAndReplaced) {
  write_file(file(), R"({"logging": "no", "login": {"auto": 0, "token": "t"},
                         "balance": {"auto_charge": "off", "charge_amount": "abc",
                                     "trigger_balance": 1e400},
                         "confinement": {"enabled": "no"}})");
  for (int start = 0; start < 2; ++start) {
    const auto loaded = load_user_settings();
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)["logging"], false);
    EXPECT_EQ((*loaded)["login"], json::parse(R"({"auto": true, "token": "t"})"));
    EXPECT_EQ((*loaded)["balance"],
              json::parse(R"({"auto_charge": false, "charge_amount": 10, "trigger_balance": 2})"));
    // Only off turns the confinement of commands off: a value that is neither keeps it on.
    EXPECT_EQ((*loaded)["confinement"], json::parse(R"({"enabled": true})"));
  }
  const std::string f = "`" + file().string() + "`: ";
  EXPECT_EQ(
      app_.printed,
      (std::vector<Printed>{
          {"\n" + f + "\"logging\" holds \"no\", which is not on or off; off is used instead.",
           "yellow"},
          {"\n" + f + "\"login.auto\" holds 0, which is not on or off; on is used instead.",
           "yellow"},
          {"\n" + f +
               "\"balance.auto_charge\" holds \"off\", which is not on or off; off is used "
               "instead.",
           "yellow"},
          {"\n" + f +
               "\"balance.charge_amount\" holds \"abc\", which is not a number; 10 is used "
               "instead.",
           "yellow"},
          // The bound and the wording of every money value.
          {"\n" + f +
               "\"balance.trigger_balance\" holds Infinity, which is over the limit of "
               "$90,000,000,000,000.00; 2 is used instead.",
           "yellow"},
          {"\n" + f +
               "\"confinement.enabled\" holds \"no\", which is not on or off; on is used "
               "instead.",
           "yellow"}}));
}

// The sizes in MiB (the bound of the kept copies, from 1 to 1 TiB; what a command's writes take in
// memory, from 64) are read as JSON writes numbers, whole numbers in any form: anything else is
// named, and the default is used, never no bound or a bound of nothing.
TEST_F(UserSettings, ASizeOutOfRangeIsNamed) {
  const std::string f = "`" + file().string() + "`: ";
  const struct {
    std::string member;   // as the lines name it
    std::string pointer;  // where the loaded settings hold it
    std::string wrap;     // the file, with %s for the value
    std::vector<const char*> refused;
    std::vector<const char*> taken;
    std::string range;
  } sizes[] = {
      {"kept_size_mb",
       "/kept_size_mb",
       R"({"kept_size_mb": %s})",
       {"0", "-1", "\"huge\"", "1e20", "1.5"},
       {"1", "1048576", "2.0"},
       "from 1 to 1048576 (1 TiB)"},
      {"confinement.overlay_memory_mb",
       "/confinement/overlay_memory_mb",
       R"({"confinement": {"overlay_memory_mb": %s}})",
       {"63", "\"4096\"", "64.5", "true", "1073741825"},
       {"64", "100", "512", "4096", "4096.0"},
       "from 64 to 1073741824 (1 PiB)"},
  };
  for (const auto& size : sizes) {
    const auto write_with = [&](const char* value) {
      std::string text = size.wrap;
      text.replace(text.find("%s"), 2, value);
      write_file(file(), text);
    };
    for (const char* value : size.refused) {
      SCOPED_TRACE(size.member + " " + value);
      app_.printed.clear();
      write_with(value);
      const auto loaded = load_user_settings();
      ASSERT_TRUE(loaded);
      EXPECT_TRUE(loaded->at(json::Json::json_pointer(size.pointer)).is_null());
      ASSERT_EQ(app_.printed.size(), 1u);
      EXPECT_THAT(app_.printed[0].text, ::testing::HasSubstr(f + "\"" + size.member + "\" holds "));
      EXPECT_THAT(app_.printed[0].text,
                  ::testing::HasSubstr("which is not a whole number of MiB " + size.range +
                                       "; the default is used instead."));
    }
    for (const char* value : size.taken) {
      SCOPED_TRACE(size.member + " " + value);
      app_.printed.clear();
      write_with(value);
      ASSERT_TRUE(load_user_settings());
      EXPECT_TRUE(app_.printed.empty()) << app_.printed[0].text;
    }
  }
}

// Two sessions share the file; each changes only its own members in the file as it is on disk,
// so neither undoes the other's change, nor a hand edit made meanwhile.
TEST_F(UserSettings, SessionsChangeOnlyTheirOwnMembers) {
  save_user_settings(default_user_settings());
  json::Json first = ensure_default_user_settings(load_user_settings());
  json::Json second = ensure_default_user_settings(load_user_settings());

  ASSERT_TRUE(save_user_setting_changes(first, {{{"balance", "auto_charge"}, json::Json(false)}}));
  json::Json edited = json::parse(read_file(file()));
  edited["login"]["auto"] = false;  // by hand, while both sessions run
  write_file(file(), json::dumps_pretty(edited));
  ASSERT_TRUE(save_user_setting_changes(second, {{{"logging"}, json::Json(false)}}));
  ASSERT_TRUE(save_user_setting_changes(second, {{{"login", "token"}, std::nullopt}}));

  const json::Json on_disk = json::parse(read_file(file()));
  EXPECT_EQ(on_disk["balance"]["auto_charge"], false);
  EXPECT_EQ(on_disk["login"], json::parse(R"({"auto": false})"));
  EXPECT_EQ(on_disk["logging"], false);
  EXPECT_EQ(first["balance"]["auto_charge"], false);  // each session's map has its own change
  EXPECT_EQ(second["logging"], false);
  EXPECT_EQ(second["balance"]["auto_charge"], true);

  // Completing the defaults at a start adds what is missing and keeps what the file holds.
  write_file(file(), R"({"logging": "no", "balance": {"auto_charge": false}})");
  ASSERT_TRUE(complete_user_settings_file(default_user_settings()));
  const json::Json completed = json::parse(read_file(file()));
  EXPECT_EQ(completed["logging"], "no");
  EXPECT_EQ(completed["balance"]["auto_charge"], false);
  EXPECT_EQ(completed["balance"]["charge_amount"], 10);
  EXPECT_EQ(completed["login"], json::parse(R"({"auto": true})"));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(UserSettings, SaveWritesMode0600WhateverTheModeWasAndNeverRaises) {
  // The file holds the sign-in token: a loose or odd mode never survives a save.
  for (const unsigned mode : {0644u, 0640u, 0666u, 0400u, 0700u}) {
    SCOPED_TRACE(mode);
    write_file(file(), "{}");
    fs::permissions(file(), fs::perms(mode));
    save_user_settings(json::parse(R"({"logging": true})"));
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(file()), "{\n  \"logging\": true\n}");
  }
  LogCapture log;
  env_.set("HOME", (dir_ / ".vilmep.json" / "not-a-folder").string());
  save_user_settings(json::Json::object());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], StartsWith("ERROR Unable to save user settings:\n"));
  EXPECT_TRUE(app_.printed.empty());
}

TEST_F(UserSettings, ASettingOverTheReadLimitIsRefusedAndSaid) {
  write_file(file(), R"({"logging": false})");
  json::Json session = *load_user_settings();
  EXPECT_FALSE(save_user_setting_changes(
      session, {{{"login", "token"}, json::Json(std::string(kMaxSettingsFileBytes, 't'))}}));
  EXPECT_EQ(read_file(file()), R"({"logging": false})");
  ASSERT_EQ(app_.printed.size(), 1u);
  EXPECT_THAT(app_.printed[0].text, HasSubstr("more than the 4,194,304 bytes Vilmep reads"));
  EXPECT_THAT(app_.printed[0].text, ::testing::EndsWith("; it holds for this session only."));
}

TEST(EnsureDefaultUserSettings, NonMapsBecomeTheDefaults) {
  for (const char* value : {"[1]", "\"text\"", "3", "true", "null"}) {
    EXPECT_EQ(ensure_default_user_settings(json::parse(value)), default_user_settings()) << value;
  }
}

// The user's settings file is read with the guard of every settings file: a named pipe is never
// waited on and a file over the limit is never read whole; both are said, and the defaults hold.
TEST_F(UserSettings, APipeOrAFileOverTheLimitIsSaidAndNotRead) {
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(load_user_settings(), std::nullopt);
  fs::remove(file());
  {
    std::ofstream huge(file());
    huge << "{";
  }
  fs::resize_file(file(), std::uintmax_t{1} << 30);  // 1 GiB, sparse
  EXPECT_EQ(load_user_settings(), std::nullopt);
  ASSERT_EQ(app_.printed.size(), 2u);
  for (const Printed& line : app_.printed) {
    EXPECT_THAT(line.text, ::testing::StartsWith("\nError loading .vilmep.json: "));
    EXPECT_THAT(line.text, ::testing::HasSubstr(file().string()));
    EXPECT_THAT(line.text, ::testing::EndsWith("The defaults are used."));
    EXPECT_EQ(line.style, "red");
  }
  EXPECT_EQ(fs::file_size(file()), std::uintmax_t{1} << 30) << "no backup rewrote it";
}

// At start every member the program does not use is named with its file: a member written twice
// (and then no save drops either copy), a misspelt name, a group of the wrong type. The
// accepted MCP settings are a group whose members the user's projects name.
TEST_F(UserSettings, RepeatsUnknownNamesAndWrongGroupsAreNamedAndNothingIsDropped) {
  const std::string text = R"({"balance": {"auto_charge": false}, "logging": true,
    "accepted_mcp_settings": {"/work/project": "5f2c"},
    "balance": {"charge_amount": 20, "charge_amout": 5}, "loggin": false, "login": "x",
    "git": {"run_hooks": true, "run_hook": true}})";
  write_file(file(), text);
  std::optional<json::Json> loaded = load_user_settings();
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["login"], json::parse(R"({"auto": true})"));
  name_setting_problems();
  const std::string f = "\n`" + file().string() + "`: ";
  EXPECT_EQ(
      app_.printed,
      (std::vector<Printed>{
          {f + "\"login\" holds \"x\", which is not a group of settings; its defaults are "
               "used instead.",
           "yellow"},
          {f + "\"balance\" is written more than once; only its last value is used, and no "
               "setting is saved to this file until it is written once.",
           "yellow"},
          {f + "\"balance.charge_amout\" is not a setting Vilmep knows; it is not used.", "yellow"},
          {f + "\"loggin\" is not a setting Vilmep knows; it is not used.", "yellow"},
          {f + "\"git.run_hook\" is not a setting Vilmep knows; it is not used.", "yellow"}}));
  json::Json session = *loaded;
  EXPECT_FALSE(save_user_setting_changes(session, {{{"logging"}, json::Json(false)}}));
  EXPECT_EQ(read_file(file()), text);
}

TEST_F(ProjectConfig, ASaveNeverDropsABlockWrittenTwice) {
  const std::string text =
      R"({"testing": {"enabled": true, "command": "make test"}, "testing": {"enabled": false}})";
  write_file(rc(), text);
  json::Json config = load_project_config();
  config["auto_commit"] = true;
  EXPECT_FALSE(save_project_config(config));
  EXPECT_EQ(read_file(rc()), text);
  EXPECT_THAT(app_.printed.back().text,
              ::testing::HasSubstr("the file names \"testing\" more than once"));
}

}  // namespace
}  // namespace vilmep::config
