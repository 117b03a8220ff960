// A file a running program of the user's holds open, which a confined command changes: where no
// other name leads to it, the command's version is written into that very file (after a whole
// copy is kept), so that the program's later writes land in the project's file, as when the
// command runs plainly: a SQLite database it keeps open takes its next row, a log it appends to
// its next line. Where the file has other names, it is replaced as any other, and the command's
// answer names the program and where its writes go now. Real python3 (sqlite3), bubblewrap and
// overlays.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process/process.hpp"

#include "tests/support/background_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/vilmep/confinement/confined_project.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The user's program: opens app.db and app.log in the folder it is given, says so, and once told
// inserts a row and appends a line, writing what the insert answered; then holds both open.
constexpr const char* kHolder = R"py(import os, sqlite3, sys, time
root, ready, go, done = sys.argv[1:5]
db = sqlite3.connect(os.path.join(root, 'app.db'))
log = open(os.path.join(root, 'app.log'), 'a')
db.execute('select count(*) from t').fetchall()
open(ready, 'w').close()
while not os.path.exists(go):
    time.sleep(0.05)
try:
    db.execute("insert into t values ('program')")
    db.commit()
    answer = 'ok'
except Exception as e:
    answer = str(e)
log.write('program\n')
log.flush()
with open(done, 'w') as f:
    f.write(answer)
time.sleep(3600)
)py";

class HeldOpen : public ConfinedProject {
 protected:
  // What python3 prints for `code` run in the project.
  std::string python(const std::string& code) {
    const process::Result r =
        process::run({.argv = {"python3", "-c", code}, .cwd = project().string()},
                     {.timeout = std::chrono::seconds(60)});
    EXPECT_EQ(r.returncode, 0) << r.err;
    return r.out;
  }
};

TEST_F(HeldOpen, AProgramsDatabaseAndLogTakeItsLaterWritesInTheProjectsFiles) {
  struct Case {
    std::string what;
    bool other_name;  // app.log has a second name outside the project
    std::string log;  // app.log in the project afterwards
    std::string said;
  };
  const std::vector<Case> cases = {
      {"files of one name: written in place", false, "base\ncommand\nprogram\n", ""},
      {"a log of two names: replaced, and said", true, "base\ncommand\n",
       "what it writes now goes to the file's other names, not to this one"},
  };
  write_file(dir_ / "holder.py", kHolder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(project() / ".vilmep");
    fs::remove(project() / "app.db");
    fs::remove(dir_ / "outside.log");
    python(
        "import sqlite3; c = sqlite3.connect('app.db'); "
        "c.execute('create table t (v text)'); c.execute(\"insert into t values ('base')\"); "
        "c.commit()");
    write_file(project() / "app.log", "base\n");
    if (c.other_name) fs::create_hard_link(project() / "app.log", dir_ / "outside.log");
    const fs::path ready = dir_ / "ready";
    const fs::path go = dir_ / "go";
    const fs::path done = dir_ / "done";
    for (const fs::path& mark : {ready, go, done})
      fs::remove(mark);
    test_support::BackgroundProcess holder({"python3", (dir_ / "holder.py").string(),
                                            project().string(), ready.string(), go.string(),
                                            done.string()});
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(ready); }));

    const ShellResult r =
        run("python3 -c \"import sqlite3; c = sqlite3.connect('app.db'); "
            "c.execute(\\\"insert into t values ('command')\\\"); c.commit()\" && "
            "echo command >> app.log",
            CommandOrigin::kModel);
    ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
    write_file(go, "");
    ASSERT_TRUE(
        test_support::eventually([&] { return fs::exists(done) && !read_file(done).empty(); }));

    EXPECT_EQ(read_file(done), "ok");
    EXPECT_EQ(python("import sqlite3; print([v for (v,) in sqlite3.connect('app.db')"
                     ".execute('select v from t')])"),
              "['base', 'command', 'program']\n");
    EXPECT_EQ(read_file(project() / "app.log"), c.log);
    // What they held is kept, and what the program wrote later never goes into the kept copy.
    EXPECT_EQ(kept_copy(project(), "replaced", "app.log"), "base\n");
    if (c.said.empty()) {
      EXPECT_THAT(r.not_applied, ::testing::Not(HasSubstr("held it open")));
    } else {
      EXPECT_THAT(r.not_applied, HasSubstr("  - app.log (python3 (pid " +
                                           std::to_string(holder.pid()) + ") held it open; "));
      EXPECT_THAT(r.not_applied, HasSubstr(c.said));
      EXPECT_EQ(read_file(dir_ / "outside.log"), "base\nprogram\n");
    }
  }
}

}  // namespace
}  // namespace vilmep::testing
