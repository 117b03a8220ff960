// The program end to end on a real terminal: the built `vilmep` runs in a tmux pane with a
// temporary HOME and project, the backend stand-in behind every address it reaches. `stty -a`
// taken before and after shows the terminal restored.
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/crypto/fernet.hpp"

#include "vilmep/account/firebase_settings.hpp"

#include "tests/build_paths.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/standin_environment.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/support/tmux_session.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using test_support::shell_quote;
using test_support::TmuxSession;
using testing::read_file;
using testing::write_file;

// A port that accepts connections (the kernel's backlog) and never answers: a request there
// waits until its client gives up.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~SilentPort() { ::close(fd_); }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

// Rows of `screen` that show one of the lines numbered_lines gave for "hl" or "hm".
int numbered_rows(const std::string& screen) {
  static const std::regex row_pattern(R"(^\s*h[lm] [0-9]+\s*$)");
  std::istringstream rows(screen);
  std::string row;
  int n = 0;
  while (std::getline(rows, row))
    n += std::regex_match(row, row_pattern) ? 1 : 0;
  return n;
}

std::string numbered_lines(const std::string& word, int count) {
  std::string text;
  for (int i = 1; i <= count; ++i)
    text += (i > 1 ? "\n" : "") + word + " " + std::to_string(i);
  return text;
}

class VilmepTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    fs::create_directories(home_);
    fs::create_directories(project_);
  }

  // Starts the program in a `rows`-high pane, between two `stty -a`, and waits for its welcome.
  void start(int rows = 30) {
    tmux_.emplace(TmuxSession::Options{.cols = 100, .rows = rows, .cwd = project_});
    std::string stty = "stty -a | sed 's/rows [0-9]*; columns [0-9]*;//' > ";
    tmux_->run(stty + shell_quote((dir_ / "before").string()) +
               "; HOME=" + shell_quote(home_.string()) + " " + VILMEP_BINARY + "; echo status=$?" +
               "; " + stty + shell_quote((dir_ / "after").string()) + "; touch " +
               shell_quote((dir_ / "ended").string()));
    // The welcome ends with this row (its first rows may be scrolled away on a short screen).
    ASSERT_TRUE(tmux_->wait_for("Suggested workflows:")) << tmux_->screen();
  }

  void quit_and_expect_restored() {
    tmux_->keys("C-q");
    ASSERT_TRUE(tmux_->wait_for("status=0")) << tmux_->screen();
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(dir_ / "ended"); }))
        << tmux_->screen();
    std::string before = read_file(dir_ / "before");
    EXPECT_NE(before.find("icanon"), std::string::npos) << before;
    EXPECT_EQ(read_file(dir_ / "after"), before);
  }

  testing::TempDir temp_;
  const fs::path& dir_ = temp_.path();
  fs::path home_ = dir_ / "home";
  fs::path project_ = dir_ / "project";
  testing::StandinEnvironment backend_;
  std::optional<TmuxSession> tmux_;
};

