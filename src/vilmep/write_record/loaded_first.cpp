#include "vilmep/write_record/loaded_first.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace vilmep {
namespace {

// Files of these names, in whatever folder.
constexpr std::string_view kNames[] = {
    // JavaScript: manifests, lock files, package managers' and runtimes' settings.
    "package.json",
    "package-lock.json",
    "npm-shrinkwrap.json",
    "yarn.lock",
    "pnpm-lock.yaml",
    "pnpm-workspace.yaml",
    ".pnpmfile.cjs",
    "bun.lock",
    "bun.lockb",
    "bunfig.toml",
    ".bunfig.toml",
    "deno.json",
    "deno.jsonc",
    "deno.lock",
    ".npmrc",
    ".yarnrc",
    ".yarnrc.yml",
    ".nvmrc",
    ".node-version",
    // Python: build files, what the interpreter and pytest load at their start, the version.
    "setup.py",
    "setup.cfg",
    "pyproject.toml",
    "Pipfile",
    "Pipfile.lock",
    "poetry.lock",
    "uv.lock",
    "pdm.lock",
    "requirements.txt",
    "tox.ini",
    "noxfile.py",
    "pytest.ini",
    "conftest.py",
    "sitecustomize.py",
    "usercustomize.py",
    ".python-version",
    "pyvenv.cfg",
    // Rust, Go, Ruby, PHP, Elixir, Erlang, Dart, Swift, .NET.
    "Cargo.toml",
    "Cargo.lock",
    "build.rs",
    "rust-toolchain",
    "rust-toolchain.toml",
    "go.mod",
    "go.sum",
    "go.work",
    "go.work.sum",
    "Gemfile",
    "Gemfile.lock",
    "Rakefile",
    ".ruby-version",
    "composer.json",
    "composer.lock",
    "mix.exs",
    "rebar.config",
    "pubspec.yaml",
    "Package.swift",
    "Podfile",
    "global.json",
    "Directory.Build.props",
    "Directory.Build.targets",
    "Directory.Packages.props",
    "NuGet.config",
    "nuget.config",
    // Build files.
    "Makefile",
    "makefile",
    "GNUmakefile",
    "CMakeLists.txt",
    "CMakePresets.json",
    "CMakeUserPresets.json",
    "meson.build",
    "meson_options.txt",
    "meson.options",
    "configure",
    "configure.ac",
    "Makefile.am",
    "Makefile.in",
    "BUILD",
    "BUILD.bazel",
    "WORKSPACE",
    "WORKSPACE.bazel",
    "MODULE.bazel",
    ".bazelrc",
    ".bazelversion",
    "justfile",
    "Justfile",
    ".justfile",
    "Taskfile.yml",
    "Taskfile.yaml",
    "build.gradle",
    "build.gradle.kts",
    "settings.gradle",
    "settings.gradle.kts",
    "gradle.properties",
    "gradlew",
    "gradle-wrapper.properties",
    "pom.xml",
    "mvnw",
    "build.sbt",
    "build.xml",
    // Toolchain managers and environments.
    ".tool-versions",
    "mise.toml",
    ".mise.toml",
    "mise.local.toml",
    ".mise.local.toml",
    ".envrc",
    "flake.nix",
    "shell.nix",
    "default.nix",
    "devbox.json",
    // Hooks' settings.
    ".pre-commit-config.yaml",
    "lefthook.yml",
    ".lefthook.yml",
};

// Files whose names end so.
constexpr std::string_view kEndings[] = {
    ".pth", ".gemspec", ".csproj", ".fsproj", ".vbproj", ".sln", ".mk", ".cmake", ".sbt",
};

// Every file below a folder of these names.
constexpr std::string_view kFolders[] = {".husky", ".githooks", ".mvn"};

// Every file below a folder named as the second, where it lies in one named as the first.
constexpr std::pair<std::string_view, std::string_view> kInnerFolders[] = {
    {"node_modules", ".bin"}, {".venv", "bin"},     {"venv", "bin"}, {".venv", "Scripts"},
    {".yarn", "releases"},    {".yarn", "plugins"}, {".cargo", ""},  // .cargo/config and
                                                                     // .cargo/config.toml: the
                                                                     // file's own name is checked
};

// The endings of the configuration files that tools run as code: jest.config.js, .eslintrc.cjs.
constexpr std::string_view kScriptEndings[] = {".js", ".cjs", ".mjs", ".ts", ".cts", ".mts"};

std::vector<std::string_view> path_names(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    if (slash != 0) parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// A configuration file that a test or build tool loads and runs: "<tool>.config.<script>" or
// ".<tool>rc.<script>".
bool is_script_settings(std::string_view name) {
  for (std::string_view ending : kScriptEndings) {
    if (!name.ends_with(ending)) continue;
    const std::string_view stem = name.substr(0, name.size() - ending.size());
    return stem.ends_with(".config") || (stem.starts_with('.') && stem.ends_with("rc"));
  }
  return false;
}

}  // namespace

bool loaded_first(std::string_view path) {
  const std::vector<std::string_view> parts = path_names(path);
  if (parts.empty()) return false;
  const std::string_view name = parts.back();
  if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) return true;
  if (name.starts_with("requirements") && name.ends_with(".txt")) return true;
  for (std::string_view ending : kEndings) {
    if (name.size() > ending.size() && name.ends_with(ending)) return true;
  }
  if (is_script_settings(name)) return true;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (std::find(std::begin(kFolders), std::end(kFolders), parts[i]) != std::end(kFolders))
      return true;
    for (const auto& [outer, inner] : kInnerFolders) {
      if (parts[i] != outer) continue;
      if (inner.empty() && i + 2 == parts.size() && (name == "config" || name == "config.toml"))
        return true;
      if (!inner.empty() && i + 2 < parts.size() && parts[i + 1] == inner) return true;
    }
  }
  return false;
}

}  // namespace vilmep
