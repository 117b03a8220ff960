#include "vilmep/confinement/confined_folders.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "base/files/files.hpp"
#include "base/text/pystr.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

// Where version managers and toolchains live in a home folder: a PATH entry below one of these
// brings the whole folder, and each one present is read.
constexpr std::string_view kHomeToolchains[] = {
    ".pyenv", ".nvm", ".cargo", ".rustup", ".rbenv", ".asdf", ".volta", ".deno", ".bun", "go",
    ".sdkman", ".fnm", ".ghcup", ".local/bin", ".local/lib", ".juliaup", ".elan", ".opam", ".goenv",
    ".jenv", ".nodenv",
    // mise's installs, and the virtualenvs poetry makes for the user's projects.
    ".local/share/mise", ".cache/pypoetry/virtualenvs"};

// Files of a cargo home that hold logins (its settings files are shown without them:
// toolchain_settings.hpp).
constexpr std::string_view kCargoCredentials[] = {"credentials", "credentials.toml"};

// Entries of one PATH folder examined for links, and the largest settings file read.
constexpr std::size_t kMaxEntriesPerFolder = 4096;
constexpr std::size_t kMaxSmallFileBytes = 1024 * 1024;

// How many folders up from a program its virtualenv may lie (venv/bin/program).
constexpr int kVenvDepth = 4;

// The real path of `path` when something exists there.
std::optional<fs::path> real_existing(const fs::path& path) {
  if (path.empty() || !path.is_absolute()) return std::nullopt;
  try {
    fs::path real = files::real_path(path);
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) return std::nullopt;
    return real;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// `path` lexically normal, without a trailing "/".
fs::path normal(const fs::path& path) {
  fs::path out = path.lexically_normal();
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

bool within_any(const fs::path& path, const std::vector<fs::path>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&path](const fs::path& folder) { return files::is_within(path, folder); });
}