TEST_F(VilmepTmux, WelcomeRowsForANewProjectOnly) {
  struct Case {
    bool initialised;
  };
  for (Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.initialised);
    if (c.initialised) {
      write_file(project_ / ".vilmeprc", "{}");
      write_file(project_ / ".vilmepignore", "");
    }
    start(50);
    std::string screen = tmux_->screen();
    EXPECT_NE(screen.find("Welcome to Vilmep!"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Working directory: " + project_.string()), std::string::npos) << screen;
    EXPECT_NE(screen.find("Make sure the working directory above is the project root."),
              std::string::npos);
    EXPECT_EQ(screen.find("Steps to start Vilin'!") != std::string::npos, !c.initialised) << screen;
    EXPECT_EQ(screen.find("3. Initialise Vilmep using /init") != std::string::npos, !c.initialised);
    EXPECT_NE(screen.find("Enter /help for instructions."), std::string::npos);
    quit_and_expect_restored();
    tmux_.reset();
    fs::remove(dir_ / "ended");
  }
}

TEST_F(VilmepTmux, CommandsFromTheBox) {
  start();
  // A slash command with Enter, signed out: the sign-in line, and the command enters the history.
  tmux_->type("/goal");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for(
      "You must be logged in before you can run the /goal command. Log in using /login"))
      << tmux_->screen();
  // A command that runs without sign-in.
  tmux_->type("/logout");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("Logout successful!")) << tmux_->screen();
  // An unknown command sent with a submit key: the red line, and the text stays for correction.
  tmux_->type("/zzz");
  tmux_->keys("C-s");
  ASSERT_TRUE(tmux_->wait_for("Command not recognised. Type '/help' for a list of commands."))
      << tmux_->screen();
  std::string styled = tmux_->styled_screen();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(styled, m,
                                std::regex("\x1b\\[(?:[0-9;]*;)?31m[^\n]*Command not recognised")))
      << styled;
  EXPECT_NE(tmux_->screen().find(" /zzz"), std::string::npos);
  // History: "up" recalls the newest command with the cursor at its end.
  tmux_->keys("C-u");
  tmux_->keys("Up");
  ASSERT_TRUE(tmux_->wait_for(" /logout")) << tmux_->screen();
  // Command completion: "/go" + Tab gives "/goal ".
  tmux_->keys("C-u");
  tmux_->type("/go");
  tmux_->keys("Tab");
  tmux_->type("X");
  ASSERT_TRUE(tmux_->wait_for(" /goal X")) << tmux_->screen();
  quit_and_expect_restored();
}

TEST_F(VilmepTmux, ALargePasteIsFoldedAndSubmittedInFull) {
  start();
  tmux_->type("/help ");
  tmux_->paste(numbered_lines("pl", 25));
  ASSERT_TRUE(tmux_->wait_for("/help [paste #1, 25 lines]")) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("pl 2"), std::string::npos);
  tmux_->keys("C-s");
  ASSERT_TRUE(tmux_->wait_for("[paste #1", false)) << tmux_->screen();
  // The history holds what was submitted: every pasted line.
  tmux_->keys("Up");
  ASSERT_TRUE(tmux_->wait_for("pl 25")) << tmux_->screen();
  EXPECT_NE(tmux_->screen().find("pl 24"), std::string::npos);
  quit_and_expect_restored();
}

// A paste of a million short lines (7.9 MB, over the size a paste keeps) is cut and folded, never
// read as key presses (each line break an Enter), and the quit key typed after it is answered
// at once. The bound is generous for a loaded machine; the fault took 18 minutes.
TEST_F(VilmepTmux, AMillionLinePasteIsCutNotTypedAndTheQuitKeyAnswers) {
  start();
  std::string lines;
  for (int i = 1; i <= 1000000; ++i)
    lines += "line " + std::to_string(i) + "\n";
  ASSERT_GT(lines.size(), std::size_t{7} << 20);
  write_file(dir_ / "paste.txt", lines);
  tmux_->paste_file(dir_ / "paste.txt");
  ASSERT_TRUE(tmux_->wait_for("The paste was too large")) << tmux_->screen();
  EXPECT_NE(tmux_->screen().find("[paste #1, "), std::string::npos) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("Unknown command"), std::string::npos) << tmux_->screen();
  // A key that comes before the input has been quiet after the paste is its text: the quit key
  // is pressed again until the paste is over, and then it answers.
  bool ended = false;
  for (int i = 0; i < 30 && !ended; ++i) {
    tmux_->keys("C-q");
    ended = tmux_->wait_for("status=0", true, std::chrono::seconds(2));
  }
  EXPECT_TRUE(ended) << tmux_->screen();
}

