#include "vilmep/ai/tools/file_edit_support.hpp"

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "base/aio/cancel.hpp"
#include "base/files/files.hpp"
#include "base/json/py_repr.hpp"
#include "base/log/logging.hpp"
#include "base/text/line_ends.hpp"
#include "base/text/newlines.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/ai/tools/secret_view.hpp"
#include "vilmep/ai/tools/write_guard.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/checkpoints/file_versions.hpp"
#include "vilmep/checkpoints/goal_edits.hpp"
#include "vilmep/write_record/project_writes.hpp"

namespace vilmep::ai::tools::file_edit {

namespace fs = std::filesystem;

namespace {

void require_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const text::Decoded d = text::decode_next(bytes, pos);
    if (!d.valid) {
      throw std::runtime_error(
          fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: invalid UTF-8",
                      static_cast<unsigned char>(bytes[pos]), pos));
    }
    pos += d.length;
  }
}

}  // namespace

std::string project_text(std::string_view bytes) {
  require_utf8(bytes);
  return text::translate_newlines(bytes);
}

NotEditableError::NotEditableError(std::string_view filepath, std::string_view kind)
    : std::runtime_error(fmt::format(
          "'{}' is {}, not a regular file; the edit tools change only regular files. No changes "
          "made.",
          filepath, kind)) {}

std::optional<files::UniqueFd> open_for_edit(const ProjectFile& file) {
  const std::optional<struct stat> status = file.status();
  if (!status) return std::nullopt;
  if (!S_ISREG(status->st_mode))
    throw NotEditableError(file.given(), files::file_type_name(status->st_mode));
  try {
    return file.open_regular();
  } catch (const files::NotRegularFileError& e) {
    throw NotEditableError(file.given(), e.kind());  // replaced since the look
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return std::nullopt;
    if (e.code().value() == EISDIR) throw NotEditableError(file.given(), "a folder");
    throw;
  }
}

std::string too_large_answer(std::string_view filepath, bool result) {
  const std::string subject =
      result ? fmt::format("The edit would make '{}'", filepath) : fmt::format("'{}' is", filepath);
  return fmt::format(
      "Error: {} larger than {} MiB ({} bytes), the size limit of files that the edit tools "
      "change. No changes made.",
      subject, kMaxEditFileBytes >> 20, kMaxEditFileBytes);
}

std::string changed_since_read_answer(std::string_view filepath) {
  return fmt::format(
      "Error: '{}' changed since you last read it (someone saved it meanwhile, or a command "
      "changed it); read it again with view_file, then make your change in what it holds now. "
      "No changes made.",
      filepath);
}

std::string read_project_text(const ProjectFile& file) {
  return project_text(file.read());
}

std::string read_project_text(const files::UniqueFd& fd, const ProjectFile& file) {
  return project_text(files::read_regular_file(fd.get(), file.given(), kMaxEditFileBytes));
}

void write_project_text(const ProjectFile& file, std::string_view text) {
  if (!text::is_valid_utf8(text)) throw std::invalid_argument("the text is not valid UTF-8");
  // An existing file this process may not write is refused, as an in-place write would be.
  if (const std::optional<struct stat> status = file.status(); status && S_ISREG(status->st_mode))
    file.open(O_WRONLY);
  before_project_writes({file.relative()});
  file.write_atomic(text, /*create_folders=*/true);
}

std::string run_file_edit(const json::Json& arguments, std::string_view tool,
                          std::string_view failure_label,
                          const std::function<EditOutcome(const std::string& old_content)>& edit) {
  const std::string filepath = plain_text(arguments, "filepath");
  logging::Logger& log = logging::get_logger();
  const auto answer = [&](std::string text) {
    log.info("[TOOL] {} : {}", tool, text);
    return text;
  };
  try {
    const std::string& path = text_argument(arguments, "filepath");
    const ProjectFile file = ProjectFile::locate(path);
    refuse_protected_write(file);
    // What is there is judged before the checkpoint copies it.
    const std::optional<files::UniqueFd> fd = open_for_edit(file);
    // The edits read the file's own bytes: never those of a file the readers may see only as
    // confined commands do (their answers would tell what it holds).
    if (fd && SecretView(file.real_root()).shown_instead(file, fd->get())) {
      throw ProtectedPathError(
          fmt::format("{} is read only as confined commands see it, without its secrets; the "
                      "edit tools do not change it",
                      file.given()));
    }
    if (fd && files::regular_file_size(fd->get(), file.given()) > kMaxEditFileBytes)
      return answer(too_large_answer(filepath, /*result=*/false));
    std::string bytes;
    if (fd) {
      bytes = files::read_regular_file(fd->get(), file.given(), kMaxEditFileBytes);
      // An edit needs the same fresh read as a whole-file save: the model's old text may match
      // in a file it never saw as it is now (someone else made or changed it since).
      if (read_needed_before_write(file, version_of_bytes(bytes)) != ReadNeed::kNone)
        return answer(changed_since_read_answer(filepath));
    }
    add_file_to_checkpoint(path);
    if (!fd) return answer(fmt::format("Error: File not found at '{}'", filepath));
    const std::string old_content = project_text(bytes);
    EditOutcome outcome = edit(old_content);
    if (outcome.new_content) {
      const std::string written = text::with_line_ends_of(bytes, *outcome.new_content);
      if (written.size() > kMaxEditFileBytes)
        return answer(too_large_answer(filepath, /*result=*/true));
      write_project_text(file, written);
      record_goal_edit(file, bytes, written);
      note_file_written(file, version_of_bytes(bytes), version_of_bytes(written));
      record_file_change(path, bytes, written);
    }
    return answer(std::move(outcome.answer));
  } catch (const NotEditableError& error) {
    return answer(std::string("Error: ") + error.what());
  } catch (const files::FileTooLargeError&) {
    return answer(too_large_answer(filepath, /*result=*/false));  // grew since the look
  } catch (const std::exception& error) {
    aio::rethrow_if_cancelled();
    const std::string text = fmt::format("An error occurred during {} in '{}': {}", failure_label,
                                         filepath, error.what());
    log.error("[TOOL] {} : {}", tool, text);
    return text;
  }
}

void check_arguments(const json::Json& arguments, std::string_view tool,
                     std::initializer_list<std::string_view> required,
                     std::initializer_list<std::string_view> optional) {
  if (!arguments.is_object()) {
    throw std::invalid_argument(fmt::format("{}() takes named arguments", tool));
  }
  for (std::string_view name : required) {
    if (!arguments.contains(name)) {
      throw std::invalid_argument(
          fmt::format("{}() missing 1 required argument: '{}'", tool, name));
    }
  }
  for (const auto& [name, value] : arguments.items()) {
    const auto known = [&](std::initializer_list<std::string_view> names) {
      for (std::string_view n : names) {
        if (n == name) return true;
      }
      return false;
    };
    if (!known(required) && !known(optional)) {
      throw std::invalid_argument(
          fmt::format("{}() got an unexpected keyword argument '{}'", tool, name));
    }
  }
}

const std::string& text_argument(const json::Json& arguments, std::string_view name) {
  const auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) {
    throw std::invalid_argument(fmt::format("argument '{}' must be text", name));
  }
  return it->get_ref<const std::string&>();
}

std::string plain_text(const json::Json& arguments, std::string_view name) {
  const auto it = arguments.find(name);
  if (it == arguments.end()) return "None";
  if (it->is_string()) return it->get<std::string>();
  return json::py_repr(*it);
}

}  // namespace vilmep::ai::tools::file_edit
