#include "vilmep/session/confinement.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/files/files.hpp"
#include "base/process/process.hpp"
#include "base/process/program_table.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/env.hpp"
#include "vilmep/session/confined_secrets.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

// The system's folders: programs, libraries, their settings.
constexpr std::string_view kSystemFolders[] = {"/usr",   "/bin",    "/sbin", "/lib", "/lib32",
                                               "/lib64", "/libx32", "/etc",  "/opt", "/nix"};

// Where version managers and toolchains live in a home folder: a PATH entry below one of these
// brings the whole folder, and each one present is read.
constexpr std::string_view kHomeToolchains[] = {
    ".pyenv",     ".nvm",     ".cargo", ".rustup", ".rbenv", ".asdf",  ".volta",
    ".deno",      ".bun",     "go",     ".sdkman", ".fnm",   ".ghcup", ".local/bin",
    ".local/lib", ".juliaup", ".elan",  ".opam",   ".goenv", ".jenv",  ".nodenv"};

// Files in toolchain folders that hold logins.
constexpr std::string_view kToolchainSecrets[] = {".cargo/credentials", ".cargo/credentials.toml"};

// Folders that vanish with the command: its temporary files and its home folder's caches.
constexpr std::string_view kPrivateFolders[] = {"/tmp", "/var/tmp", "/dev/shm"};

constexpr std::size_t kMaxHiddenScan = 20000;

// Each private folder (/tmp, /var/tmp, /dev/shm, the home folder) holds at most this much.
constexpr std::uint64_t kPrivateFolderBytes = 2ULL << 30;
// The processes and threads a confined command and all it starts may hold at once.
constexpr unsigned kMaxProcesses = 4096;

bool readable_by_others(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return (st.st_mode & S_IROTH) && (st.st_mode & S_IXOTH);
  return st.st_mode & S_IROTH;
}

// What under `folder` others may not read (whole folders are not entered): bounded, links left
// alone (their targets are judged where they lie).
void scan_unreadable(const fs::path& folder, std::vector<std::string>& out, std::size_t& seen) {
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (++seen > kMaxHiddenScan) return;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (!readable_by_others(st)) {
      out.push_back(it->path().string());
    } else if (S_ISDIR(st.st_mode)) {
      scan_unreadable(it->path(), out, seen);
    }
  }
}

