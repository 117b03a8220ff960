// A package installer for tests: a small shell script in a temporary folder that answers
// "list" and "upgrade" as scripted and records every call.
//
//   FakeInstaller installer;
//   installer.set_list(0, "vilmep 0.1.0\n");
//   installer.set_upgrade(1, "network down");     // exit status, standard error
//   env.set("VILMEP_INSTALLER", installer.path().string());
//   ... installer.calls() == {"list", "upgrade vilmep"}
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_files.hpp"

namespace vilmep::testing {

class FakeInstaller {
 public:
  // The script is named `name` inside its own temporary folder.
  explicit FakeInstaller(const std::string& name = "fakeinst");

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  void set_list(int exit_status, const std::string& output);
  // The upgrade writes `error_output` to standard error, waits `seconds`, then exits.
  void set_upgrade(int exit_status, const std::string& error_output, double seconds = 0);

  // The arguments of each call, joined by blanks, in order.
  std::vector<std::string> calls() const;

 private:
  TempDir dir_;
  std::filesystem::path path_;
};

}  // namespace vilmep::testing
