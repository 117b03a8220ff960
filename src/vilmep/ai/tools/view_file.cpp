#include "vilmep/ai/tools/view_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <stop_token>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto/digest.hpp"
#include "base/files/files.hpp"
#include "base/files/unique_fd.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/ai/tool_dispatcher.hpp"
#include "vilmep/ai/tools/file_edit_support.hpp"
#include "vilmep/ai/tools/secret_view.hpp"
#include "vilmep/ai/tools/tool_arguments.hpp"
#include "vilmep/ai/tools/write_guard.hpp"
#include "vilmep/checkpoints/file_versions.hpp"
#include "vilmep/env.hpp"
#include "vilmep/session/project_file.hpp"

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

// The window's text as far as an answer can use it: all of it while it holds at most `limit`
// code points; past that only whether anything but white space followed. The answer of a cut
// window strips trailing white space, so white space past the limit may still vanish from it;
// anything else past the limit makes every answer longer than the limit.
class WindowText {
 public:
  explicit WindowText(std::size_t limit) : limit_(limit) {}

  // `piece` is valid UTF-8 made of whole code points.
  void append(std::string_view piece) {
    if (over_) return;
    if (!beyond_ && code_points_ + piece.size() <= limit_) {  // fast path: bytes >= code points
      text_.append(piece);
      code_points_ += text::cp_length(piece);
      return;
    }
    for (std::size_t pos = 0; pos < piece.size();) {
      const text::Decoded d = text::decode_next(piece, pos);
      if (code_points_ < limit_) {
        text_.append(piece.substr(pos, d.length));
        ++code_points_;
      } else if (text::is_space(d.cp)) {
        beyond_ = true;
      } else {
        over_ = true;
        std::string().swap(text_);
        return;
      }
      pos += d.length;
    }
  }

  // The text up to the limit.
  const std::string& head() const { return text_; }
  // White space followed the head.
  bool blank_beyond() const { return beyond_; }
  // More than white space followed the limit: no answer fits.
  bool over() const { return over_; }

 private:
  std::size_t limit_;
  std::string text_;
  std::size_t code_points_ = 0;
  bool beyond_ = false;
  bool over_ = false;
};

// The lines start..end of a file (as far as an answer can use them), and how many lines it has:
// all of them when the file ended with the window, else the window's last line and the number of
// bytes after it, which were not read.
struct Window {
  explicit Window(std::size_t limit) : text(limit) {}
  WindowText text;
  std::int64_t kept = 0;
  std::int64_t total = 0;
  std::optional<std::uintmax_t> unread_bytes;
};

// Checks text that arrives in pieces for UTF-8, keeping no more than a sequence cut short by the
// end of a piece.
class Utf8Check {
 public:
  // Checks `piece`; hands the whole code points checked so far to `keep` when given.
  bool feed(std::string_view piece, WindowText* keep = nullptr) {
    carry_.append(piece);
    const std::size_t complete = complete_prefix(carry_);
    const std::string_view whole = std::string_view(carry_).substr(0, complete);
    const bool valid = text::is_valid_utf8(whole);
    if (valid && keep) keep->append(whole);
    carry_.erase(0, complete);
    return valid;
  }
  // Whether the text ended without a sequence cut short; ready for new text.
  bool finish() {
    const bool valid = carry_.empty();
    carry_.clear();
    return valid;
  }

 private:
  // The length of `s` without a multi-byte sequence that its last bytes begin but do not end.
  static std::size_t complete_prefix(std::string_view s) {
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      const auto byte = static_cast<unsigned char>(s[s.size() - back]);
      if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      return needed > back ? s.size() - back : s.size();
    }
    return s.size();
  }

  std::string carry_;
};

// Splits the bytes of a file into lines with universal line ends and keeps those of the window,
// no more of them than an answer can hold; every line is checked as it streams past. Once the
// window's last line has ended, the first byte of another line ends the reading.
class WindowReader {
 public:
  WindowReader(std::int64_t start, std::int64_t end)
      : start_(start), end_(end), window_(static_cast<std::size_t>(TOOL_OUTPUT_CHAR_LIMIT)) {}

  // Takes the next bytes of the file; `left` more follow them.
  void feed(std::string_view chunk, std::uintmax_t left) {
    std::size_t pos = 0;
    if (pending_cr_ && !chunk.empty()) {
      pending_cr_ = false;
      if (chunk[0] == '\n') pos = 1;  // the LF of a CR LF split across two reads
    }
    if (window_.total >= end_ && pos < chunk.size()) {
      window_.unread_bytes = chunk.size() - pos + left;
      return;
    }
    while (pos < chunk.size() && !over()) {
      const std::size_t stop = chunk.find_first_of("\r\n", pos);
      if (stop == std::string_view::npos) {
        add(chunk.substr(pos));
        return;
      }
      add(chunk.substr(pos, stop - pos));
      end_line(/*has_end=*/true);
      pos = stop + 1;
      if (chunk[stop] == '\r') {
        if (pos == chunk.size()) {
          pending_cr_ = true;
        } else if (chunk[pos] == '\n') {
          ++pos;
        }
      }
      if (window_.total >= end_ && pos < chunk.size()) {
        window_.unread_bytes = chunk.size() - pos + left;
        return;
      }
    }
  }

  Window finish() {
    if (line_started_ && !over()) end_line(/*has_end=*/false);
    return std::move(window_);
  }

  // The window already holds more than an answer can: the answer is the over-the-limit text.
  bool over() const { return window_.text.over(); }
  // A line after the window has begun: the rest of the file is not needed.
  bool past_window() const { return window_.unread_bytes.has_value(); }

 private:
  bool in_window(std::int64_t number) const { return number >= start_ && number <= end_; }

