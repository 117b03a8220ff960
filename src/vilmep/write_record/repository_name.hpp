// Whether a name is a repository's: ".git" in any case of its letters, since on a file system
// that folds case `.GIT` is the repository's folder, and git refuses any such name as a path of
// the work tree everywhere.
//
//   if (is_repository_name(entry->d_name)) continue;   // not entered
#pragma once

#include <string_view>

namespace vilmep {

// Whether `name` (one name, no slash) is ".git", ASCII letters compared in any case.
constexpr bool is_repository_name(std::string_view name) noexcept {
  if (name.size() != 4 || name[0] != '.') return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return lower(name[1]) == 'g' && lower(name[2]) == 'i' && lower(name[3]) == 't';
}

}  // namespace vilmep
