// The file probes of the file-summary run: reading a file for a prompt together with the
// snapshot of the bytes read, and content checksums.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto/hasher.hpp"
#include "base/files/files.hpp"
#include "base/files/unique_fd.hpp"
#include "base/log/logging.hpp"
#include "base/text/newlines.hpp"
#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/ai/tools/secret_view.hpp"
#include "vilmep/index/file_digest_internal.hpp"
#include "vilmep/session/paths.hpp"
#include "vilmep/session/project_file.hpp"

namespace vilmep::file_digest_internal {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlockSize = 65536;

std::system_error os_error(int code, const fs::path& path) {
  return std::system_error(code, std::generic_category(), path.string());
}

// Reads the open regular file in blocks up to the size it had when this began (what a writer
// appends meanwhile is not followed), handing each block to `sink`. With `max_bytes`, a larger
// file is files::FileTooLargeError before anything is read.
template <class Sink>
void read_blocks(int fd, const fs::path& path, std::optional<std::uintmax_t> max_bytes,
                 Sink&& sink) {
  std::uintmax_t left = files::regular_file_size(fd, path, max_bytes);
  std::string block(kBlockSize, '\0');
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(block.size(), left));
    const ssize_t n = ::read(fd, block.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, path);
    }
    if (n == 0) return;
    left -= static_cast<std::uintmax_t>(n);
    sink(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
}

crypto::Hasher default_hasher() {
  return crypto::Hasher::blake2b(16);
}

// The project file at `path` below `root`, reached as open_run_file says.
ProjectFile run_file(const fs::path& root, const fs::path& path) {
  const fs::path real_root = files::real_path(fs::absolute(root));
  const fs::path relative = path.lexically_relative(real_root);
  if (relative.empty() || *relative.begin() == "..") throw OutsideProjectRootError(path.string());
  return ProjectFile::below(root, relative.generic_string(), path.string());
}

FileText read_snapshot(const fs::path& root, const fs::path& path, bool keep_text) {
  const ProjectFile file = run_file(root, path);
  const files::UniqueFd fd = file.open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
  // The text a model reads is what confined commands read there (SecretView); the snapshot is
  // the file's own.
  std::optional<std::string> shown;
  if (keep_text) shown = ai::tools::SecretView(root).shown_instead(file, fd.get());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw os_error(errno, path);
  FileText out;
  out.snapshot.mtime_ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  crypto::Hasher hasher = default_hasher();
  text::BlockDecoder decoder(text::Invalid::kDrop);
  text::LineCounter lines;
  std::string decoded;
  auto take = [&](std::string_view piece) {
    lines.feed(piece);
    if (keep_text) decoded.append(piece);
  };
  read_blocks(fd.get(), path, kMaxSummarisedFileBytes, [&](std::string_view block) {
    out.snapshot.size += static_cast<std::int64_t>(block.size());
    hasher.update(block);
    take(decoder.feed(block));
  });
  take(decoder.finish());
  out.snapshot.checksum = hasher.hex_digest();
  out.snapshot.num_lines = lines.count();
  if (keep_text)
    out.text = text::translate_newlines(shown ? text::to_valid_utf8(*shown, text::Invalid::kDrop)
                                              : decoded);
  return out;
}

}  // namespace

files::UniqueFd open_run_file(const fs::path& root, const fs::path& path) {
  return run_file(root, path).open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

FileText read_file_text(const fs::path& root, const fs::path& path) {
  return read_snapshot(root, path, /*keep_text=*/true);
}

FileSnapshot scan_file(const fs::path& root, const fs::path& path) {
  return read_snapshot(root, path, /*keep_text=*/false).snapshot;
}

std::optional<std::string> gen_checksum(const fs::path& root, const fs::path& path,
                                        std::string_view algorithm) {
  auto& log = logging::get_logger();
  std::optional<crypto::Hasher> hasher;
  if (text::to_lower(algorithm) == "blake2b") {
    hasher.emplace(default_hasher());
  } else {
    hasher = crypto::Hasher::by_name(algorithm);
  }
  if (!hasher) {
    log.error("Checksum generation: Unsupported algorithm \"{}\".", algorithm);
    return std::nullopt;
  }
  files::UniqueFd fd;
  try {
    fd = open_run_file(root, path);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) throw;
    log.warning("Checksum generation: File \"{}\" not found.", path.string());
    return std::nullopt;
  }
  read_blocks(fd.get(), path, std::nullopt, [&](std::string_view block) { hasher->update(block); });
  return hasher->hex_digest();
}

}  // namespace vilmep::file_digest_internal
