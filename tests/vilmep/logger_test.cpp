/*
 * Checks the set-up of the program's two log files under .vilmep in the current directory: a
 * general log, written only when an environment variable says "true", and a log of tool calls.
 * Both set-ups work on the one root logger, replacing or adding handlers and adjusting its level,
 * so their order matters. The tests then read the files back, and check that a folder or file that
 * is a link, or that others can write, gets no handler and one message on standard error.
 */
#include "vilmep/logger.hpp"

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

// Each test runs in a new current directory and leaves the root logger as it found it.
class Logger : public ::testing::Test {
 protected:
  Logger() : cwd_(dir_.path()) {}
  // The root logger is shared by the whole process, so handlers left here would write into the
  // next test's folder. They are closed before the list that holds them is cleared.
  ~Logger() override {
    auto& root = logging::get_logger();
    for (const auto& h : root.handlers())
      h->close();
    root.clear_handlers();
    root.set_level(logging::kWarning);
  }
  logging::Logger& root() { return logging::get_logger(); }
  // The path is relative, so this reads the log of the test's own directory. Text after the last
  // line break is not returned.
  std::vector<std::string> tool_log_lines() {
    std::string text = read_file(".vilmep/tool_call.log");
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  // Members are built in this order and destroyed in reverse: cwd_ needs the path of dir_, and
  // must let go of the folder before dir_ does.
  TempDir dir_;
  ScopedCwd cwd_;
  ScopedEnv env_;
};

TEST_F(Logger, SilentUnlessDevEnvSaysTrue) {
  struct Case {
    std::optional<std::string> value;
    bool file_log;
  };
  // Only the word "true" in any case switches the file on; "1" or a leading space does not.
  const Case cases[] = {{std::nullopt, false}, {"", false},    {"false", false}, {"1", false},
                        {" true", false},      {"true", true}, {"TRUE", true},   {"True", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Each pass starts without the folder, so a log from an earlier case can't satisfy the checks.
    fs::remove_all(".vilmep");
    if (c.value) {
      env_.set("VILMEP_DEV_ENV", *c.value);
    } else {
      env_.unset("VILMEP_DEV_ENV");
    }
    // Set-up replaces the handlers instead of adding to them, so exactly one is left afterwards.
    root().add_handler(std::make_shared<logging::NullHandler>());  // dropped by the set-up
    setup_logging({.level = logging::kInfo});
    const auto handlers = root().handlers();
    ASSERT_EQ(handlers.size(), 1u);
    if (!c.file_log) {
      EXPECT_FALSE(fs::exists(".vilmep"));
      EXPECT_NE(dynamic_cast<logging::NullHandler*>(handlers[0].get()), nullptr);
      // One above the highest level, so even critical records stop at the root.
      EXPECT_EQ(root().level(), logging::kCritical + 1);
      continue;
    }
    EXPECT_NE(dynamic_cast<logging::FileHandler*>(handlers[0].get()), nullptr);
    EXPECT_EQ(root().level(), logging::kInfo);
    // The text holds two terminal control sequences and a character that reverses the text
    // direction. The sequences vanish whole, while the character is written out as a visible
    // escape.
    logging::get_logger("vilmep.db").info("opened {}", "x.sqlite\x1b]52;c;eA==\x07\x1b[2J\u202e");
    logging::get_logger("vilmep.db").debug("not at INFO");
    // The pattern must match the whole file, which also proves that the DEBUG record was not
    // written.
    EXPECT_TRUE(
        std::regex_match(read_file(".vilmep/vilmep.log"),
                         std::regex(R"(\d\d:\d\d:\d\d \[INFO\] opened x\.sqlite\\u202e\n)")))
        << read_file(".vilmep/vilmep.log");
    handlers[0]->close();
  }
}

TEST_F(Logger, ToolCallLogKeepsOnlyToolCallsWithoutTheMarker) {
  env_.unset("VILMEP_DEV_ENV");
  setup_logging({.level = LOGGING_LEVEL});
  setup_tool_call_logging();
  setup_tool_call_logging();  // added once
  // With the variable unset the first set-up shuts the root off. The tool-call set-up has to lower
  // it to INFO, or no tool call would reach its handler.
  EXPECT_EQ(root().level(), logging::kInfo);
  auto handlers = root().handlers();
  EXPECT_EQ(std::count_if(handlers.begin(), handlers.end(), is_tool_call_handler), 1);

  struct stat st {};
  ASSERT_EQ(::stat(".vilmep/tool_call.log", &st), 0);
  // Only the owner may read or write the log.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto& log = logging::get_logger("vilmep.ai.tools.view_file");
  // The link sequence inside the path is dropped, leaving 'a.py' in the log.
  log.info("[TOOL] view_file(path='a.py\x1b]8;;http://x\x1b\\')");
  log.info("plain record");
  // Gets no line although it carries the marker and is above INFO: the three lines expected below
  // are the first call, the "ran" record and the error.
  log.warning("[TOOL] set_effort_estimate(hours=3) [TOOL] again");
  log.debug("[TOOL] list_folder(path='.')");  // below the handler's INFO
  // Each marker goes together with a space right after it, wherever it stands, so this becomes
  // "ran a : b".
  log.info("ran [TOOL] a [TOOL]: b");
  logging::get_logger().error("[TOOL]: failed");

  const auto lines = tool_log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0],
                               std::regex(R"(\d\d:\d\d:\d\d \[INFO\] view_file\(path='a\.py'\))")));
  EXPECT_TRUE(lines[1].ends_with(" [INFO] ran a : b")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" [ERROR] : failed")) << lines[2];

  stop_tool_call_logging();
  stop_tool_call_logging();  // nothing left: no change
  handlers = root().handlers();
  EXPECT_EQ(std::count_if(handlers.begin(), handlers.end(), is_tool_call_handler), 0);
  EXPECT_EQ(handlers.size(), 1u);  // the null handler stays
  // Stopping removes the handler but does not put the earlier level back.
  EXPECT_EQ(root().level(), logging::kInfo);
  log.info("[TOOL] view_file(path='b.py')");
  EXPECT_EQ(tool_log_lines().size(), 3u);
}