  [[noreturn]] static void not_utf8(std::int64_t number) {
    throw std::runtime_error(fmt::format("line {} is not valid UTF-8 text", number));
  }

  void add(std::string_view piece) {
    if (piece.empty()) return;
    line_started_ = true;
    const std::int64_t number = window_.total + 1;
    if (!check_.feed(piece, in_window(number) ? &window_.text : nullptr)) not_utf8(number);
  }

  void end_line(bool has_end) {
    const std::int64_t number = ++window_.total;
    line_started_ = false;
    // Line ends are ASCII, so checking each line checks the whole file.
    if (!check_.finish()) not_utf8(number);
    if (!in_window(number)) return;
    if (has_end) window_.text.append("\n");
    ++window_.kept;
  }

  std::int64_t start_;
  std::int64_t end_;
  bool line_started_ = false;
  Utf8Check check_;  // the line being read
  bool pending_cr_ = false;
  Window window_;
};

// Reads the window; `seen` becomes the version of the file that was read: by content when it was
// read to its end, else by its status. A file the edit tools may change is read to its end
// whatever the window, for its digest alone past the window: an edit after any view then judges
// the whole file as the view found it. A file that confined commands read as a copy (git's
// settings rebuilt) is read as that copy, which is no read of the file itself (`seen` stays
// none); one they may not read by this name is refused (SecretView).
Window read_window(const ProjectFile& location, const std::string& filepath, std::int64_t start,
                   std::int64_t end, const std::stop_token& stop,
                   std::optional<FileVersion>* seen) {
  files::UniqueFd fd;
  try {
    fd = location.open_regular();
  } catch (const std::system_error& error) {
    const int code = error.code().value();
    if (code == ENOENT || code == ENOTDIR) throw FileNotFound(filepath);
    throw std::system_error(code, std::generic_category(), filepath);
  }
  if (const std::optional<std::string> shown =
          SecretView(location.real_root()).shown_instead(location, fd.get())) {
    WindowReader reader(start, end);
    reader.feed(*shown, 0);
    return reader.finish();
  }
  // The file as it was when opened: what a writer appends meanwhile is not followed.
  std::uintmax_t left = files::regular_file_size(fd.get(), filepath);
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0) *seen = version_of_status(info);
  const bool digest_whole = left <= file_edit::kMaxEditFileBytes;
  crypto::Sha256 digest;
  WindowReader reader(start, end);
  std::string buffer(64 * 1024, '\0');
  while (left > 0) {
    // Once the window holds more than any answer can, or the next line has begun, the rest of
    // the file changes nothing of the answer.
    const bool answer_open = !reader.over() && !reader.past_window();
    if (!answer_open && !digest_whole) break;
    if (stop.stop_requested()) throw std::runtime_error("the read was stopped");
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uintmax_t>(buffer.size(), left));
    const ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), filepath);
    }
    if (n == 0) break;
    left -= static_cast<std::uintmax_t>(n);
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    digest.update(chunk);
    if (answer_open) reader.feed(chunk, left);
  }
  // Read to its end as it was when opened (a file that shrank meanwhile is not).
  Window window = reader.finish();
  if (left == 0 && *seen) (*seen)->sha256 = digest.finish();
  return window;
}

// The footer of a window the file goes on after: the rest was not read, so its size in bytes
// stands where a count of its lines would need the whole file.
std::string truncated(const Window& window, std::int64_t start, std::int64_t end) {
  return text::rstrip(window.text.head()) +
         fmt::format(
             "\n\n[--- File content truncated ---]\nLines read: {} (from line {} to {})\n"
             "Remaining bytes in file after line {}: {} (not read)\n\n"
             "Call view_file again with updated start_line and end_line parameters to read more "
             "of the file.",
             window.kept, start, end, end, window.unread_bytes.value_or(0));
}

std::string view_window(const json::Json& arguments, const std::string& filepath,
                        const std::stop_token& stop) {
  const ProjectFile location = ProjectFile::locate(filepath);
  refuse_own_folder_read(location);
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
  std::optional<FileVersion> seen;
  const Window window = read_window(location, filepath, start, end, stop, &seen);
  if (seen) note_file_read(location, *seen);
  logging::get_logger().info("[TOOL] view_file : {} lines read from '{}'", window.kept, filepath);
  const bool cut = window.unread_bytes.has_value();
  // The tool loop would replace a longer answer by this text; it is not built.
  if (window.text.over() || (!cut && window.text.blank_beyond())) return over_limit_text();
  if (cut) return truncated(window, start, end);
  return window.text.head();
}

std::string received(const json::Json& arguments, std::string_view name, std::int64_t fallback) {
  const auto it = arguments.find(name);
  return it == arguments.end() ? std::to_string(fallback) : plain_argument_text(*it);
}

}  // namespace

std::string view_file(const json::Json& arguments, std::stop_token stop) {
  check_tool_arguments(arguments, "view_file", {"filepath"}, {"start_line", "end_line"});
  const std::string filepath = text_argument(arguments, "filepath");
  logging::get_logger().info("[TOOL] view_file({}, {}, {})", filepath,
                             received(arguments, "start_line", kDefaultStartLine),
                             received(arguments, "end_line", kDefaultEndLine));
  std::string result;
  try {
    return view_window(arguments, filepath, stop);
  } catch (const FileNotFound&) {
    result = "File not found: " + filepath;
  } catch (const std::exception& e) {
    result = std::string("Error getting file contents: ") + e.what();
  }
  logging::get_logger().info("[TOOL] view_file : {}", result);
  return result;
}

Tool view_file_tool() {
  return Tool{"view_file",
              SyncToolFunction([](const json::Json& arguments, const RequestContext& context) {
                return view_file(arguments, context.stop);
              })};
}

}  // namespace vilmep::ai::tools
