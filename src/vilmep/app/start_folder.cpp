#include "vilmep/app/start_folder.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "base/files/files.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

// The folder as the file system names it, or as given when it cannot be resolved.
fs::path resolved(const fs::path& folder) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  return ec ? folder : real;
}

// What `folder` is when it is one of the folders that hold more than a project.
std::optional<std::string> too_wide(const fs::path& folder) {
  const fs::path real = resolved(folder);
  if (real == real.root_path()) return "the whole file system";
  try {
    const fs::path home = resolved(files::home_directory());
    if (real == home) return "your home folder";
    if (files::is_within(home, real)) return "a folder that holds your home folder";
  } catch (const std::exception&) {
    // No home folder to compare with.
  }
  return std::nullopt;
}

void say(std::FILE* out, const std::string& text) {
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

}  // namespace

std::optional<std::string> home_problem() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;  // the account's home folder is used
  const std::string value = home;
  if (!value.empty() && fs::path(value).is_absolute()) return std::nullopt;
  return "Error: HOME is \"" + text::escape_unprintable(text::strip_control_sequences(value)) +
         "\", which is not an absolute path; set it to your home folder and start again.";
}

bool confirm_start_folder(const StartFolderCheck& check) {
  const std::optional<std::string> what = too_wide(check.folder);
  if (!what) return true;
  const std::string shown = text::quote_unprintable_name(resolved(check.folder).string());
  const std::string refusal =
      "Not started: change to your project's folder and start Vilmep there.\n";
  if (!check.interactive) {
    say(check.out, "Vilmep would start in " + shown + ", " + *what +
                       ", and no one is there to confirm it. " + refusal);
    return false;
  }
  say(check.out, "Vilmep is starting in " + shown + ", " + *what +
                     ": every file below it is the project, which the model may read and change. "
                     "Start here anyway? [y/N] ");
  char line[64] = {};
  const bool answered = std::fgets(line, sizeof line, check.in) != nullptr;
  if (answered && text::to_lower(text::strip(line)) == "y") return true;
  say(check.out, (answered ? "" : "\n") + refusal);
  return false;
}

}  // namespace vilmep
