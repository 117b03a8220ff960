#include "vilmep/confinement/confinement.hpp"

#include <algorithm>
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
#include "base/git/git.hpp"
#include "base/process/process.hpp"
#include "base/process/program_table.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/confinement/confined_home.hpp"
#include "vilmep/confinement/confined_secrets.hpp"
#include "vilmep/confinement/protected_mounts.hpp"
#include "vilmep/confinement/protected_names.hpp"
#include "vilmep/confinement/toolchain_settings.hpp"
#include "vilmep/confinement/workspace_roots.hpp"
#include "vilmep/env.hpp"
#include "vilmep/mebibytes.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/write_record/command_overlay.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

// Folders that vanish with the command: its temporary files.
constexpr std::string_view kPrivateFolders[] = {"/tmp", "/var/tmp", "/dev/shm"};
constexpr std::string_view kTemporaryFolder = "/tmp";
// Where a member of a Cargo workspace builds, in its home.
constexpr std::string_view kCargoBuildFolder = ".cache/cargo-target";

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

std::optional<fs::path> home_folder() {
  try {
    fs::path home = files::home_directory().lexically_normal();
    if (!home.has_filename()) home = home.parent_path();  // "/home/u/" is "/home/u"
    if (home.is_absolute() && home != home.root_path()) return home;
  } catch (const std::runtime_error&) {
  }
  return std::nullopt;
}

// The user's git identity, read once per home folder by vilmep's own git.
git::Identity user_identity(const fs::path& home) {
  static std::mutex mutex;
  static std::map<std::string, git::Identity> known;
  std::lock_guard lock(mutex);
  auto [it, added] = known.try_emplace(home.string());
  if (added) {
    try {
      it->second = git::global_identity();
    } catch (const std::exception&) {
      // No git: the home gets no identity.
    }
  }
  return it->second;
}

process::Network process_network(NetworkSetting setting) {
  switch (setting) {
    case NetworkSetting::kNone:
      return process::Network::kNone;
    case NetworkSetting::kLoopback:
      return process::Network::kLoopback;
    case NetworkSetting::kAll:
      return process::Network::kOutside;
    case NetworkSetting::kAllAndLoopback:
      return process::Network::kOutsideAndLoopback;
  }
  return process::Network::kNone;
}

// `path` (a real path) as a confined command of the project at `root` (whose real path is
// `real_root`) reaches it: through the project when it lies inside, else at its own path.
fs::path as_seen(const fs::path& path, const fs::path& root, const fs::path& real_root) {
  if (files::is_within(path, real_root)) return root / path.lexically_relative(real_root);
  return path;
}

// The user's settings files, hidden in a project that holds them (the home folder or a folder
// above it; no folder shown besides may hold them). One made there is never applied
// (write_report.hpp).
void hide_settings_files(const std::vector<fs::path>& files, const fs::path& root,
                         const fs::path& real_root, process::Confinement& c) {
  for (const fs::path& file : files) {
    fs::path real;
    try {
      real = files::real_path(file);
    } catch (const std::exception&) {
      continue;
    }
    if (!files::is_within(real, real_root)) continue;
    struct stat st {};
    if (::lstat(real.c_str(), &st) == 0)
      c.hidden.push_back(as_seen(real, root, real_root).string());
  }
}

// What the own home shown at `home` must hold for the mounts whose places lie in it: each mount
// point, and the read paths that are links there, which are made as those links (not mounted).
struct OwnHomePlaces {
  std::vector<MountPoint> points;
  std::vector<std::string> links;
};

