// The start screen's lines on what confined commands see (confinement.hpp).
#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <grp.h>
#include <unistd.h>

#include "base/files/files.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/confinement/confined_notes.hpp"
#include "vilmep/confinement/confined_secrets.hpp"
#include "vilmep/confinement/confinement.hpp"
#include "vilmep/env.hpp"
#include "vilmep/write_record/kept_copies.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

// Folders named one by one; the rest are counted.
constexpr std::size_t kNamedFolders = 6;

// The names of this process's supplementary groups besides its own group (their numbers where
// they have no name).
std::vector<std::string> other_groups() {
  std::vector<std::string> names;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return names;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgroups(count, groups.data()) != count) return names;
  std::vector<char> buffer(16384);
  for (const gid_t gid : groups) {
    if (gid == ::getegid()) continue;
    group entry{};
    group* found = nullptr;
    const bool named =
        ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
    names.push_back(named ? text::quote_unprintable_name(found->gr_name) : std::to_string(gid));
  }
  return names;
}

// The line on what confined commands cannot write for want of the user's other groups: their
// user namespace maps the user's own user and group alone, since only subordinate ids can be
// mapped by an ordinary user (root's maps every id); "" for root or a user of one group.
std::string other_groups_line() {
  if (::geteuid() == 0) return "";
  const std::vector<std::string> groups = other_groups();
  if (groups.empty()) return "";
  std::string names;
  for (std::size_t i = 0; i < groups.size() && i < kNamedFolders; ++i)
    names += (i ? ", " : "") + groups[i];
  if (groups.size() > kNamedFolders)
    names += fmt::format(" and {} more", groups.size() - kNamedFolders);
  return fmt::format(
      "\nWhat only your other groups may write ({}) confined commands cannot write: their user "
      "namespace maps your own user and group alone, so such files show as nobody's and writing "
      "them fails (\"Value too large for defined data type\").",
      names);
}

std::string listed(const std::vector<std::string>& paths) {
  std::string text;
  for (std::size_t i = 0; i < paths.size() && i < kNamedFolders; ++i)
    text += (i ? ", " : "") + shown_path(paths[i]);
  if (paths.size() > kNamedFolders)
    text += fmt::format(" and {} more", paths.size() - kNamedFolders);
  return text;
}

// The folders read beyond the system's and the project (what of the project is only read is said
// where the project is), each once (a link and its target count once: the target); none that
// does not exist.
std::vector<std::string> extra_read_folders(const process::Confinement& c) {
  std::vector<std::string> extra;
  for (const std::string& path : c.read_folders) {
    if (std::find(std::begin(kSystemFolders), std::end(kSystemFolders), path) !=
        std::end(kSystemFolders))
      continue;
    if (!c.work_folder.empty() && files::is_within(path, c.work_folder)) continue;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status) || fs::is_symlink(status)) continue;
    if (std::find(extra.begin(), extra.end(), path) == extra.end()) extra.push_back(path);
  }
  return extra;
}

std::string network_text(NetworkSetting network) {
  const std::string settings =
      fmt::format("the \"confinement\" settings of ~/{}", USER_SETTINGS_FILE);
  switch (network) {
    case NetworkSetting::kNone:
      return fmt::format(
          "the project's tests, lint, build and format commands reach no network (\"{}\": "
          "\"loopback\" in {} lets them reach the ports this machine listens on at its "
          "loopback, \"all\" the whole network, and with them the code they run, the model's "
          "code too)",
          kNetworkSetting, settings);
    case NetworkSetting::kLoopback:
      return fmt::format(
          "the project's tests, lint, build and format commands reach the TCP ports this "
          "machine listens on at its loopback (\"{}\": \"loopback\" in {}), and so does the code "
          "they run, the model's code too; the model's own commands reach no network",
          kNetworkSetting, settings);
    case NetworkSetting::kAll:
      return fmt::format(
          "the project's tests, lint, build and format commands reach the network (\"{}\": "
          "\"all\" in {}) through vilmep's relay, the proxy their proxy variables name, but no "
          "service of this machine, and so does the code they run, the model's code too; the "
          "model's own commands reach no network",
          kNetworkSetting, settings);
    case NetworkSetting::kAllAndLoopback:
      return fmt::format(
          "the project's tests, lint, build and format commands reach the network (\"{}\": "
          "\"all+loopback\" in {}) through vilmep's relay, the proxy their proxy variables name, "
          "and the TCP ports this machine listens on at its loopback, and so does the code they "
          "run, the model's code too; its MCP servers reach the network but no service of this "
          "machine; the model's own commands reach no network",
          kNetworkSetting, settings);
  }
  return "";
}

// "a", "a and b", "a, b and c"; past kNamedFolders, "a, b ... and 3 more".
std::string listed_names(const std::vector<std::string>& names) {
  std::string text;
  const std::size_t shown = std::min(names.size(), kNamedFolders);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += text::quote_unprintable_name(names[i]);
  }
  if (names.size() > shown) text += fmt::format(" and {} more", names.size() - shown);
  return text;
}