std::optional<std::string> small_file(const fs::path& path) {
  try {
    return files::read_regular_file(path, kMaxSmallFileBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The folder a program at `real` (a real path) belongs to: the virtualenv holding it, else the
// prefix of a `bin` folder, else its own folder.
fs::path program_home(const fs::path& real) {
  fs::path up = real.parent_path();
  for (int i = 0; i < kVenvDepth && up != up.root_path(); ++i, up = up.parent_path()) {
    std::error_code ec;
    if (fs::is_regular_file(up / "pyvenv.cfg", ec)) return up;
  }
  if (real.parent_path().filename() == "bin") return real.parent_path().parent_path();
  return real.parent_path();
}

// The folder of `entry` (a PATH entry below `home`) to read: the toolchain folder holding it,
// else the entry itself.
fs::path toolchain_folder(const fs::path& home, const fs::path& entry) {
  const fs::path relative = entry.lexically_relative(home);
  for (std::string_view name : kHomeToolchains) {
    const fs::path toolchain(name);
    auto [end, rest] =
        std::mismatch(toolchain.begin(), toolchain.end(), relative.begin(), relative.end());
    if (end == toolchain.end()) return home / toolchain;
  }
  return entry;
}

// The folder of the PATH entry `entry` (outside the usual toolchain folders) to read: a version
// manager's shims folder (pyenv, rbenv,
// nodenv: <root>/shims beside <root>/versions; asdf: beside <root>/installs) brings the manager's
// root, wherever it lies: its shims run the manager's own programs and the versions it keeps.
fs::path manager_root(const fs::path& entry) {
  if (entry.filename() != "shims") return entry;
  const fs::path root = entry.parent_path();
  for (std::string_view kept : {"versions", "installs"}) {
    std::error_code ec;
    if (fs::is_directory(root / kept, ec)) return root;
  }
  return entry;
}

// The virtualenv whose `bin` folder is `real` (a real path): one that holds `activate`, beside
// the virtualenv's pyvenv.cfg. Its Python finds its modules through that file, in the
// virtualenv, whether or not it was activated.
std::optional<fs::path> venv_of_bin(const fs::path& real) {
  std::error_code ec;
  if (!fs::is_regular_file(real / "activate", ec)) return std::nullopt;
  const fs::path venv = real.parent_path();
  if (venv == real || !fs::is_regular_file(venv / "pyvenv.cfg", ec)) return std::nullopt;
  return venv;
}

// The folder the Python of a virtualenv lies in, from the "home" line of its pyvenv.cfg.
std::optional<fs::path> venv_python_home(const fs::path& venv) {
  const std::optional<std::string> cfg = small_file(venv / "pyvenv.cfg");
  if (!cfg) return std::nullopt;
  for (const std::string& line : text::split(*cfg, "\n")) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || text::strip(line.substr(0, eq)) != "home") continue;
    fs::path home = normal(text::strip(line.substr(eq + 1)));
    if (home.filename() == "bin") home = home.parent_path();
    return home;
  }
  return std::nullopt;
}

// Gathers the folders, each judged once.
class Collector {
 public:
  Collector(const FolderJudge& judge, const FolderSources& sources,
            const std::vector<fs::path>& shown)
      : judge_(judge), sources_(sources), shown_(shown), covered_(shown) {}

  bool covers(const fs::path& real) const { return within_any(real, covered_); }

  // The real path of `path` when something exists there, resolved once per gathering (the
  // programs of a PATH folder often lead to the same few places).
  const std::optional<fs::path>& real_path(const fs::path& path) {
    auto [it, added] = real_paths_.try_emplace(path);
    if (added) it->second = real_existing(path);
    return it->second;
  }

  // True the first time it is asked of the folder `real`.
  bool first_look(const fs::path& real) { return looked_at_.insert(real).second; }

  // Adds the folder at `written` (as given) when it exists and may be read; false when it is
  // left out (and named) or missing.
  bool add(const fs::path& written, std::string_view what) {
    const std::optional<fs::path> real = real_path(written);
    if (!real) return false;
    if (!covers(*real)) {
      if (const std::optional<std::string> why = judge_.refusal(*real)) {
        found_.left_out.push_back({written.string(), std::string(what), *why});
        return false;
      }
      found_.read.push_back(real->string());
      covered_.push_back(*real);
    }
    // The way it was written leads to the same place inside (a link there is shown as a link),
    // unless it lies in what is shown anyway.
    const fs::path as_written = normal(written);
    if (as_written != *real && !files::is_within(as_written, sources_.real_root) &&
        !within_any(as_written, shown_))
      found_.read.push_back(as_written.string());
    return true;
  }

  // Adds where the program at `real` (a real path outside what is covered) belongs: a
  // virtualenv comes with the Python it was made from.
  void add_program(const fs::path& real, std::string_view what) {
    if (covers(real)) return;
    const fs::path home = program_home(real);
    if (add_quietly(home)) {
      add_venv_python(home);
      return;
    }
    for (const fs::path& folder : {real.parent_path(), real}) {
      if (add_quietly(folder)) return;
    }
    if (const std::optional<std::string> why = judge_.refusal(real))
      found_.left_out.push_back({real.string(), std::string(what), *why});
  }

  // Adds the folder of the Python the virtualenv at `venv` was made from, when it is one.
  void add_venv_python(const fs::path& venv) {
    if (const std::optional<fs::path> python = venv_python_home(venv))
      add(*python, "the Python of a virtualenv");
  }

  void hide(const fs::path& path) {
    if (const std::optional<fs::path> real = real_path(path)) {
      if (std::find(found_.hidden.begin(), found_.hidden.end(), real->string()) ==
          found_.hidden.end())
        found_.hidden.push_back(real->string());
    }
  }

  ReadFolders take() {
    std::vector<std::string> unique;
    for (std::string& path : found_.read) {
      if (std::find(unique.begin(), unique.end(), path) == unique.end())
        unique.push_back(std::move(path));
    }
    found_.read = std::move(unique);
    return std::move(found_);
  }

 private:
  bool add_quietly(const fs::path& real) {
    if (covers(real)) return true;
    if (judge_.refusal(real)) return false;
    found_.read.push_back(real.string());
    covered_.push_back(real);
    return true;
  }

  const FolderJudge& judge_;
  const FolderSources& sources_;
  const std::vector<fs::path>& shown_;
  std::vector<fs::path> covered_;
  ReadFolders found_;
  std::map<fs::path, std::optional<fs::path>> real_paths_;
  std::set<fs::path> looked_at_;
};

// The absolute entries of PATH, lexically normal.
std::vector<fs::path> path_entries(const std::string& variable) {
  std::vector<fs::path> entries;
  for (const std::string& entry : text::split(variable, ":")) {
    if (entry.empty() || entry.front() != '/') continue;
    entries.push_back(normal(entry));
  }
  return entries;
}

// Where the links in the PATH folder `folder` (a real path) lead, for those that lead outside
// what is covered (pipx: ~/.local/bin/x -> ~/.local/share/pipx/venvs/x/bin/x).
void add_link_targets(const fs::path& folder, Collector& collector) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::size_t seen = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (++seen > kMaxEntriesPerFolder) break;
    if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
    const fs::path path = folder / entry->d_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (const std::optional<fs::path> target = collector.real_path(path))
      collector.add_program(*target, "where a program in PATH leads");
  }
  ::closedir(dir);
}

