#include "vilmep/ai/tools/view_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/ai/tools/tool_arguments.hpp"
#include "vilmep/utils.hpp"

namespace vilmep::ai::tools {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDefaultStartLine = 1;
constexpr std::int64_t kDefaultEndLine = 2000;

// The file does not exist (or a folder on the way to it does not).
class FileNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The lines start..end of a file, and how many lines it has.
struct Window {
  std::string text;
  std::int64_t kept = 0;
  std::int64_t total = 0;
};

// Splits the bytes of a file into lines with universal line ends and keeps those of the window.
class WindowReader {
 public:
  WindowReader(std::int64_t start, std::int64_t end) : start_(start), end_(end) {}

  void feed(std::string_view chunk) {
    std::size_t pos = 0;
    if (pending_cr_ && !chunk.empty()) {
      pending_cr_ = false;
      if (chunk[0] == '\n') pos = 1;  // the LF of a CR LF split across two reads
    }
    while (pos < chunk.size()) {
      const std::size_t stop = chunk.find_first_of("\r\n", pos);
      if (stop == std::string_view::npos) {
        line_.append(chunk.substr(pos));
        return;
      }
      line_.append(chunk.substr(pos, stop - pos));
      end_line(/*has_end=*/true);
      pos = stop + 1;
      if (chunk[stop] == '\r') {
        if (pos == chunk.size()) {
          pending_cr_ = true;
        } else if (chunk[pos] == '\n') {
          ++pos;
        }
      }
    }
  }

  Window finish() {
    if (!line_.empty()) end_line(/*has_end=*/false);
    return std::move(window_);
  }

 private:
  void end_line(bool has_end) {
    const std::int64_t number = ++window_.total;
    // Line ends are ASCII, so checking each line checks the whole file.
    if (!text::is_valid_utf8(line_)) {
      throw std::runtime_error(fmt::format("line {} is not valid UTF-8 text", number));
    }
    if (number >= start_ && number <= end_) {
      window_.text += line_;
      if (has_end) window_.text += '\n';
      ++window_.kept;
    }
    line_.clear();
  }

  std::int64_t start_;
  std::int64_t end_;
  std::string line_;
  bool pending_cr_ = false;
  Window window_;
};

Window read_window(const fs::path& location, const std::string& filepath, std::int64_t start,
                   std::int64_t end) {
  files::UniqueFd fd(::open(location.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) throw FileNotFound(filepath);
    throw std::system_error(errno, std::generic_category(), filepath);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw std::system_error(errno, std::generic_category());
  if (S_ISDIR(info.st_mode)) throw std::system_error(EISDIR, std::generic_category(), filepath);
  WindowReader reader(start, end);
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), filepath);
    }
    if (n == 0) break;
    reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return reader.finish();
}

std::string truncated(const Window& window, std::int64_t start, std::int64_t end) {
  return text::rstrip(window.text) +
         fmt::format(
             "\n\n[--- File content truncated ---]\nLines read: {} (from line {} to {})\n"
             "Remaining lines in file: {}\nTotal lines in file: {}\n\n"
             "Call view_file again with updated start_line and end_line parameters to read more "
             "of the file.",
             window.kept, start, end, window.total - end, window.total);
}

std::string view_window(const json::Json& arguments, const std::string& filepath) {
  const fs::path location = resolve_abs_path(filepath);
  const std::int64_t start = std::max<std::int64_t>(
      integer_argument(arguments, "start_line").value_or(kDefaultStartLine), 1);
  const std::int64_t end =
      std::max<std::int64_t>(integer_argument(arguments, "end_line").value_or(kDefaultEndLine), 0);
  if (end < start) {
    const std::string result =
        fmt::format("ERROR: end_line ({}) is less than start_line ({}).", end, start);
    logging::get_logger().info("[TOOL] view_file : {}", result);
    return result;
  }
  const Window window = read_window(location, filepath, start, end);
  logging::get_logger().info("[TOOL] view_file : {} lines read from '{}'", window.kept, filepath);
  if (window.total > end) return truncated(window, start, end);
  return window.text;
}

std::string received(const json::Json& arguments, std::string_view name, std::int64_t fallback) {
  const auto it = arguments.find(name);
  return it == arguments.end() ? std::to_string(fallback) : plain_argument_text(*it);
}

}  // namespace

std::string view_file(const json::Json& arguments) {
  check_tool_arguments(arguments, "view_file", {"filepath"}, {"start_line", "end_line"});
  const std::string filepath = text_argument(arguments, "filepath");
  logging::get_logger().info("[TOOL] view_file({}, {}, {})", filepath,
                             received(arguments, "start_line", kDefaultStartLine),
                             received(arguments, "end_line", kDefaultEndLine));
  std::string result;
  try {
    return view_window(arguments, filepath);
  } catch (const FileNotFound&) {
    result = "File not found: " + filepath;
  } catch (const std::exception& e) {
    result = std::string("Error getting file contents: ") + e.what();
  }
  logging::get_logger().info("[TOOL] view_file : {}", result);
  return result;
}

Tool view_file_tool() {
  return Tool{"view_file", SyncToolFunction([](const json::Json& arguments, const RequestContext&) {
                return view_file(arguments);
              })};
}

}  // namespace vilmep::ai::tools