// The lines on how confined commands see the project through their overlays: what waits in memory
// and why, the file systems mounted inside it, and what no overlay can be had over, which is
// read-only to them, why, and what would let them write it.
std::string overlay_lines(const ConfinementView& view, const ConfinementSettings& settings) {
  const OverlayPlan& plan = view.overlay_plan;
  const std::string read_only = read_only_parts(plan);
  if (!plan.problem.empty()) return "\n" + read_only;
  std::string text;
  const std::string bound = fmt::format(
      "at most {} for each command (\"{}\" in the \"confinement\" settings of ~/{}); a command "
      "that "
      "writes more finds no room left",
      size_in_words(settings.overlay_memory_bytes), kOverlayMemorySetting, USER_SETTINGS_FILE);
  if (plan.upper_in_memory) {
    text += fmt::format(
        "\nThis project's file system cannot hold an overlay's own folders ({}): what confined "
        "commands write waits in memory until it is applied, {}.",
        text::strip_control_sequences(plan.memory_reason), bound);
  }
  for (const FlaglessRenames& one : plan.without_flags) {
    text += fmt::format(
        "\n{} cannot {}: a file a confined command replaces there is kept first (by a second "
        "name, or a copy where it makes no hard links), then the command's version is renamed "
        "over it, without the one-step swap that would leave your version standing should you "
        "save the file in that moment.",
        one.at.empty()
            ? std::string("This project's file system")
            : "The file system mounted inside it at " + text::quote_unprintable_name(one.at),
        text::strip_control_sequences(one.missing));
  }
  std::vector<std::string> folders;
  std::vector<std::string> files;
  for (const std::string& mount : plan.inner_mounts) {
    std::error_code ec;
    (fs::is_directory(fs::symlink_status(view.confinement.work_folder + "/" + mount, ec)) ? folders
                                                                                          : files)
        .push_back(mount);
  }
  if (!folders.empty()) {
    text += fmt::format(
        "\nFile systems are mounted inside the project at {}: confined commands see each through "
        "an overlay of its own, and what they write there waits in memory until it is applied{}.",
        listed_names(folders), plan.upper_in_memory ? " (the same bound)" : ", " + bound);
  }
  if (!files.empty()) {
    text += fmt::format(
        "\nFiles are mounted inside the project at {}: confined commands read them and cannot "
        "write them.",
        listed_names(files));
  }
  if (!read_only.empty()) text += "\n" + read_only;
  return text;
}

}  // namespace

std::string shown_path(const std::string& path) {
  std::string text = path;
  try {
    const fs::path home = files::home_directory().lexically_normal();
    if (files::is_within(path, home) && fs::path(path) != home)
      text = "~/" + fs::path(path).lexically_relative(home).string();
  } catch (const std::exception&) {
  }
  return text::quote_unprintable_name(text);
}

std::string confinement_summary(const ConfinementView& view, const ConfinementSettings& settings) {
  const process::Confinement& c = view.confinement;
  const std::vector<std::string> extra = extra_read_folders(c);
  std::string reads = "the project and the system's folders";
  if (!extra.empty()) reads = "the project, the system's folders and " + listed(extra);
  // Where no overlay can be had over the project, it is read-only to them (overlay_lines).
  const bool read_only = !view.overlay_plan.problem.empty();
  std::string writes = read_only ? std::string("a /tmp of their own")
                                 : fmt::format("the project (but not its .git, {} or {})",
                                               VILMEP_DIR, PROJECT_RC_FILE);
  if (!c.write_folders.empty()) writes += ", " + listed(c.write_folders);
  std::string home;
  if (!view.own_home.empty()) {
    home = fmt::format(
        " and a home folder of their own, {}, which lasts from one command to the "
        "next",
        shown_path(view.own_home));
  } else if (!view.home_problem.empty()) {
    home = fmt::format(" and a home folder that goes away with each command ({})",
                       text::strip_control_sequences(view.home_problem));
  }
  if (read_only) home += ", but not the project";
  std::string text = fmt::format(
      "\nCommands vilmep runs without asking run confined. They read {}; they write {}{}; {}.",
      reads, writes, home, network_text(settings.network));
  text += other_groups_line();
  text += overlay_lines(view, settings);
  if (!view.protected_problem.empty()) {
    text += fmt::format(
        "\nIn this project they ask first, and are refused in full-auto and unattended runs: "
        "{}.",
        text::strip_control_sequences(view.protected_problem));
  }
  if (!settings.network_problem.empty())
    text += "\n" + text::strip_control_sequences(settings.network_problem) + ".";
  for (const LeftOutFolder& left : view.left_out)
    text += fmt::format("\nLeft out of what they see: {} ({}): {}.", shown_path(left.path),
                        left.what, text::strip_control_sequences(left.why));
  return text + withheld_variables_notice(settings);
}

}  // namespace vilmep
