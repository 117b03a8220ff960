#include "base/text/path.hpp"

#include <vector>

namespace text {

namespace {

std::string normalize(std::string_view path, bool resolve_parents) {
  if (path.empty()) return ".";
  std::size_t leading_slashes = 0;
  if (path.starts_with('/'))
    leading_slashes = path.starts_with("//") && !path.starts_with("///") ? 2 : 1;

  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part != ".." || !resolve_parents) {
      parts.push_back(part);
    } else if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (leading_slashes == 0) {
      parts.push_back(part);  // a relative path keeps its leading ".."; "/.." is "/"
    }
  }

  std::string out(leading_slashes, '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string normpath(std::string_view path) {
  return normalize(path, /*resolve_parents=*/true);
}

std::string pure_posix_path(std::string_view path) {
  return normalize(path, /*resolve_parents=*/false);
}

}  // namespace text