TEST_F(Logger, ToolCallSetUpNeverRaisesTheRootLevel) {
  env_.set("VILMEP_DEV_ENV", "true");
  setup_logging();  // DEBUG
  // This handler wants INFO, but raising the root to it would cost the general log its DEBUG
  // records.
  setup_tool_call_logging();
  EXPECT_EQ(root().level(), logging::kDebug);
  EXPECT_EQ(root().handlers().size(), 2u);
  setup_logging();  // a second set-up drops the tool-call handler too
  auto handlers = root().handlers();
  EXPECT_EQ(std::count_if(handlers.begin(), handlers.end(), is_tool_call_handler), 0);
}

// A project can hold links where the logs go: nothing is written through them.
TEST_F(Logger, LogsAreNeverWrittenThroughALink) {
  env_.set("VILMEP_DEV_ENV", "true");
  TempDir outside;
  // First the folder itself is the link; a set-up that followed it would create its files in
  // `outside`.
  fs::create_symlink(outside.path(), ".vilmep");
  ::testing::internal::CaptureStderr();
  setup_logging();
  setup_tool_call_logging();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(root().handlers().empty());
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // Now the folder is real and the two log files are the links.
  fs::remove(".vilmep");
  fs::create_directory(".vilmep");
  testing::write_file(outside.path() / "victim.log", "");
  fs::create_symlink(outside.path() / "victim.log", ".vilmep/vilmep.log");
  fs::create_symlink(outside.path() / "victim.log", ".vilmep/tool_call.log");
  ::testing::internal::CaptureStderr();
  setup_logging();
  setup_tool_call_logging();
  logging::get_logger().error("[TOOL] written nowhere");
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(root().handlers().empty());
  EXPECT_EQ(read_file(outside.path() / "victim.log"), "");

  // Hard links of a file outside (a name that leads there without being a link).
  fs::remove(".vilmep/vilmep.log");
  fs::remove(".vilmep/tool_call.log");
  // With both names added the file has three: its own and these two. That is the count in the
  // messages below, and it needs both links made before the first set-up.
  fs::create_hard_link(outside.path() / "victim.log", ".vilmep/vilmep.log");
  fs::create_hard_link(outside.path() / "victim.log", ".vilmep/tool_call.log");
  ::testing::internal::CaptureStderr();
  setup_logging();
  setup_tool_call_logging();
  logging::get_logger().error("[TOOL] written nowhere");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error setting up file logging to .vilmep/vilmep.log: .vilmep/vilmep.log has 3 hard "
            "links\n"
            "Error setting up tool call logging to .vilmep/tool_call.log: .vilmep/tool_call.log "
            "has 3 hard links\n");
  EXPECT_TRUE(root().handlers().empty());
  EXPECT_EQ(read_file(outside.path() / "victim.log"), "");
}

