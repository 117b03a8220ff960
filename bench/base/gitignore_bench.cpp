// Matching speed: paths checked per second against a long ignore list of the kind a project
// ignore file holds (folder names, extensions, a few prefixes, anchored and "**" patterns),
// and the cost of compiling that list.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fswalk/fswalk.hpp"
#include "base/gitignore/gitignore.hpp"

#include "bench_tree.hpp"

namespace {

// Joins a comment and a blank line, 76 folder names, 108 extensions and 18 mixed patterns: 204
// lines in all. Order matters, since under gitignore rules the last matching line decides: the
// negations stand at the end, after the patterns they take back.
std::vector<std::string> long_ignore_list() {
  std::vector<std::string> lines = {"# editors, tools, outputs", ""};
  for (const char* folder : {".git",          ".svn",          ".hg",           ".vscode",
                             ".idea",         ".atom",         ".settings",     "nbproject",
                             ".vs",           ".Trashes",      "node_modules",  "bower_components",
                             "vendor",        "jspm_packages", ".pnpm-store",   ".yarn",
                             ".cargo",        "dist",          "build",         "out",
                             "target",        "bin",           "obj",           "lib",
                             ".parcel-cache", ".serverless",   ".terraform",    "tmp",
                             "temp",          ".temp",         ".tmp",          ".cache",
                             ".sass-cache",   "logs",          ".config",       "coverage",
                             ".nyc_output",   ".jest",         ".pytest_cache", ".hypothesis",
                             ".tox",          ".nox",          "test-results",  "reports",
                             "docs",          "_site",         ".next",         ".nuxt",
                             ".gradle",       ".android",      "Pods",          "xcuserdata",
                             ".expo",         ".dart_tool",    ".vite",         "__pycache__",
                             "env",           "venv",          ".venv",         ".ruff_cache",
                             ".mypy_cache",   ".bundle",       ".m2",           "blib",
                             "dist-newstyle", ".stack-work",   "_build",        "deps",
                             ".dvc",          "mlruns",        "wandb",         ".godot",
                             ".docker",       ".vagrant",      ".devcontainer", ".kube"}) {
    // The trailing slash limits the pattern to folders: "build" becomes "build/", which leaves a
    // plain file named build alone.
    lines.push_back(std::string(folder) + "/");
  }
  for (const char* ext :
       {"swp",         "dll",    "exe",   "o",      "obj",     "so",   "dylib",     "class",
        "jar",         "nupkg",  "pdb",   "ilk",    "idb",     "log",  "bak",       "orig",
        "tmp",         "pem",    "key",   "crt",    "p12",     "lcov", "cover",     "pbxuser",
        "tsbuildinfo", "egg",    "phar",  "bs",     "test",    "beam", "unityproj", "sln",
        "uproject",    "uasset", "umap",  "sqlite", "sqlite3", "db",   "mdb",       "sql",
        "dmp",         "dat",    "fdb",   "ibd",    "frm",     "bin",  "out",       "app",
        "msi",         "apk",    "ipa",   "deb",    "rpm",     "pkg",  "iso",       "img",
        "dmg",         "elf",    "a",     "lo",     "zip",     "tar",  "tar.gz",    "tgz",
        "tar.bz2",     "7z",     "rar",   "gz",     "bz2",     "xz",   "zst",       "png",
        "jpg",         "jpeg",   "gif",   "bmp",    "tif",     "tiff", "ico",       "webp",
        "mp4",         "mov",    "avi",   "mkv",    "webm",    "mp3",  "wav",       "flac",
        "ogg",         "pdf",    "doc",   "docx",   "xls",     "xlsx", "ppt",       "pptx",
        "psd",         "ai",     "blend", "fbx",    "ttf",     "otf",  "woff",      "woff2",
        "eot",         "pfx",    "cer",   "der"}) {
    // Some lines overlap: "tar.gz" gives "*.tar.gz", whose files "*.gz" matches too.
    lines.push_back(std::string("*.") + ext);
  }
  // Shapes the two loops above do not make: a wildcard inside a name, a character class, a leading
  // slash that anchors to the root, "**" across folders, and negation with "!".
  for (const char* other :
       {"*.sublime-*", "*~", ".DS_Store", "Thumbs.db", "npm-debug.log*", "yarn-error.log*", ".env",
        ".env.*", "*.local.json", "*.py[cod]", "*$py.class", "*.egg-info/", "Dockerfile.*",
        "/config.local.js", "docs/**/*.tmp", "**/generated/**/*.c", "!keep.log",
        "!**/dist/keep/"}) {
    lines.push_back(other);
  }
  return lines;
}

// Walks the tree on the first call and keeps the result for later ones. No exclude callback is
// passed, so that files in ignored folders are listed too and the matcher has paths to reject.
const std::vector<std::string>& tree_paths() {
  static const std::vector<std::string> paths = fswalk::list_files(bench_tree::get().root);
  return paths;
}

void BM_GitignoreMatchPaths(benchmark::State& state) {
  // Compiled before the loop, as the paths are listed before it, so that the timing covers
  // matching alone; BM_GitignoreCompile times this step.
  const gitignore::Matcher matcher(long_ignore_list());
  const std::vector<std::string>& paths = tree_paths();
  std::size_t excluded = 0;
  for (auto _ : state) {
    // Reset on each pass so that the counter reports one pass; otherwise the total would grow with
    // the iteration count.
    excluded = 0;
    for (const std::string& path : paths)
      excluded += matcher.matches(path);
  }
  // One iteration checks every path: 10 iterations over 50,000 paths count as 500,000 items, from
  // which the library derives paths per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * paths.size()));
  state.counters["paths"] = static_cast<double>(paths.size());
  state.counters["excluded"] = static_cast<double>(excluded);
  // Counts lines, not rules: the 204 include the comment and the blank line.
  state.counters["patterns"] = static_cast<double>(long_ignore_list().size());
}
BENCHMARK(BM_GitignoreMatchPaths)->Unit(benchmark::kMillisecond);

void BM_GitignoreCompile(benchmark::State& state) {
  // Built once up front, so that string building stays out of the compile time.
  const std::vector<std::string> lines = long_ignore_list();
  for (auto _ : state) {
    gitignore::Matcher matcher(lines);
    // Keeps the otherwise unused matcher from being optimised away; its destruction at the end of
    // the body is timed as well.
    benchmark::DoNotOptimize(matcher);
  }
}
BENCHMARK(BM_GitignoreCompile)->Unit(benchmark::kMicrosecond);

}  // namespace
