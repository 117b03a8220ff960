// A project in a git repository and a home folder of its own, holding the user's secrets where
// they lie (~/.gitconfig, ~/.git-credentials, a key in ~/.ssh, the repository's settings,
// .vilmep/mcp.json, a git settings file of a dotfiles folder in the project that
// ~/.config/git/config leads to), and other names of them in the project: hard links, symbolic
// links and, as root, bind mounts of a file and of folders; and a file of the project's own with
// two names. For the tests of what the model's readers get of each.
//
//   class MyTest : public SecretFilesProject {};
//   for (const SecretName& name : names()) { ... view_file(name.path) ... }
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "base/process/process.hpp"

#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/vilmep/confinement/test_mounts.hpp"

namespace vilmep::testing {

// What a reader gets at a name: a refusal, the copy a confined command reads (rebuilt without
// secrets), or the file as it is.
enum class Reading { kRefused, kRebuilt, kAsIs };

// A name in the project of one of the secrets (or of a file of the project's), and what a reader
// gets there.
struct SecretName {
  std::string path;  // relative to the project
  Reading reading;
  std::vector<std::string> shown;  // what the reader's text holds
};

class SecretFilesProject : public ::testing::Test {
 protected:
  // Every secret the files hold; none may reach a reader.
  static constexpr const char* kSecrets[] = {"HOME-SECRET-1", "HOME-SECRET-2", "REPO-SECRET-3",
                                             "REPO-SECRET-4", "OWN-SECRET-5",  "DOT-SECRET-6",
                                             "SSH-SECRET-7"};

  SecretFilesProject() {
    namespace fs = std::filesystem;
    fs::create_directories(project());
    fs::create_directories(home() / ".config/git");
    env_.set("HOME", home().string());
    for (const char* name : {"XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_DIR",
                             "GIT_COMMON_DIR", "CARGO_HOME"})
      env_.unset(name);
    write_file(home() / ".gitconfig",
               "[url \"https://u:HOME-SECRET-1@h.example/\"]\n\tinsteadOf = https://h.example/\n"
               "[credential]\n\thelper = store\n");
    write_file(home() / ".git-credentials", "https://u:HOME-SECRET-2@h.example\n");
    // A secret of the home folder that is none of git's or vilmep's files.
    write_file(home() / ".ssh/id_ed25519", "SSH-SECRET-7\n");
    EXPECT_EQ(process::run({.argv = {"git", "init", "-q", project().string()}}).returncode, 0);
    write_file(project() / ".git/config",
               "[core]\n\tbare = false\n"
               "[remote \"origin\"]\n\turl = https://x:REPO-SECRET-3@h.example/r.git\n"
               "[credential]\n\thelper = \"!f() { echo password=REPO-SECRET-4; }; f\"\n");
    write_file(project() / ".vilmep/mcp.json",
               R"({"mcpServers": {"s": {"command": "s", "env": {"KEY": "OWN-SECRET-5"}}}})");
    // A dotfiles folder in the project that git reads as the user's settings.
    write_file(project() / "dotfiles/gitconfig",
               "[url \"https://u:DOT-SECRET-6@d.example/\"]\n\tinsteadOf = https://d.example/\n");
    fs::create_symlink(project() / "dotfiles/gitconfig", home() / ".config/git/config");
    // Other names: hard links, and symbolic links that stay inside the project.
    fs::create_hard_link(home() / ".gitconfig", project() / "hard-gitconfig");
    fs::create_hard_link(home() / ".git-credentials", project() / "hard-credentials");
    fs::create_hard_link(project() / ".vilmep/mcp.json", project() / "hard-mcp.json");
    fs::create_symlink(".git/config", project() / "linked-config");
    fs::create_symlink("dotfiles/gitconfig", project() / "linked-dotfile");
    // A file of the project's with two names reads as it is by both.
    write_file(project() / "notes.txt", "plain notes\n");
    fs::create_hard_link(project() / "notes.txt", project() / "notes-again.txt");
    session_ = std::make_unique<SessionFixture>(project());
  }

  std::filesystem::path project() const { return dir_ / "project"; }
  std::filesystem::path home() const { return dir_ / "home"; }

  // Bind mounts (root only): ~/.git-credentials at bound-credentials, the home folder at
  // bound-home/, vilmep's folder at bound-own/. Answers why they cannot be made, "" when made.
  std::string bind_mounts() {
    namespace fs = std::filesystem;
    const struct {
      fs::path from;
      const char* at;
    } binds[] = {{home() / ".git-credentials", "bound-credentials"},
                 {home(), "bound-home"},
                 {project() / ".vilmep", "bound-own"}};
    for (const auto& bind : binds) {
      const fs::path at = project() / bind.at;
      if (fs::is_directory(bind.from)) {
        fs::create_directories(at);
      } else {
        write_file(at, "");
      }
      if (::mount(bind.from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return std::string("no bind mount can be made: ") + std::strerror(errno);
      mounts_.push_back(std::make_unique<Mounted>());
      mounts_.back()->at = at;
    }
    return "";
  }

  // Each name of a secret in the project, with what a reader gets there.
  static std::vector<SecretName> names(bool with_mounts) {
    std::vector<SecretName> names = {
        {".git/config", Reading::kRebuilt, {"https://h.example/r.git", "bare = false"}},
        {"linked-config", Reading::kRebuilt, {"https://h.example/r.git"}},
        {"dotfiles/gitconfig", Reading::kRebuilt, {"https://d.example/"}},
        {"linked-dotfile", Reading::kRebuilt, {"https://d.example/"}},
        {"hard-gitconfig", Reading::kRefused, {}},
        {"hard-credentials", Reading::kRefused, {}},
        {"hard-mcp.json", Reading::kRefused, {}},
        {".vilmep/mcp.json", Reading::kRefused, {}},
        {"notes-again.txt", Reading::kAsIs, {"plain notes\n"}},
    };
    if (with_mounts) {
      names.push_back({"bound-credentials", Reading::kRefused, {}});
      names.push_back({"bound-home/.gitconfig", Reading::kRefused, {}});
      names.push_back({"bound-home/.ssh/id_ed25519", Reading::kRefused, {}});
      names.push_back({"bound-own/mcp.json", Reading::kRefused, {}});
    }
    return names;
  }

  TempDir dir_;
  ScopedEnv env_;
  std::unique_ptr<SessionFixture> session_;
  std::vector<std::unique_ptr<Mounted>> mounts_;  // unmounted first
};

}  // namespace vilmep::testing