TEST_F(VilmepTmux, TheInputAreaFollowsTheTerminalHeight) {
  start(24);
  // Two pastes under the folding threshold go in full: 38 lines.
  tmux_->paste(numbered_lines("hl", 19));
  // Keys that come with a paste's burst are its text: the Enter is a key once the paste shows.
  ASSERT_TRUE(tmux_->wait_for("hl 19")) << tmux_->screen();
  tmux_->keys("Enter");
  tmux_->paste(numbered_lines("hm", 19));
  ASSERT_TRUE(tmux_->wait_for("hm 19")) << tmux_->screen();
  EXPECT_EQ(numbered_rows(tmux_->screen()), 10) << tmux_->screen();
  tmux_->resize(100, 40);
  EXPECT_TRUE(test_support::eventually([&] { return numbered_rows(tmux_->screen()) == 18; }))
      << tmux_->screen();
  quit_and_expect_restored();
}

TEST_F(VilmepTmux, TheWheelScrollsTheLogAndLeavesTheBoxAlone) {
  start(24);
  ASSERT_TRUE(tmux_->wait_for("Welcome to Vilmep!", false)) << "the log is scrolled to its end";
  tmux_->type("abc");
  ASSERT_TRUE(tmux_->wait_for(" abc")) << tmux_->screen();
  // Output that arrives late (the confinement check's paragraph) takes the log back to its end,
  // so the wheel turns until the top shows, and then back until the welcome's end shows.
  const auto wheel_until = [this](const std::string& event, bool at_top) {
    return test_support::eventually(
        [&] {
          tmux_->send_bytes(event);
          const std::string screen = tmux_->screen();
          const bool top = screen.find("Welcome to Vilmep!") != std::string::npos;
          const bool end = screen.find("goal in the chat.") != std::string::npos;
          return at_top ? top : !top && end;
        },
        {.every = std::chrono::milliseconds(100)});
  };
  ASSERT_TRUE(wheel_until("\x1b[<64;10;5M", true)) << tmux_->screen();
  ASSERT_TRUE(wheel_until("\x1b[<65;10;5M", false)) << tmux_->screen();
  // The box kept its text and its cursor at the end.
  tmux_->type("d");
  ASSERT_TRUE(tmux_->wait_for(" abcd")) << tmux_->screen();
  quit_and_expect_restored();
}

TEST_F(VilmepTmux, ACorruptSettingsFileSurvivesAStart) {
  const std::string corrupt = "{\"login\": {\"token\": \"gAAAA";
  write_file(home_ / ".vilmep.json", corrupt);
  start();
  quit_and_expect_restored();
  EXPECT_EQ(read_file(home_ / ".vilmep.json"), corrupt);
}

TEST_F(VilmepTmux, TheSettingsFileIsCompletedOnceAndThenLeftAlone) {
  write_file(home_ / ".vilmep.json", "{}");
  start();
  quit_and_expect_restored();
  const std::string completed = read_file(home_ / ".vilmep.json");
  EXPECT_NE(completed, "{}");
  // A second start finds nothing to complete: the file is not written again (a write would give
  // it the present time instead of the past one set here).
  const auto written = fs::last_write_time(home_ / ".vilmep.json") - std::chrono::hours(1);
  fs::last_write_time(home_ / ".vilmep.json", written);
  fs::remove(dir_ / "ended");
  start();
  quit_and_expect_restored();
  EXPECT_EQ(read_file(home_ / ".vilmep.json"), completed);
  EXPECT_EQ(fs::last_write_time(home_ / ".vilmep.json"), written);
}

TEST_F(VilmepTmux, TheResetKeyStopsTheSignInWhileItWorks) {
  SilentPort silent;
  backend_.env().set("VILMEP_SECURE_TOKEN_URL", silent.url());
  const std::string token = crypto::Fernet(gp_fernet_key()).encrypt("refresh-token");
  write_file(home_ / ".vilmep.json", "{\"login\": {\"auto\": true, \"token\": \"" + token + "\"}}");
  start();
  ASSERT_TRUE(tmux_->wait_for("Logging you in...")) << tmux_->screen();
  tmux_->keys("C-r");
  ASSERT_TRUE(tmux_->wait_for("Vilmep has been reset, enter a command to continue."))
      << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_for("Logging you in...", false)) << tmux_->screen();
  tmux_->type("/logout");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("Logout successful!")) << tmux_->screen();
  quit_and_expect_restored();
}

}  // namespace
}  // namespace vilmep
