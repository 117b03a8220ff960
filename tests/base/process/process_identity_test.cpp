// A process named by its pid and start time: this process, a child that still runs (whatever its
// name holds), one that is gone, and a pid that now belongs to another start.
#include "base/process/process_identity.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child that names itself `name`, writes its own identity to the parent and waits for its
// standard input to close.
struct NamedChild {
  pid_t pid = -1;
  int to_child = -1;
  std::string told;  // what it wrote

  explicit NamedChild(const char* name) {
    int up[2];
    int down[2];
    EXPECT_EQ(::pipe(up), 0);
    EXPECT_EQ(::pipe(down), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      ::prctl(PR_SET_NAME, name);
      const std::string text = process::own_identity().text();
      if (::write(up[1], text.data(), text.size()) < 0) _exit(1);
      ::close(up[1]);
      char byte = 0;
      while (::read(down[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    to_child = down[1];
    char buffer[64];
    ssize_t n = 0;
    while ((n = ::read(up[0], buffer, sizeof buffer)) > 0)
      told.append(buffer, static_cast<std::size_t>(n));
    ::close(up[0]);
  }

  // Lets it end and reaps it.
  void end() {
    ::close(to_child);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

TEST(ProcessIdentity, ThisProcessRunsAndAnotherStartUnderItsPidDoesNot) {
  const process::Identity own = process::own_identity();
  EXPECT_EQ(own.pid, ::getpid());
  EXPECT_GT(own.start_ticks, 0u);
  EXPECT_TRUE(process::is_running(own));
  EXPECT_FALSE(process::is_running({own.pid, own.start_ticks + 1}));
  EXPECT_FALSE(process::is_running({own.pid, own.start_ticks - 1}));
}

TEST(ProcessIdentity, AChildIsKnownWhateverItsNameHoldsAndNotOnceItIsGone) {
  for (const char* name : {"plain", "a) b ( c", ") 1 2 3 4"}) {
    SCOPED_TRACE(name);
    NamedChild child(name);
    const std::optional<process::Identity> told = process::Identity::parse(child.told);
    ASSERT_TRUE(told) << child.told;
    EXPECT_EQ(process::identity_of(child.pid), told);
    EXPECT_TRUE(process::is_running(*told));
    EXPECT_GE(told->start_ticks, process::own_identity().start_ticks);
    child.end();
    EXPECT_EQ(process::identity_of(child.pid), std::nullopt);
    EXPECT_FALSE(process::is_running(*told));
  }
}

TEST(ProcessIdentity, ParsesOnlyAPidAndAStartTime) {
  const struct {
    const char* text;
    std::optional<process::Identity> parsed;
  } cases[] = {
      {"4711 982734", process::Identity{4711, 982734}},
      {" 4711 982734\n", process::Identity{4711, 982734}},
      {"4711", std::nullopt},
      {"4711 ", std::nullopt},
      {"4711 x", std::nullopt},
      {"4711  5", std::nullopt},
      {"4711 5 6", std::nullopt},
      {"-1 5", std::nullopt},
      {"0 5", std::nullopt},
      {"99999999999 5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(process::Identity::parse(c.text), c.parsed) << c.text;
  EXPECT_EQ(process::Identity::parse(process::Identity{12, 34}.text()),
            (process::Identity{12, 34}));
}

}  // namespace
