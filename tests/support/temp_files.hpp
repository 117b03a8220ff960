// Scratch files, environment variables and the current directory for tests, each put back
// when the helper goes out of scope.
//
//   TempDir dir;                                   // a new folder, removed at the end
//   ScopedEnv env;  env.set("HOME", dir.path());   // restored at the end
//   ScopedCwd cwd(dir.path());                     // back to the old directory at the end
//   write_file(dir / "a/b.txt", "text");
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vilmep::testing {

// A new empty folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Sets and unsets environment variables, putting back the previous values at the end.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// Changes the current directory, going back at the end.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path previous_;
};

// Writes `content` to `path`, creating its folder.
void write_file(const std::filesystem::path& path, std::string_view content);
// The whole content of `path`.
std::string read_file(const std::filesystem::path& path);

}  // namespace vilmep::testing
