#include "vilmep/ai/tools/secret_view.hpp"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <tuple>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "base/files/files.hpp"

#include "vilmep/ai/tools/write_guard.hpp"
#include "vilmep/confinement/confined_secrets.hpp"
#include "vilmep/confinement/confinement.hpp"
#include "vilmep/confinement/protected_files.hpp"
#include "vilmep/confinement/protected_mounts.hpp"
#include "vilmep/confinement/toolchain_settings.hpp"
#include "vilmep/env.hpp"
#include "vilmep/write_record/cross_device.hpp"

namespace vilmep::ai::tools {

namespace fs = std::filesystem;

namespace {

// The most entries of vilmep's own folder looked through for a file's other name.
constexpr std::size_t kMostOwnEntries = 200'000;
// The most verdicts remembered.
constexpr std::size_t kMostVerdicts = 4096;

std::int64_t nanoseconds_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Whether a file has a name in vilmep's own folder, as a walk of the folder found, remembered
// across views while the file keeps its count of names and its change time (a name made,
// removed or renamed changes both) and the folder is the same folder; cleared when full.
class OwnNameVerdicts {
 public:
  using Key = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                         std::int64_t>;

  static Key key_of(const struct stat& own, const struct stat& file) {
    return {own.st_dev,  own.st_ino,    file.st_dev,
            file.st_ino, file.st_nlink, nanoseconds_of(file.st_ctim)};
  }

  std::optional<bool> find(const Key& key) {
    const std::lock_guard lock(mutex_);
    const auto found = verdicts_.find(key);
    if (found == verdicts_.end()) return std::nullopt;
    return found->second;
  }

  void keep(const Key& key, bool verdict) {
    const std::lock_guard lock(mutex_);
    if (verdicts_.size() >= kMostVerdicts) verdicts_.clear();
    verdicts_[key] = verdict;
  }

 private:
  std::mutex mutex_;
  std::map<Key, bool> verdicts_;
};

OwnNameVerdicts& own_name_verdicts() {
  static OwnNameVerdicts verdicts;
  return verdicts;
}

// The real path of `path`; none when nothing is there.
std::optional<fs::path> real_existing(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

files::UniqueFd open_path(const fs::path& path) {
  return files::UniqueFd(::open(path.c_str(), O_PATH | O_CLOEXEC));
}

}  // namespace

SecretView::SecretView(const fs::path& root)
    : root_(root), real_root_(files::real_path(fs::absolute(root))) {
  root_fd_ = open_path(real_root_);
  const fs::path own = real_root_ / VILMEP_DIR;
  struct stat own_status {};
  if (::lstat(own.c_str(), &own_status) == 0 && S_ISDIR(own_status.st_mode)) {
    own_folder_ = own;
    own_fd_ = open_path(own);
  }
  files_ = protected_files(root);
  mounted_ = protected_mounts(root, files_);
  for (const auto& [identity, why] : refused_files(files_, root)) {
    Known& known = known_[identity];
    known.why = why;
  }
  for (const ProtectedFile& file : files_) {
    if (!file.status) continue;
    Known& known = known_[{file.status->device, file.status->inode}];
    if (file.kind == ProtectedKind::kUserSettings) known.never = true;
    if (const std::optional<fs::path> real = real_existing(file.path))
      known.own_paths.insert(*real);
  }
  // The toolchains' settings files, shown rebuilt where they lie; one that cannot be read in its
  // format is hidden from commands, and read by no name.
  ToolchainSettings toolchains;
  try {
    toolchains = toolchain_settings(files::home_directory());
  } catch (const std::runtime_error&) {
    // No home folder: no settings of the user's toolchains.
  }
  toolchain_copies_ = std::move(toolchains.shown);
  for (const std::string& hidden : toolchains.hidden) {
    struct stat st {};
    if (::stat(hidden.c_str(), &st) != 0) continue;
    Known& known = known_[{st.st_dev, st.st_ino}];
    known.never = true;
    known.why = fmt::format("{}, a toolchain's settings file that commands are not shown",
                            shown_path(hidden));
  }
  for (const process::ReplacedFile& copy : toolchain_copies_) {
    struct stat st {};
    const std::optional<fs::path> real = real_existing(copy.path);
    if (!real || ::stat(real->c_str(), &st) != 0) continue;
    Known& known = known_[{st.st_dev, st.st_ino}];
    known.own_paths.insert(*real);
    if (known.why.empty())
      known.why = fmt::format("the same file as {}, one of your toolchains' settings files",
                              shown_path(copy.path));
  }
}

void SecretView::refuse_hidden_mount(const ProjectFile& file) const {
  if (!mounted_.problem.empty()) {
    throw ProtectedPathError(fmt::format(
        "{} is not read: it may lie in a mount of your home folder or settings, which the file "
        "tools never read, and the mount table could not be read to tell ({})",
        file.given(), mounted_.problem));
  }
  for (const std::string& name : mounted_.names) {
    if (!files::is_within(file.resolved(), real_root_ / name)) continue;
    throw ProtectedPathError(fmt::format(
        "{} is below {}, where your home folder or a folder holding your settings is mounted; "
        "the file tools never read it, as commands do not",
        file.given(), name));
  }
}

std::optional<std::string> SecretView::shown_instead(const ProjectFile& file, int fd) {
  refuse_own_folder_read(file);
  refuse_hidden_mount(file);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), file.given());
  if (in_own_folder(file, fd, st)) {
    throw ProtectedPathError(fmt::format(
        "{} is the same file as one in vilmep's own folder ({}/), which the file tools never read",
        file.given(), VILMEP_DIR));
  }
  const auto found = known_.find({st.st_dev, st.st_ino});
  if (found == known_.end()) return std::nullopt;
  const Known& known = found->second;
  if (known.never) {
    throw ProtectedPathError(
        fmt::format("{} is {}, which the file tools never read", file.given(), known.why));
  }
  if (!known.own_paths.contains(file.resolved())) {
    throw ProtectedPathError(
        fmt::format("{} is {}; the file tools read it by no other name, as commands do",
                    file.given(), known.why));
  }
  const std::map<fs::path, std::string>& copies = shown_copies();
  const auto copy = copies.find(file.resolved());
  if (copy == copies.end()) return std::nullopt;
  return copy->second;
}