// A log folder or file that others may write is not used: what it holds is not the program's.
TEST_F(Logger, LogsAreWrittenOnlyIntoTheUsersOwnFolderAndFiles) {
  env_.set("VILMEP_DEV_ENV", "true");
  fs::create_directory(".vilmep");
  // A folder made under the usual umask of 022 has mode 0755; group write makes it the 0775 of the
  // messages.
  fs::permissions(".vilmep", fs::perms::group_write, fs::perm_options::add);
  ::testing::internal::CaptureStderr();
  setup_logging();
  setup_tool_call_logging();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error setting up file logging to .vilmep/vilmep.log: .vilmep can be written by its "
            "group (mode 0775)\n"
            "Error setting up tool call logging to .vilmep/tool_call.log: .vilmep can be written "
            "by its group (mode 0775)\n");
  EXPECT_TRUE(root().handlers().empty());

  // The folder is put right first, so that the next message can only come from the file's own
  // mode.
  fs::permissions(".vilmep", fs::perms::group_write, fs::perm_options::remove);
  testing::write_file(".vilmep/vilmep.log", "");
  fs::permissions(".vilmep/vilmep.log", fs::perms::all);
  ::testing::internal::CaptureStderr();
  setup_logging();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error setting up file logging to .vilmep/vilmep.log: .vilmep/vilmep.log can be "
            "written by every user (mode 0777)\n");
  EXPECT_TRUE(root().handlers().empty());
}

TEST_F(Logger, FailuresArePrintedOnStandardError) {
  env_.set("VILMEP_DEV_ENV", "true");
  fs::create_symlink("missing/target", ".vilmep");  // a dangling link: mkdir fails
  ::testing::internal::CaptureStderr();
  // Each set-up checks the folder for itself, hence the same message twice.
  setup_logging();
  setup_tool_call_logging();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error creating log directory .vilmep: it is a link, not a real folder\n"
            "Error creating log directory .vilmep: it is a link, not a real folder\n");
  EXPECT_TRUE(root().handlers().empty());
  // The level is set even when no handler could be added.
  EXPECT_EQ(root().level(), logging::kDebug);

  fs::remove(".vilmep");
  // The folder step accepts a plain file of that name, so the failure comes later, when a log is
  // opened beneath it, and the message names the log file.
  testing::write_file(".vilmep", "a plain file counts as existing");
  ::testing::internal::CaptureStderr();
  setup_logging();
  setup_tool_call_logging();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error setting up file logging to .vilmep/vilmep.log: Not a directory\n"
            "Error setting up tool call logging to .vilmep/tool_call.log: Not a directory\n");
  EXPECT_TRUE(root().handlers().empty());
}

}  // namespace
}  // namespace vilmep
