// Three-way merges of texts and blobs written from bytes, each through scratch files of its own.
#include <string>
#include <utility>

#include "base/files/files.hpp"
#include "base/git/git.hpp"
#include "base/git/git_call.hpp"

namespace git {
namespace {

// The longest merge answered: three times the largest file a merge is asked about.
constexpr std::size_t kLargestMerge = std::size_t{192} << 20;

}  // namespace

std::optional<std::string> merge_texts(std::string_view ours, std::string_view base,
                                       std::string_view theirs, std::stop_token stop) {
  // The scratch folder is new and private, and goes with the call: its files need no sync.
  const detail::ScratchIndex scratch;
  files::append_file(scratch.folder() / "ours", ours);
  files::append_file(scratch.folder() / "base", base);
  files::append_file(scratch.folder() / "theirs", theirs);
  const detail::Call call{.subcommand = "merge-file",
                          .args = {"-p", "-q", "ours", "base", "theirs"},
                          .c_locale = true,
                          .max_output = kLargestMerge};
  process::Result result = detail::run_git(scratch.folder(), call, std::move(stop));
  // 0: merged; a count of conflicts, or git's failure (a binary text): none.
  if (result.returncode != 0) return std::nullopt;
  return std::move(result.out);
}

std::string Repository::write_blob(const std::string& path, std::string_view bytes,
                                   std::stop_token stop) const {
  const detail::ScratchIndex scratch;
  const std::filesystem::path file = scratch.folder() / "blob";
  files::append_file(file, bytes);
  const detail::Call call{.subcommand = "hash-object",
                          .args = {"-w", "--path=" + path, "--", file.string()}};
  std::string id = detail::checked(folder_, call, std::move(stop), hardening_);
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r'))
    id.pop_back();
  return id;
}

}  // namespace git