// /etc's files only their owner or group may read (the password hashes, ssh host keys, private
// TLS keys), found once per process.
const std::vector<std::string>& hidden_system_files() {
  static const std::vector<std::string> hidden = [] {
    std::vector<std::string> out;
    std::size_t seen = 0;
    scan_unreadable("/etc", out, seen);
    return out;
  }();
  return hidden;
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

std::vector<std::string> toolchain_folders(const fs::path& home) {
  std::set<std::string> folders;
  std::error_code ec;
  for (std::string_view name : kHomeToolchains) {
    if (fs::is_directory(home / name, ec)) folders.insert((home / name).string());
  }
  const char* path = std::getenv("PATH");
  for (const std::string& entry : text::split(path ? path : "", ":")) {
    if (entry.empty() || entry.front() != '/') continue;
    const fs::path normal = fs::path(entry).lexically_normal();
    // The home folder itself, however it is spelt ("~/", "~/."), brings none of it.
    const fs::path relative = normal.lexically_relative(home);
    if (!files::is_within(normal, home) || relative.empty() || relative == ".") continue;
    if (fs::is_directory(normal, ec)) folders.insert(toolchain_folder(home, normal).string());
  }
  return {folders.begin(), folders.end()};
}

std::optional<fs::path> home_folder() {
  try {
    fs::path home = files::home_directory().lexically_normal();
    if (!home.has_filename()) home = home.parent_path();  // "/home/u/" is "/home/u"
    if (home.is_absolute() && home != home.root_path()) return home;
  } catch (const std::runtime_error&) {
  }
  return std::nullopt;
}

// The folder a ".git" file names (a linked work tree), and its shared folder, which git reads.
void add_linked_repository(const fs::path& root, std::vector<std::string>& read) {
  std::error_code ec;
  const fs::path dot_git = root / ".git";
  if (!fs::is_regular_file(dot_git, ec)) return;
  std::string text;
  try {
    text = files::read_file(dot_git);
  } catch (const std::exception&) {
    return;
  }
  if (!text.starts_with("gitdir:")) return;
  fs::path git_dir(text::strip(text.substr(7)));
  if (git_dir.is_relative()) git_dir = root / git_dir;
  git_dir = git_dir.lexically_normal();
  read.push_back(git_dir.string());
  try {
    const std::string common = text::strip(files::read_file(git_dir / "commondir"));
    fs::path common_dir(common);
    if (common_dir.is_relative()) common_dir = git_dir / common_dir;
    read.push_back(common_dir.lexically_normal().string());
  } catch (const std::exception&) {
  }
}

std::mutex& checks_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, ConfinementCheck>& checks() {
  static std::map<std::string, ConfinementCheck> done;
  return done;
}

// A new empty folder of its own for the check's command (a project's parts are mounted in it),
// removed with the object.
struct CheckFolder {
  fs::path path;
  CheckFolder() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "vilmep-confinement-XXXXXX").string();
    if (!ec && ::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~CheckFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

ConfinementCheck run_check(const ConfinementSettings& settings, const std::string& program) {
  const CheckFolder folder;
  if (folder.path.empty())
    return {ConfinementState::kUnavailable, "no temporary folder could be made for the check"};
  process::Options options{.argv = {"true"}, .cwd = folder.path.string()};
  options.confinement = project_confinement(folder.path, settings);
  try {
    const process::Result result = process::run(options, {.timeout = std::chrono::seconds(30)});
    if (result.returncode == 0) return {ConfinementState::kReady, ""};
    std::string said = text::strip(result.err);
    if (said.empty()) said = fmt::format("it ended with status {}", result.returncode);
    return {ConfinementState::kUnavailable,
            fmt::format("{} could not confine a command: {}", program, said)};
  } catch (const process::SpawnError& e) {
    return {ConfinementState::kUnavailable,
            fmt::format("{} could not be started: {}", program, e.what())};
  }
}

// The texts of the list `name` of the settings group.
std::vector<std::string> text_list(const json::Json& group, const std::string& name) {
  std::vector<std::string> texts;
  const auto list = group.find(name);
  if (list == group.end() || !list->is_array()) return texts;
  for (const json::Json& item : *list) {
    if (item.is_string()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

// The absolute folders of the list `name` of the settings group.
std::vector<std::string> folder_list(const json::Json& group, const std::string& name) {
  std::vector<std::string> folders;
  for (const std::string& folder : text_list(group, name)) {
    const fs::path path(files::expand_user(folder));
    if (path.is_absolute()) folders.push_back(path.lexically_normal().string());
  }
  return folders;
}

std::string bwrap_setting_problem(const std::string& program, std::string_view what) {
  return fmt::format("the \"bwrap\" setting in ~/{} names {}, which {}", USER_SETTINGS_FILE,
                     text::quote_unprintable_name(program), what);
}

}  // namespace

ConfinementSettings confinement_settings(const json::Json& user_settings) {
  ConfinementSettings settings;
  if (!user_settings.is_object()) return settings;
  const auto group = user_settings.find("confinement");
  if (group == user_settings.end() || !group->is_object()) return settings;
  if (const auto enabled = group->find("enabled"); enabled != group->end())
    settings.enabled = !(enabled->is_boolean() && !enabled->get<bool>());
  if (const auto program = group->find("bwrap"); program != group->end() && program->is_string()) {
    const std::string& text = program->get_ref<const std::string&>();
    if (!text.empty()) settings.program = files::expand_user(text);
  }
  settings.read_folders = folder_list(*group, "read_folders");
  settings.write_folders = folder_list(*group, "write_folders");
  settings.keep_env = text_list(*group, "keep_env");
  return settings;
}

BubblewrapProgram bubblewrap_program(const ConfinementSettings& settings) {
  if (!settings.program) {
    if (std::optional<std::string> found = process::find_program("bwrap")) return {*found, ""};
    return {"", "bubblewrap (bwrap) is not installed in a folder of PATH that vilmep trusts"};
  }
  const std::string& program = *settings.program;
  if (program.front() != '/')
    return {"", bwrap_setting_problem(program, "is not an absolute path")};
  if (std::optional<std::string> reason = process::untrusted_program_reason(program))
    return {"", bwrap_setting_problem(program, *reason)};
  return {fs::path(program).lexically_normal().string(), ""};
}

process::Confinement project_confinement(const fs::path& root,
                                         const ConfinementSettings& settings) {
  process::Confinement c{.work_folder = root.string(),
                         .private_folder_bytes = kPrivateFolderBytes,
                         .max_processes = kMaxProcesses};
  if (BubblewrapProgram program = bubblewrap_program(settings); !program.path.empty())
    c.program = std::move(program.path);
  for (std::string_view name : {std::string_view(".git"), VILMEP_DIR, PROJECT_RC_FILE})
    c.sealed.push_back((root / name).string());
  // No repository may be made where there is none: the program's own git would then run its
  // hooks and settings. (A settings file made is put back by the settings guard.)
  c.kept_absent.push_back((root / ".git").string());
  for (std::string_view folder : kSystemFolders)
    c.read_folders.emplace_back(folder);
  for (std::string_view folder : kPrivateFolders)
    c.private_folders.emplace_back(folder);
  if (const std::optional<fs::path> home = home_folder()) {
    c.private_folders.push_back(home->string());
    for (std::string& folder : toolchain_folders(*home))
      c.read_folders.push_back(std::move(folder));
    for (std::string_view secret : kToolchainSecrets)
      c.hidden.push_back((*home / secret).string());
  }
  c.read_folders.insert(c.read_folders.end(), settings.read_folders.begin(),
                        settings.read_folders.end());
  c.write_folders = settings.write_folders;
  add_linked_repository(root, c.read_folders);
  const std::vector<std::string>& hidden = hidden_system_files();
  c.hidden.insert(c.hidden.end(), hidden.begin(), hidden.end());
  c.replaced_files = redacted_repository_settings(root);
  return c;
}

std::vector<std::string> confined_writable_folders(const fs::path& root,
                                                   const ConfinementSettings& settings) {
  std::vector<std::string> folders{root.string()};
  folders.insert(folders.end(), settings.write_folders.begin(), settings.write_folders.end());
  return folders;
}

ConfinementCheck check_confinement(const ConfinementSettings& settings) {
  if (!settings.enabled) return {ConfinementState::kOff, ""};
  const BubblewrapProgram program = bubblewrap_program(settings);
  if (program.path.empty()) return {ConfinementState::kUnavailable, program.problem};
  std::lock_guard lock(checks_mutex());
  auto [it, added] = checks().try_emplace(program.path);
  if (added) it->second = run_check(settings, program.path);
  return it->second;
}

std::string confinement_notice(const ConfinementCheck& check) {
  if (check.state != ConfinementState::kUnavailable) return "";
  return fmt::format(
      "\nCommands cannot be confined on this machine: {}.\nThe commands vilmep would run without "
      "asking (the project's tests, lint and build, the model's checks) now ask first, and are "
      "refused in full-auto and unattended runs. To confine them, install bubblewrap (Debian: "
      "apt install bubblewrap) and allow user namespaces (sysctl "
      "kernel.unprivileged_userns_clone=1, or kernel.apparmor_restrict_unprivileged_userns=0). "
      "Inside a container of your own, \"confinement\": {{\"enabled\": false}} in ~/{} runs "
      "them unconfined.",
      check.reason, USER_SETTINGS_FILE);
}

}  // namespace vilmep
