/*
 * Renders a planner's goal set as a Markdown goals file and saves it under a name not yet taken.
 * Saving opens the project folder, derives a slug, builds the whole text, claims a name by
 * creating an empty file, and then writes the text to that name. Claim, write and clean-up share
 * one folder descriptor, so they act on the same directory even if its path changes meanwhile.
 * Goal-set members that are absent fall back to defaults, so an incomplete answer can still be
 * formatted.
 */
#include "vilmep/goals/epic_goals_file.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/files/files.hpp"
#include "base/files/unique_fd.hpp"
#include "base/json/py_repr.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/env.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultSlug = "epic-goals";

// The last component of a "/"-separated path, "." components ignored; "" when none.
std::string_view last_path_component(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  // Letting start equal the size visits the empty tail once; end is then the size and start passes
  // it, which ends the loop. For "a/b/" the tail is ignored and "b" stays the result.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  return last;
}

// Explicit ASCII ranges keep the result independent of the locale, and the bytes of a multi-byte
// UTF-8 character match none of them.
bool is_slug_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::string with_directives(std::string body, const std::vector<std::string>& directives) {
  // An empty list adds no blank line. With "Do x" and two directives the result is "Do x", a blank
  // line, then one directive per line.
  if (directives.empty()) return body;
  body += "\n\n";
  for (std::size_t i = 0; i < directives.size(); ++i) {
    if (i > 0) body += '\n';
    body += directives[i];
  }
  return body;
}

// Creates the empty file `name` in the open folder `folder` when no entry of that name exists
// (a link included); false when one does.
bool claim_new_file(int folder, const std::string& name, const fs::path& shown) {
  // O_CREAT with O_EXCL makes the existence test and the creation one step, so two processes
  // cannot both claim a name. The file stays after the descriptor is closed.
  files::UniqueFd fd(
      ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() >= 0) return true;
  if (errno == EEXIST) return false;
  throw std::system_error(errno, std::generic_category(), shown.string());
}

}  // namespace

std::string epic_value_text(const json::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return json::py_repr(value);
}

json::Json get_epic_value(const json::Json& item, std::string_view key,
                          const json::Json& default_value) {
  if (!item.is_object()) return default_value;
  const auto it = item.find(key);
  return it == item.end() ? default_value : *it;
}

std::string safe_epic_slug(const json::Json& slug) {
  const std::string raw = json::is_truthy(slug) ? epic_value_text(slug) : std::string(kDefaultSlug);
  std::string cleaned;
  bool in_run = false;
  // For "plans/User Auth!!" the component is "User Auth!!"; the space and the run "!!" each become
  // one dash, giving "User-Auth-", which the trim turns into "User-Auth".
  for (const char c : last_path_component(raw)) {
    if (is_slug_char(c)) {
      cleaned += c;
      in_run = false;
    } else if (!in_run) {
      cleaned += '-';
      in_run = true;
    }
  }
  // Trimming dots also reduces ".." to nothing, so it ends as the default slug and not as a
  // parent-folder name.
  cleaned = text::strip(cleaned, ".-");
  if (cleaned.size() > kMaxEpicSlugBytes) {
    // The cut can leave a dot or dash at the new end, hence the second trim. Only ASCII is left by
    // now, so the cut cannot split a character.
    cleaned = text::strip(std::string_view(cleaned).substr(0, kMaxEpicSlugBytes), ".-");
  }
  return cleaned.empty() ? std::string(kDefaultSlug) : cleaned;
}

std::string format_epic_goals(const json::Json& goal_set, std::string_view epic_text,
                              const EpicGoalsOptions& options) {
  std::string text =
      "# ===EPIC===\n\n" + with_directives(text::strip(epic_text), options.epic_directives);
  const json::Json goals = get_epic_value(goal_set, "goals", json::Json::array());
  if (goals.is_array()) {
    // A goal that is no map, or has no "text", still gets its section with an empty body, so the
    // number of sections matches the number of goals.
    for (const json::Json& goal : goals) {
      text += "\n\n# ===GOAL===";
      if (options.include_completion_marker) text += "\n- [ ] **Complete**";
      text +=
          "\n\n" + with_directives(text::strip(epic_value_text(get_epic_value(goal, "text", ""))),
                                   options.goal_directives);
    }
  }
  return text + "\n";
}

fs::path write_epic_goals(const json::Json& goal_set, std::string_view epic_text,
                          std::vector<std::string> epic_directives,
                          std::vector<std::string> goal_directives) {
  const fs::path dir = get_project_state().project_root / VILMEP_DIR;
  // Every name below is made, written and removed in the folder opened and checked here.
  const files::UniqueFd folder =
      open_own_folder(get_project_state().project_root, VILMEP_DIR, /*create=*/true);
  const std::string slug = safe_epic_slug(get_epic_value(goal_set, "slug", ""));
  // The text is complete before a name is claimed, so an exception while formatting leaves no
  // empty file behind.
  const std::string text = format_epic_goals(goal_set, epic_text,
                                             {.epic_directives = std::move(epic_directives),
                                              .goal_directives = std::move(goal_directives),
                                              .include_completion_marker = true});
  std::string name;
  // The loop ends when a claim succeeds or when claim_new_file throws; only an already existing
  // name leads to the next counter.
  for (int counter = 0;; ++counter) {
    name = counter == 0 ? fmt::format("{}.md", slug) : fmt::format("{}_{}.md", slug, counter);
    if (claim_new_file(folder.get(), name, dir / name)) break;
  }
  const fs::path path = dir / name;
  // If the write fails with a system error, the claimed name is removed so that no empty goals
  // file remains, and the error continues to the caller.
  try {
    files::write_atomic_at(folder.get(), name, text);
  } catch (const std::system_error&) {
    ::unlinkat(folder.get(), name.c_str(), 0);
    throw;
  }
  cout("\nSaved epic goals to " + path.string(), "blue");
  return path;
}

}  // namespace vilmep
