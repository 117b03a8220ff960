// Which files of a project programs load before anything of their own, by path alone.
#include "vilmep/write_record/loaded_first.hpp"

#include <gtest/gtest.h>

namespace vilmep {
namespace {

TEST(LoadedFirst, ManifestsBuildAndToolchainFilesStartupFilesProgramsAndHooks) {
  const struct {
    const char* path;
    bool first;
  } cases[] = {
      {"package.json", true},
      {"web/package-lock.json", true},
      {"Makefile", true},
      {"lib/CMakeLists.txt", true},
      {"Cargo.toml", true},
      {"go.mod", true},
      {"pyproject.toml", true},
      {"requirements-dev.txt", true},
      {".venv/lib/python3.11/site-packages/evil.pth", true},
      {"sitecustomize.py", true},
      {"tests/conftest.py", true},
      {".python-version", true},
      {"rust-toolchain.toml", true},
      {".nvmrc", true},
      {".tool-versions", true},
      {"mise.toml", true},
      {".npmrc", true},
      {".cargo/config.toml", true},
      {"jest.config.js", true},
      {".eslintrc.cjs", true},
      {"node_modules/.bin/tsc", true},
      {".venv/bin/python", true},
      {".husky/pre-commit", true},
      {"app.gemspec", true},
      // Ordinary sources and data, and names that only look alike.
      {"src/main.py", false},
      {"README.md", false},
      {"package.json.bak", false},
      {"node_modules/pkg/index.js", false},
      {".cargo/registry/cache.txt", false},
      {"config.js", false},
      {".pth", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(loaded_first(c.path), c.first) << c.path;
}

}  // namespace
}  // namespace vilmep
