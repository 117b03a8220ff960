// The files of a project that programs load before anything of their own: package manifests and
// lock files (whose scripts a package manager runs: an npm `prepare`), build files, what Python
// loads at its start (`.pth` files, sitecustomize, usercustomize) and what pytest loads first
// (conftest.py), the files that choose a toolchain or its settings (.python-version,
// rust-toolchain, .nvmrc, .tool-versions, mise.toml, .npmrc), the configuration files test and
// build tools run as code (jest.config.js), the programs in node_modules/.bin and a virtualenv's
// bin folder, and hook folders. A question that lists what was written names these before any
// count, so that a thousand decoys cannot bury a package.json.
//
//   if (loaded_first("web/package.json")) ...   // true
//
// Judged by the path alone (relative to the project root, lexically normalised). Pure.
#pragma once

#include <string_view>

namespace vilmep {

// Whether a program the user runs in the project may load the file at `path` before anything else
// it was asked to run.
bool loaded_first(std::string_view path);

}  // namespace vilmep