OwnHomePlaces own_home_places(const fs::path& home, const process::Confinement& c) {
  std::vector<fs::path> mounts{home, fs::path(c.work_folder)};
  for (const std::string& path : c.read_folders)
    mounts.emplace_back(path);
  for (const std::string& path : c.write_folders)
    mounts.emplace_back(path);
  // The mount that holds `place` when it is mounted: the deepest one above it.
  const auto holder = [&mounts](const fs::path& place) {
    fs::path deepest;
    for (const fs::path& mount : mounts) {
      if (mount != place && files::is_within(place, mount) &&
          mount.native().size() > deepest.native().size())
        deepest = mount;
    }
    return deepest;
  };
  OwnHomePlaces places;
  std::vector<MountPoint>& points = places.points;
  const auto in_home = [&](const fs::path& place) {
    return place != home && files::is_within(place, home) && holder(place) == home;
  };
  const auto kind_of = [](const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec) ? MountPointKind::kFolder : MountPointKind::kFile;
  };
  for (const std::string& path : c.read_folders) {
    if (!in_home(path)) continue;
    std::error_code ec;
    const fs::path relative = fs::path(path).lexically_relative(home);
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
      points.push_back({relative.string(), MountPointKind::kLink, fs::read_symlink(path, ec)});
      places.links.push_back(path);
    } else {
      points.push_back({relative.string(), kind_of(path)});
    }
  }
  for (const std::string& path : c.write_folders) {
    if (in_home(path))
      points.push_back({fs::path(path).lexically_relative(home).string(), MountPointKind::kFolder});
  }
  if (in_home(c.work_folder))
    points.push_back(
        {fs::path(c.work_folder).lexically_relative(home).string(), MountPointKind::kFolder});
  for (const std::string& path : c.hidden) {
    if (in_home(path))
      points.push_back({fs::path(path).lexically_relative(home).string(), kind_of(path)});
  }
  // A settings file shown in the home folder (toolchain_settings.hpp) is a file there.
  for (const process::ReplacedFile& file : c.replaced_files) {
    if (in_home(file.path))
      points.push_back(
          {fs::path(file.path).lexically_relative(home).string(), MountPointKind::kFile});
  }
  return places;
}

// Shows the project's own home at `home` when it can be made, else a private one.
void add_home(const fs::path& home, const fs::path& real_root, bool own_home,
              ConfinementView& view) {
  process::Confinement& c = view.confinement;
  if (own_home) {
    try {
      const fs::path own = prepare_confined_home(real_root, user_identity(home));
      c.bound_folders.push_back({own.string(), home.string()});
      view.own_home = own.string();
      return;
    } catch (const std::exception& e) {
      view.home_problem = e.what();
    }
  }
  c.private_folders.push_back(home.string());
}