void SecretView::refuse_own_folder(const ProjectFile& folder, int fd) {
  refuse_own_folder_read(folder);
  refuse_hidden_mount(folder);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw std::system_error(errno, std::generic_category(), folder.given());
  if (in_own_folder(folder, fd, st)) {
    throw ProtectedPathError(
        fmt::format("{} is vilmep's own folder ({}/) or one in it, which the file tools never read",
                    folder.given(), VILMEP_DIR));
  }
}

bool SecretView::in_own_folder(const ProjectFile& file, int fd, const struct stat& st) {
  if (!own_fd_) return false;
  if (files::is_within(file.resolved(), own_folder_)) return true;
  struct stat own {};
  if (::fstat(own_fd_.get(), &own) != 0 || own.st_dev != st.st_dev) return false;
  // A file of vilmep's folder reached by another name: a hard link (a file with more than one
  // name), or a bind mount of it or of a folder that holds it (a mount other than the
  // project's, or vilmep's folder itself mounted from elsewhere).
  const bool other_name = (S_ISREG(st.st_mode) && st.st_nlink > 1) ||
                          !same_mount(fd, root_fd_.get()) ||
                          !same_mount(own_fd_.get(), root_fd_.get());
  if (!other_name) return false;
  const OwnNameVerdicts::Key key = OwnNameVerdicts::key_of(own, st);
  if (const std::optional<bool> verdict = own_name_verdicts().find(key)) return *verdict;
  const std::optional<std::set<Identity>>& identities = own_identities();
  if (!identities) {
    throw ProtectedPathError(fmt::format(
        "{} may be the same file as one in vilmep's own folder ({}/), which holds more than {} "
        "entries to tell by; the file tools do not read it",
        file.given(), VILMEP_DIR, kMostOwnEntries));
  }
  const bool verdict = identities->contains({st.st_dev, st.st_ino});
  own_name_verdicts().keep(key, verdict);
  return verdict;
}

const std::optional<std::set<SecretView::Identity>>& SecretView::own_identities() {
  if (own_identities_) return *own_identities_;
  std::set<Identity> identities;
  struct stat st {};
  if (::fstat(own_fd_.get(), &st) == 0) identities.insert({st.st_dev, st.st_ino});
  std::error_code ec;
  std::size_t seen = 0;
  // A folder that cannot be read (an overlay's work folder) is passed over: no name can be
  // made in it.
  fs::recursive_directory_iterator it(own_folder_, fs::directory_options::skip_permission_denied,
                                      ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (++seen > kMostOwnEntries) {
      own_identities_.emplace(std::nullopt);
      return *own_identities_;
    }
    if (::lstat(it->path().c_str(), &st) == 0) identities.insert({st.st_dev, st.st_ino});
  }
  if (ec) {
    own_identities_.emplace(std::nullopt);
  } else {
    own_identities_.emplace(std::move(identities));
  }
  return *own_identities_;
}

const std::map<fs::path, std::string>& SecretView::shown_copies() {
  if (shown_copies_) return *shown_copies_;
  shown_copies_.emplace();
  std::vector<process::ReplacedFile> copies = redacted_repository_settings(root_, files_);
  copies.insert(copies.end(), toolchain_copies_.begin(), toolchain_copies_.end());
  for (process::ReplacedFile& copy : copies) {
    if (const std::optional<fs::path> real = real_existing(copy.path))
      shown_copies_->emplace(*real, std::move(copy.content));
  }
  return *shown_copies_;
}

}  // namespace vilmep::ai::tools
