/*
 * Plays a package installer with a shell script and steers it through small files in the same
 * folder. The setters rewrite those files and the script reads them when it runs, so answers can
 * change between calls while the script stays as written. Each run first appends its arguments to
 * calls.log, which is read back here line by line.
 */
#include "tests/support/fake_installer.hpp"

#include <sstream>

namespace vilmep::testing {

namespace fs = std::filesystem;

FakeInstaller::FakeInstaller(const std::string& name) : path_(dir_.path() / name) {
  // The first known word decides: "--quiet upgrade vilmep" skips "--quiet", then answers as an
  // upgrade. With neither word the script exits 2.
  write_file(
      path_,
      "#!/bin/sh\n"
      "here=$(dirname \"$0\")\n"
      "echo \"$*\" >> \"$here/calls.log\"\n"
      "for word in \"$@\"; do\n"
      "  case \"$word\" in\n"
      "    list) cat \"$here/list.out\"; exit \"$(cat \"$here/list.rc\")\" ;;\n"
      "    upgrade) cat \"$here/upgrade.err\" >&2; sleep \"$(cat \"$here/upgrade.sleep\")\"\n"
      "             exit \"$(cat \"$here/upgrade.rc\")\" ;;\n"
      "  esac\n"
      "done\n"
      "exit 2\n");
  fs::permissions(path_, fs::perms::owner_all);
  // Gives the script its answer files from the start, since it reads them with cat.
  set_list(0, "");
  set_upgrade(0, "");
}

void FakeInstaller::set_list(int exit_status, const std::string& output) {
  write_file(dir_ / "list.rc", std::to_string(exit_status));
  write_file(dir_ / "list.out", output);
}

void FakeInstaller::set_upgrade(int exit_status, const std::string& error_output, double seconds) {
  write_file(dir_ / "upgrade.rc", std::to_string(exit_status));
  write_file(dir_ / "upgrade.err", error_output);
  std::ostringstream sleep;
  sleep << seconds;
  write_file(dir_ / "upgrade.sleep", sleep.str());
}

std::vector<std::string> FakeInstaller::calls() const {
  std::vector<std::string> out;
  std::error_code ec;
  // The script creates the log on its first run, so no file means no calls.
  if (!fs::exists(dir_ / "calls.log", ec)) return out;
  std::istringstream in(read_file(dir_ / "calls.log"));
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

}  // namespace vilmep::testing