// `own_files`: protected_files(root), when the caller has them already.
ConfinementView compose(const fs::path& root, const ConfinementSettings& settings, bool own_home,
                        std::optional<std::vector<ProtectedFile>> own_files = std::nullopt) {
  ConfinementView view;
  process::Confinement& c = view.confinement;
  if (BubblewrapProgram program = bubblewrap_program(settings); !program.path.empty())
    c.program = std::move(program.path);
  c.work_folder = root.string();
  c.network = process_network(settings.network);
  c.private_folder_bytes = kPrivateFolderBytes;
  c.max_processes = kMaxProcesses;
  fs::path real_root = root;
  try {
    real_root = files::real_path(fs::absolute(root));
  } catch (const std::exception&) {
  }
  std::vector<fs::path> shown;
  for (std::string_view folder : kSystemFolders) {
    c.read_folders.emplace_back(folder);
    shown.emplace_back(folder);
    std::error_code ec;
    shown.push_back(fs::weakly_canonical(fs::path(folder), ec));
  }
  for (std::string_view folder : kPrivateFolders)
    c.private_folders.emplace_back(folder);
  c.env.emplace_back("TMPDIR", kTemporaryFolder);
  // The project is a mount of its own (the overlay): git looks past it for the repository that
  // holds it.
  c.env.emplace_back("GIT_DISCOVERY_ACROSS_FILESYSTEM", "1");
  // A look (git status, git diff) writes nothing: no index refreshed in passing.
  c.env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  shown.push_back(real_root);
  std::vector<process::ReplacedFile> toolchain_files;
  const std::optional<fs::path> home = home_folder();
  if (!home) {
    c.read_folders.insert(c.read_folders.end(), settings.read_folders.begin(),
                          settings.read_folders.end());
    c.write_folders = settings.write_folders;
  } else {
    c.env.emplace_back("HOME", home->string());
    const std::vector<fs::path> settings_files{*home / USER_SETTINGS_FILE,
                                               *home / (std::string(USER_SETTINGS_FILE) + ".bak")};
    const FolderJudge judge(*home, settings_files);
    // The project that is or holds the home folder shows it (the user said yes to that).
    if (!files::is_within(judge.real_home(), real_root)) add_home(*home, real_root, own_home, view);
    FolderSources sources = sources_from_environment(*home, real_root);
    sources.read_folders = settings.read_folders;
    const EnclosingFolders enclosing = enclosing_folders(real_root);
    sources.enclosing = enclosing.folders;
    // A Cargo workspace builds into its root's folder, which they only read: the member's
    // builds go to its own home (lasting) instead, unless the user chose a folder.
    if (enclosing.in_cargo_workspace && std::getenv("CARGO_TARGET_DIR") == nullptr)
      c.env.emplace_back("CARGO_TARGET_DIR", (*home / kCargoBuildFolder).string());
    ReadFolders found = find_read_folders(sources, judge, shown);
    for (std::string& folder : found.read) {
      if (std::find(c.read_folders.begin(), c.read_folders.end(), folder) == c.read_folders.end())
        c.read_folders.push_back(std::move(folder));
    }
    c.hidden = std::move(found.hidden);
    view.left_out = std::move(found.left_out);
    c.write_folders = judged_write_folders(settings.write_folders, judge, view.left_out);
    hide_settings_files(settings_files, root, real_root, c);
    ToolchainSettings toolchains = toolchain_settings(*home);
    c.hidden.insert(c.hidden.end(), toolchains.hidden.begin(), toolchains.hidden.end());
    toolchain_files = std::move(toolchains.shown);
  }
  // The program's own folder holds the command's overlay, among others: the command never sees it.
  c.hidden.push_back((root / VILMEP_DIR).string());
  const std::vector<std::string>& hidden = hidden_system_files();
  c.hidden.insert(c.hidden.end(), hidden.begin(), hidden.end());
  view.own_files = own_files ? std::move(*own_files) : protected_files(root);
  c.replaced_files = redacted_repository_settings(root, view.own_files, c.read_folders);
  c.replaced_files.insert(c.replaced_files.end(), toolchain_files.begin(), toolchain_files.end());
  // The user's and git's files under other names: a hard link in the project reads as refused,
  // a mount of one (or of the home folder, or a folder holding one) is hidden whole.
  ProtectedNames other = protected_names(root, view.own_files);
  ProtectedMounts mounted = protected_mounts(root, view.own_files);
  for (const std::vector<std::string>* names : {&other.names, &mounted.names}) {
    for (const std::string& name : *names)
      c.hidden.push_back((root / name).string());
  }
  view.protected_problem = !other.problem.empty() ? std::move(other.problem) : mounted.problem;
  if (!view.own_home.empty()) {
    try {
      const OwnHomePlaces places = own_home_places(*home, c);
      make_mount_points(view.own_home, places.points);
      for (const std::string& link : places.links)
        std::erase(c.read_folders, link);
    } catch (const std::exception& e) {
      // What the command left in its home cannot be fitted: a private home instead.
      c.bound_folders.clear();
      c.private_folders.push_back(home->string());
      view.home_problem = e.what();
      view.own_home.clear();
    }
  }
  return view;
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
  options.confinement = compose(folder.path, settings, /*own_home=*/false).confinement;
  try {
    // Without an overlay: whether one can be mounted over a project is that project's question
    // (the temporary folder's file system, overlayfs in a container, says nothing of it).
    const process::Result result = process::run(options, {.timeout = std::chrono::seconds(30)});
    if (result.returncode == 0) return {ConfinementState::kReady, ""};
    std::string said = text::strip(result.err);
    if (said.empty()) said = fmt::format("it ended with status {}", result.returncode);
    return {ConfinementState::kUnavailable,
            fmt::format("{} could not confine a command: {}", program, said)};
  } catch (const std::exception& e) {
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
  settings.read_folders = folder_list(*group, std::string(kReadFoldersSetting));
  settings.write_folders = folder_list(*group, std::string(kWriteFoldersSetting));
  settings.keep_env = text_list(*group, "keep_env");
  // A value out of range is named where the settings file is read (config/setting_types.hpp).
  if (const auto memory = group->find(kOverlayMemorySetting); memory != group->end()) {
    if (const std::optional<std::uint64_t> mb = mebibytes_value(*memory, kOverlayMemoryRange))
      settings.overlay_memory_bytes = *mb << 20;
  }
  if (const auto network = group->find(kNetworkSetting); network != group->end()) {
    const json::Json& value = *network;
    if (value == "none") {
      settings.network = NetworkSetting::kNone;
    } else if (value == "loopback") {
      settings.network = NetworkSetting::kLoopback;
    } else if (value == "all") {
      settings.network = NetworkSetting::kAll;
    } else if (value == "all+loopback") {
      settings.network = NetworkSetting::kAllAndLoopback;
    } else {
      settings.network_problem = fmt::format(
          "\"{}\" in the \"confinement\" settings holds {}, which is not \"none\", "
          "\"loopback\", \"all\" or \"all+loopback\"; none is used",
          kNetworkSetting, text::strip_control_sequences(json::dumps_line(value, false)));
    }
  }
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

ConfinementView confinement_view(const fs::path& root, const ConfinementSettings& settings) {
  return confinement_view(root, settings, protected_files(root));
}

ConfinementView confinement_view(const fs::path& root, const ConfinementSettings& settings,
                                 std::vector<ProtectedFile> own_files) {
  ConfinementView view = compose(root, settings, /*own_home=*/true, std::move(own_files));
  view.overlay_plan = project_overlay_plan(root, settings.overlay_memory_bytes);
  view.overlay_problem = view.overlay_plan.problem;
  return view;
}

void keep_project_read_only(process::Confinement& confinement) {
  confinement.read_folders.push_back(confinement.work_folder);
  confinement.work_folder.clear();
  confinement.overlay.reset();
}

process::Confinement project_confinement(const fs::path& root,
                                         const ConfinementSettings& settings) {
  return compose(root, settings, /*own_home=*/true).confinement;
}

process::Confinement project_confinement(const fs::path& root, const ConfinementSettings& settings,
                                         std::vector<ProtectedFile> own_files) {
  return compose(root, settings, /*own_home=*/true, std::move(own_files)).confinement;
}

std::vector<std::string> confined_writable_folders(const fs::path& root,
                                                   const ConfinementSettings& settings) {
  std::vector<std::string> folders{root.string()};
  folders.insert(folders.end(), settings.write_folders.begin(), settings.write_folders.end());
  // Every project's own home: each is written by that project's confined commands.
  fs::path real_root = root;
  try {
    real_root = files::real_path(fs::absolute(root));
  } catch (const std::exception&) {
  }
  if (const std::optional<fs::path> home = confined_home_path(real_root))
    folders.push_back(home->parent_path().string());
  return folders;
}

ConfinementCheck check_confinement(const ConfinementSettings& settings) {
  if (!settings.enabled) return {ConfinementState::kOff, ""};
  const BubblewrapProgram program = bubblewrap_program(settings);
  if (program.path.empty()) return {ConfinementState::kUnavailable, program.problem};
  std::lock_guard lock(checks_mutex());
  const std::string key = fmt::format("{}\n{}", program.path, static_cast<int>(settings.network));
  auto [it, added] = checks().try_emplace(key);
  if (added) {
    it->second = run_check(settings, program.path);
    it->second.program = program.path;
  }
  return it->second;
}

ConfinementCheck check_project_confinement(const fs::path& root,
                                           const ConfinementSettings& settings) {
  ConfinementCheck check = check_confinement(settings);
  if (check.state != ConfinementState::kReady) return check;
  return check_project_confinement(root, settings, protected_files(root));
}

ConfinementCheck check_project_confinement(const fs::path& root,
                                           const ConfinementSettings& settings,
                                           const std::vector<ProtectedFile>& own_files) {
  ConfinementCheck check = check_confinement(settings);
  if (check.state != ConfinementState::kReady) return check;
  std::string problem = protected_names(root, own_files).problem;
  if (problem.empty()) problem = protected_mounts(root, own_files).problem;
  if (problem.empty()) return check;
  return {ConfinementState::kUnavailable, problem};
}

namespace {

// `reason` with the kernel's limit of user namespaces named where it is the cause: the kernel
// refuses a new user namespace with ENOSPC when user.max_user_namespaces is 0 or used up, and
// "No space left on device" names no disk.
std::string named_reason(const std::string& reason) {
  if (reason.find("No space left on device") == std::string::npos) return reason;
  return reason +
         " (here the limit of user namespaces: sysctl user.max_user_namespaces is 0 or all of "
         "them are in use)";
}

}  // namespace

std::string confinement_notice(const ConfinementCheck& check) {
  if (check.state != ConfinementState::kUnavailable) return "";
  // Installing bubblewrap is named only where none was found.
  const std::string remedy =
      check.program.empty()
          ? "To confine them, install bubblewrap (Debian: apt install bubblewrap) and allow user "
            "namespaces"
          : fmt::format("Bubblewrap is installed ({}); to confine them, allow user namespaces",
                        check.program);
  return fmt::format(
      "\nCommands cannot be confined on this machine: {}.\nThe commands vilmep would run without "
      "asking (the project's tests, lint and build, the model's checks) now ask first, and are "
      "refused in full-auto and unattended runs. {} (sysctl "
      "kernel.unprivileged_userns_clone=1, or kernel.apparmor_restrict_unprivileged_userns=0, "
      "and user.max_user_namespaces above 0). "
      "Inside a container of your own, \"confinement\": {{\"enabled\": false}} in ~/{} runs "
      "them unconfined.",
      named_reason(check.reason), remedy, USER_SETTINGS_FILE);
}

}  // namespace vilmep
