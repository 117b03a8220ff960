#include "vilmep/ai/tools/save_file.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/aio/cancel.hpp"
#include "base/aio/thread.hpp"
#include "base/files/files.hpp"
#include "base/log/logging.hpp"
#include "base/text/line_ends.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/ai/tools/file_edit_support.hpp"
#include "vilmep/ai/tools/write_guard.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/checkpoints/file_versions.hpp"
#include "vilmep/checkpoints/goal_edits.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/project_file.hpp"

namespace vilmep::ai::tools {

namespace {

// The answer to the model, and the line for the user when the write was refused.
struct SaveOutcome {
  std::string text;
  std::optional<std::string> notice;
};

// Why a write did not happen.
enum class SaveRefusal {
  kChangedSinceRead,  // the file changed since the goal last read or wrote it, whoever changed it
  kTooLarge,          // the file is over the edit limit
};

// Writes the file; answers why it was not written when the goal may not replace it or it is too
// large to edit.
std::optional<SaveRefusal> write_contents(const json::Json& arguments) {
  const std::string& path = file_edit::text_argument(arguments, "filepath");
  const ProjectFile file = ProjectFile::locate(path);
  refuse_protected_write(file);
  // What is there is judged first: a special entry is named and left alone.
  const std::optional<files::UniqueFd> fd = file_edit::open_for_edit(file);
  // An existing file is sized before anything is read, then read once within the edit limit:
  // its version and its text come from the same bytes, before its checkpoint copy is taken.
  if (fd && files::regular_file_size(fd->get(), file.given()) > file_edit::kMaxEditFileBytes)
    return SaveRefusal::kTooLarge;
  FileVersion before;
  std::optional<std::string> old_bytes;
  if (fd) {
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0)
      throw std::system_error(errno, std::generic_category(), file.given());
    old_bytes = files::read_regular_file(fd->get(), file.given(), file_edit::kMaxEditFileBytes);
    before = version_of_status(info);
    before.sha256 = version_of_bytes(*old_bytes).sha256;
  }
  switch (read_needed_before_write(file, before)) {
    case ReadNeed::kNone:
      break;
    case ReadNeed::kReadAgain:
      return SaveRefusal::kChangedSinceRead;
  }
  add_file_to_checkpoint(path);
  // What is there must be text (project_text throws, naming the first byte that is not UTF-8).
  if (old_bytes) file_edit::project_text(*old_bytes);
  const std::string& given = file_edit::text_argument(arguments, "contents");
  // An existing file keeps its line ends; a new one is written as given.
  const std::string contents = old_bytes ? text::with_line_ends_of(*old_bytes, given) : given;
  file_edit::write_project_text(file, contents);
  record_goal_edit(file, old_bytes, contents);
  note_file_written(file, before, version_of_bytes(contents));
  record_file_change(path, old_bytes.value_or(std::string()), contents);
  return std::nullopt;
}

constexpr std::string_view kChangedSinceRead =
    "the file changed since you last read it (someone saved it meanwhile, or a command changed "
    "it); read it again with view_file, then write your change into what it holds now. Nothing "
    "was written.";

std::string changed_notice(const std::string& filepath) {
  return "\nNot overwriting " + text::quote_unprintable_name(filepath) +
         ": it changed since the model read it, and that change is kept; the model is asked to "
         "read it again.";
}

SaveOutcome save(const json::Json& arguments) {
  file_edit::check_arguments(arguments, "save_file", {"filepath", "contents"});
  const std::string filepath = file_edit::plain_text(arguments, "filepath");
  logging::Logger& log = logging::get_logger();
  log.info("[TOOL] save_file('{}')", filepath);
  SaveOutcome outcome;
  try {
    const std::optional<SaveRefusal> refusal = write_contents(arguments);
    if (refusal == SaveRefusal::kChangedSinceRead) {
      outcome.text = fmt::format("Error writing to file '{}': {}", filepath, kChangedSinceRead);
      outcome.notice = changed_notice(filepath);
    } else if (refusal == SaveRefusal::kTooLarge) {
      outcome.text = file_edit::too_large_answer(filepath, /*result=*/false);
    } else {
      outcome.text = fmt::format("Successfully wrote to file: {}", filepath);
    }
  } catch (const files::FileTooLargeError&) {
    outcome.text = file_edit::too_large_answer(filepath, /*result=*/false);  // grew since the look
  } catch (const std::exception& error) {
    aio::rethrow_if_cancelled();
    outcome.text = fmt::format("Error writing to file '{}': {}", filepath, error.what());
  }
  log.info("[TOOL] save_file : {}", outcome.text);
  return outcome;
}

}  // namespace

std::string save_file(const json::Json& arguments) {
  return save(arguments).text;
}

Tool save_file_tool() {
  // Run on a worker; the user's line about a refused write is printed on the loop.
  return Tool{"save_file", AsyncToolFunction([](json::Json arguments,
                                                RequestContext&) -> aio::Awaitable<std::string> {
                auto call = [arguments = std::move(arguments)] { return save(arguments); };
                SaveOutcome outcome = co_await aio::to_thread(call);
                if (outcome.notice) cout(*outcome.notice, "yellow");
                co_return outcome.text;
              })};
}

}  // namespace vilmep::ai::tools
