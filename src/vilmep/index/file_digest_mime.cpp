// File types for change detection: a table of file signatures matched against a file's leading
// bytes, then a table of file-name extensions. Only the line between text and everything else
// matters to the callers (is_text_mime), so the tables name the common binary formats by
// signature and the usual source, markup and data files by extension.
#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "base/aio/cancel.hpp"
#include "base/files/unique_fd.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/index/file_digest_internal.hpp"

namespace vilmep::file_digest_internal {
namespace {

using namespace std::string_view_literals;

// Bytes read from the start of a file: enough for the tar marker at offset 257.
constexpr std::size_t kHeadSize = 512;

struct Signature {
  std::size_t offset;
  std::string_view magic;
  std::string_view mime;
  bool riff = false;  // a RIFF container: "RIFF" at offset 0 as well
};

// First match wins. Short all-ASCII magic numbers ("BM", "MZ", "ID3") are left out: ordinary
// text starts with them too, and the extension table knows those formats by name.
constexpr std::array kSignatures = {
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    Signature{0, "\xff\xd8\xff"sv, "image/jpeg"},
    Signature{0, "GIF87a"sv, "image/gif"},
    Signature{0, "GIF89a"sv, "image/gif"},
    Signature{0, "II*\0"sv, "image/tiff"},
    Signature{0, "MM\0*"sv, "image/tiff"},
    Signature{8, "WEBP"sv, "image/webp", true},
    Signature{0, "\0\0\1\0"sv, "image/x-icon"},
    Signature{0, "8BPS"sv, "image/vnd.adobe.photoshop"},
    Signature{4, "ftypheic"sv, "image/heic"},
    Signature{4, "ftypavif"sv, "image/avif"},
    Signature{0, "%PDF-"sv, "application/pdf"},
    Signature{0, "PK\3\4"sv, "application/zip"},
    Signature{0, "PK\5\6"sv, "application/zip"},
    Signature{0, "\x1f\x8b"sv, "application/gzip"},
    Signature{0,
              "\xfd"
              "7zXZ\0"sv,
              "application/x-xz"},
    Signature{0, "7z\xbc\xaf\x27\x1c"sv, "application/x-7z-compressed"},
    Signature{0, "Rar!\x1a\x07"sv, "application/vnd.rar"},
    Signature{0, "\x28\xb5\x2f\xfd"sv, "application/zstd"},
    Signature{0, "\x04\x22\x4d\x18"sv, "application/x-lz4"},
    Signature{257, "ustar"sv, "application/x-tar"},
    Signature{0,
              "\x7f"
              "ELF"sv,
              "application/x-executable"},
    Signature{0, "\xca\xfe\xba\xbe"sv, "application/java-vm"},
    Signature{0, "\xcf\xfa\xed\xfe"sv, "application/x-mach-binary"},
    Signature{0, "\xce\xfa\xed\xfe"sv, "application/x-mach-binary"},
    Signature{0, "\0asm"sv, "application/wasm"},
    Signature{0, "dex\n"sv, "application/vnd.android.dex"},
    Signature{0, "SQLite format 3\0"sv, "application/vnd.sqlite3"},
    Signature{0, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"sv, "application/x-ole-storage"},
    Signature{0, "\xff\xfb"sv, "audio/mpeg"},
    Signature{0, "OggS"sv, "audio/ogg"},
    Signature{0, "fLaC"sv, "audio/flac"},
    Signature{8, "WAVE"sv, "audio/wav", true},
    Signature{0, "MThd"sv, "audio/midi"},
    Signature{8, "AVI "sv, "video/x-msvideo", true},
    Signature{4, "ftyp"sv, "video/mp4"},
    Signature{0, "\x1a\x45\xdf\xa3"sv, "video/x-matroska"},
    Signature{0, "FLV\1"sv, "video/x-flv"},
    Signature{0, "wOFF"sv, "font/woff"},
    Signature{0, "wOF2"sv, "font/woff2"},
    Signature{0, "\0\1\0\0\0"sv, "font/ttf"},
};

struct Extension {
  std::string_view ext;
  std::string_view mime;
};

// Sorted by extension, for binary search.
constexpr std::array kExtensions = {
    Extension{"7z", "application/x-7z-compressed"},
    Extension{"a", "application/octet-stream"},
    Extension{"avi", "video/x-msvideo"},
    Extension{"bash", "application/x-sh"},
    Extension{"bat", "text/plain"},
    Extension{"bin", "application/octet-stream"},
    Extension{"bmp", "image/bmp"},
    Extension{"bz2", "application/x-bzip2"},
    Extension{"c", "text/x-c"},
    Extension{"cc", "text/x-c++"},
    Extension{"cfg", "text/plain"},
    Extension{"cjs", "application/javascript"},
    Extension{"class", "application/java-vm"},
    Extension{"clj", "text/x-clojure"},
    Extension{"cmake", "text/x-cmake"},
    Extension{"conf", "text/plain"},
    Extension{"cpp", "text/x-c++"},
    Extension{"cs", "text/x-csharp"},
    Extension{"css", "text/css"},
    Extension{"csv", "text/csv"},
    Extension{"cxx", "text/x-c++"},
    Extension{"dart", "text/x-dart"},
    Extension{"db", "application/vnd.sqlite3"},
    Extension{"dll", "application/x-msdownload"},
    Extension{"doc", "application/msword"},
    Extension{"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    Extension{"dylib", "application/octet-stream"},
    Extension{"env", "text/plain"},
    Extension{"eot", "application/vnd.ms-fontobject"},
    Extension{"erl", "text/x-erlang"},
    Extension{"ex", "text/x-elixir"},
    Extension{"exe", "application/x-msdownload"},
    Extension{"exs", "text/x-elixir"},
    Extension{"flac", "audio/flac"},
    Extension{"gif", "image/gif"},
    Extension{"go", "text/x-go"},
    Extension{"gradle", "text/x-groovy"},
    Extension{"graphql", "application/graphql"},
    Extension{"groovy", "text/x-groovy"},
    Extension{"gz", "application/gzip"},
    Extension{"h", "text/x-c"},
    Extension{"hh", "text/x-c++"},
    Extension{"hpp", "text/x-c++"},
    Extension{"hs", "text/x-haskell"},
    Extension{"htm", "text/html"},
    Extension{"html", "text/html"},
    Extension{"hxx", "text/x-c++"},
    Extension{"ico", "image/x-icon"},
    Extension{"ini", "text/plain"},
    Extension{"ipynb", "application/x-ipynb+json"},
    Extension{"jar", "application/java-archive"},
    Extension{"java", "text/x-java"},
    Extension{"jpeg", "image/jpeg"},
    Extension{"jpg", "image/jpeg"},
    Extension{"js", "application/javascript"},
    Extension{"json", "application/json"},
    Extension{"jsx", "text/jsx"},
    Extension{"kt", "text/x-kotlin"},
    Extension{"kts", "text/x-kotlin"},
    Extension{"less", "text/x-less"},
    Extension{"lua", "text/x-lua"},
    Extension{"m", "text/x-objcsrc"},
    Extension{"md", "text/markdown"},
    Extension{"mjs", "application/javascript"},
    Extension{"mk", "text/x-makefile"},
    Extension{"mkv", "video/x-matroska"},
    Extension{"mm", "text/x-objcsrc"},
    Extension{"mov", "video/quicktime"},
    Extension{"mp3", "audio/mpeg"},
    Extension{"mp4", "video/mp4"},
    Extension{"o", "application/octet-stream"},
    Extension{"obj", "application/octet-stream"},
    Extension{"ogg", "audio/ogg"},
    Extension{"otf", "font/otf"},
    Extension{"pdf", "application/pdf"},
    Extension{"php", "application/x-php"},
    Extension{"pl", "application/x-perl"},
    Extension{"pm", "application/x-perl"},
    Extension{"png", "image/png"},
    Extension{"ppt", "application/vnd.ms-powerpoint"},
    Extension{"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    Extension{"proto", "text/plain"},
    Extension{"ps1", "text/plain"},
    Extension{"psd", "image/vnd.adobe.photoshop"},
    Extension{"py", "text/x-python"},
    Extension{"pyc", "application/x-python-code"},
    Extension{"pyi", "text/x-python"},
    Extension{"r", "text/x-r"},
    Extension{"rar", "application/vnd.rar"},
    Extension{"rb", "application/x-ruby"},
    Extension{"rs", "text/x-rust"},
    Extension{"rst", "text/x-rst"},
    Extension{"sass", "text/x-sass"},
    Extension{"scala", "text/x-scala"},
    Extension{"scss", "text/x-scss"},
    Extension{"sh", "application/x-sh"},
    Extension{"so", "application/octet-stream"},
    Extension{"sql", "application/sql"},
    Extension{"sqlite", "application/vnd.sqlite3"},
    Extension{"svelte", "text/plain"},
    Extension{"svg", "image/svg+xml"},
    Extension{"swift", "text/x-swift"},
    Extension{"tar", "application/x-tar"},
    Extension{"tex", "application/x-tex"},
    Extension{"tgz", "application/gzip"},
    Extension{"tif", "image/tiff"},
    Extension{"tiff", "image/tiff"},
    Extension{"toml", "application/toml"},
    Extension{"ts", "application/typescript"},
    Extension{"tsx", "text/tsx"},
    Extension{"ttf", "font/ttf"},
    Extension{"txt", "text/plain"},
    Extension{"vue", "text/plain"},
    Extension{"wasm", "application/wasm"},
    Extension{"wav", "audio/wav"},
    Extension{"webm", "video/webm"},
    Extension{"webp", "image/webp"},
    Extension{"woff", "font/woff"},
    Extension{"woff2", "font/woff2"},
    Extension{"xls", "application/vnd.ms-excel"},
    Extension{"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    Extension{"xml", "application/xml"},
    Extension{"xz", "application/x-xz"},
    Extension{"yaml", "application/yaml"},
    Extension{"yml", "application/yaml"},
    Extension{"zip", "application/zip"},
    Extension{"zsh", "application/x-sh"},
    Extension{"zst", "application/zstd"},
};

static_assert(std::is_sorted(kExtensions.begin(), kExtensions.end(),
                             [](const Extension& a, const Extension& b) { return a.ext < b.ext; }),
              "the extension table must stay sorted for its binary search");

std::string read_head(const std::filesystem::path& root, const std::string& path) {
  const files::UniqueFd fd = open_run_file(root, path);
  std::string head(kHeadSize, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), path);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

}  // namespace

std::optional<std::string_view> mime_from_signature(std::string_view head) {
  for (const Signature& s : kSignatures) {
    if (s.riff && !head.starts_with("RIFF")) continue;
    if (head.size() >= s.offset + s.magic.size() &&
        head.substr(s.offset, s.magic.size()) == s.magic) {
      return s.mime;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> mime_from_extension(std::string_view file_name) {
  const std::size_t slash = file_name.rfind('/');
  const std::string_view base =
      slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  // A name whose only dot leads it (".gitignore") has no extension.
  if (dot == std::string_view::npos || base.find_first_not_of('.') > dot) return std::nullopt;
  const std::string ext = text::to_lower(base.substr(dot + 1));
  const auto it =
      std::lower_bound(kExtensions.begin(), kExtensions.end(), ext,
                       [](const Extension& e, const std::string& key) { return e.ext < key; });
  if (it == kExtensions.end() || it->ext != ext) return std::nullopt;
  return it->mime;
}

std::string get_mime_type(const std::filesystem::path& root, const std::string& path) {
  auto& log = logging::get_logger();
  try {
    if (auto mime = mime_from_signature(read_head(root, path))) return std::string(*mime);
    if (auto mime = mime_from_extension(path)) return std::string(*mime);
    log.info("MIME type for {} could not be determined. Falling back to 'text/plain'.", path);
    return "text/plain";
  } catch (const std::system_error& e) {
    log.warning("Error accessing {} for MIME type detection: {}. Falling back to 'text/plain'.",
                path, e.what());
  } catch (...) {
    aio::rethrow_if_cancelled();
    log.error("Unexpected error getting MIME type for {}: {}. Falling back to 'text/plain'.", path,
              aio::error_message(std::current_exception()));
  }
  return "text/plain";
}

}  // namespace vilmep::file_digest_internal