void hide_cargo_secrets(const fs::path& cargo_home, Collector& collector) {
  for (std::string_view name : kCargoCredentials)
    collector.hide(cargo_home / name);
}

}  // namespace

FolderJudge::FolderJudge(const fs::path& home, const std::vector<fs::path>& files) {
  const auto real = [](const fs::path& path) {
    try {
      return files::real_path(path);
    } catch (const std::exception&) {
      return normal(path);
    }
  };
  home_ = real(home);
  for (const fs::path& file : files)
    settings_files_.push_back(real(file));
}

std::optional<std::string> FolderJudge::refusal(const fs::path& real) const {
  if (real == home_) return "it is your home folder";
  if (files::is_within(home_, real)) return "it holds your home folder";
  for (const fs::path& file : settings_files_) {
    if (files::is_within(file, real))
      return fmt::format("it holds your settings file {}", file.string());
  }
  return std::nullopt;
}

FolderSources sources_from_environment(const fs::path& home, const fs::path& real_root) {
  const auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  return {.home = normal(home),
          .real_root = real_root,
          .path_variable = variable("PATH"),
          .virtual_env = variable("VIRTUAL_ENV"),
          .conda_prefix = variable("CONDA_PREFIX"),
          .cargo_home = variable("CARGO_HOME")};
}

ReadFolders find_read_folders(const FolderSources& sources, const FolderJudge& judge,
                              const std::vector<fs::path>& shown) {
  Collector collector(judge, sources, shown);
  for (std::string_view name : kHomeToolchains)
    collector.add(sources.home / name, "a toolchain folder");
  const std::vector<fs::path> entries = path_entries(sources.path_variable);
  for (const fs::path& entry : entries) {
    const bool in_home = files::is_within(entry, sources.home);
    const fs::path folder = in_home ? toolchain_folder(sources.home, entry) : entry;
    const fs::path root = folder == entry ? manager_root(entry) : folder;
    // A root that may not be read is named, and its shims are read all the same.
    if (root == folder || !collector.add(root, "the version manager a PATH folder's shims run"))
      collector.add(folder, "a PATH folder");
  }
  for (const fs::path& entry : entries) {
    const std::optional<fs::path> real = collector.real_path(entry);
    if (real && collector.first_look(*real) && !within_any(*real, shown) && !judge.refusal(*real))
      add_link_targets(*real, collector);
  }
  // A virtualenv's bin in PATH is that virtualenv, activated or not (VIRTUAL_ENV unset).
  for (const fs::path& entry : entries) {
    const std::optional<fs::path> real = collector.real_path(entry);
    if (!real) continue;
    if (const std::optional<fs::path> venv = venv_of_bin(*real)) {
      if (collector.add(*venv, "the virtualenv of a PATH folder")) collector.add_venv_python(*venv);
    }
  }
  if (!sources.virtual_env.empty()) {
    if (collector.add(sources.virtual_env, "the activated virtualenv"))
      collector.add_venv_python(sources.virtual_env);
  }
  if (!sources.conda_prefix.empty())
    collector.add(sources.conda_prefix, "the activated conda environment");
  for (const std::string& folder : sources.read_folders)
    collector.add(folder, "a folder of \"read_folders\"");
  for (const fs::path& folder : sources.enclosing)
    collector.add(folder, "the workspace or repository that holds the project");
  hide_cargo_secrets(sources.home / ".cargo", collector);
  if (!sources.cargo_home.empty()) hide_cargo_secrets(sources.cargo_home, collector);
  return collector.take();
}

std::optional<fs::path> home_toolchain_holding(const fs::path& home, const fs::path& path) {
  for (std::string_view name : kHomeToolchains) {
    const fs::path folder = normal(home) / name;
    if (files::is_within(path, folder)) return folder;
  }
  return std::nullopt;
}

std::vector<std::string> judged_write_folders(const std::vector<std::string>& folders,
                                              const FolderJudge& judge,
                                              std::vector<LeftOutFolder>& left_out) {
  std::vector<std::string> allowed;
  for (const std::string& folder : folders) {
    fs::path real;
    try {
      real = files::real_path(fs::path(folder));
    } catch (const std::exception&) {
      continue;
    }
    if (const std::optional<std::string> why = judge.refusal(real)) {
      left_out.push_back({folder, "a folder of \"write_folders\"", *why});
      continue;
    }
    allowed.push_back(real.string());
  }
  return allowed;
}

}  // namespace vilmep
