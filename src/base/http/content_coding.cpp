#include "base/http/content_coding.hpp"

#include <cctype>
#include <vector>

#include <zlib.h>

#include "base/http/error.hpp"

namespace http {

namespace {

enum class Coding { kGzip, kDeflate };

std::string lower_trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Words servers put in Content-Encoding that name no coding (a character set, "none"): browsers
// take the body as it is.
bool is_no_coding(std::string_view coding) {
  return coding == "identity" || coding == "none" || coding == "utf-8" || coding == "utf8" ||
         coding == "binary" || coding == "8bit" || coding == "7bit";
}

// The codings the header names, the words that name none left out, in the order they were
// applied.
std::vector<std::string> codings_of(std::string_view header) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = header.find(',');
    std::string coding = lower_trimmed(header.substr(0, comma));
    if (!coding.empty() && !is_no_coding(coding)) out.push_back(std::move(coding));
    if (comma == std::string_view::npos) return out;
    header.remove_prefix(comma + 1);
  }
}

// Whether two bytes open the zlib format (RFC 1950): method 8 and a header check that holds.
bool opens_zlib(unsigned char first, unsigned char second) {
  return (first & 0x0f) == 8 && (first >> 4) <= 7 && ((first << 8) | second) % 31 == 0;
}

Error not_in_coding(Coding coding) {
  return Error(ErrorKind::kProtocol, std::string("the reply's body is not valid ") +
                                         (coding == Coding::kGzip ? "gzip" : "deflate") + " data");
}

}  // namespace

struct BodyDecoder::State {
  explicit State(Coding c) : coding(c) {}
  ~State() {
    if (started) ::inflateEnd(&z);
  }
  Coding coding;
  z_stream z{};
  bool started = false;
  bool ended = false;    // the compressed data reached its end
  std::string input;     // raw bytes not yet read by zlib
  std::size_t read = 0;  // how much of `input` zlib has read
  bool held = false;     // the last call filled its output: zlib may hold more without input
  bool between = false;  // a gzip member ended: another may follow

  // After a gzip member: true when another one begins (zlib is made ready for it); anything else
  // after it ends the body. False too while too little has come to tell.
  bool next_member() {
    if (input.size() < read + 2) return false;
    between = false;
    if (static_cast<unsigned char>(input[read]) != 0x1f ||
        static_cast<unsigned char>(input[read + 1]) != 0x8b) {
      ended = true;
      return false;
    }
    ::inflateReset(&z);
    return true;
  }

  // Starts zlib once the format can be told (deflate: from the first two bytes).
  bool start() {
    if (started) return true;
    int bits = 15 + 16;  // gzip
    if (coding == Coding::kDeflate) {
      if (input.size() < 2) return false;
      bits = opens_zlib(static_cast<unsigned char>(input[0]), static_cast<unsigned char>(input[1]))
                 ? 15
                 : -15;
    }
    if (::inflateInit2(&z, bits) != Z_OK) throw Error(ErrorKind::kProtocol, "zlib cannot start");
    started = true;
    return true;
  }
};

BodyDecoder::BodyDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}

BodyDecoder::~BodyDecoder() = default;

std::unique_ptr<BodyDecoder> BodyDecoder::for_header(std::string_view content_encoding) {
  const std::vector<std::string> codings = codings_of(content_encoding);
  if (codings.empty()) return nullptr;
  if (codings.size() == 1 && (codings[0] == "gzip" || codings[0] == "x-gzip"))
    return std::unique_ptr<BodyDecoder>(new BodyDecoder(std::make_unique<State>(Coding::kGzip)));
  if (codings.size() == 1 && codings[0] == "deflate")
    return std::unique_ptr<BodyDecoder>(new BodyDecoder(std::make_unique<State>(Coding::kDeflate)));
  // The server's words, shown: printable ASCII only, and not many of them.
  std::string named;
  for (const std::string& coding : codings)
    named += (named.empty() ? "" : ", ") + coding;
  for (char& c : named)
    if (c < ' ' || c > '~' || c == '"') c = '?';
  if (named.size() > 40) named = named.substr(0, 40) + "...";
  throw Error(ErrorKind::kUnsupportedCoding,
              "the reply's content coding \"" + named +
                  "\" is not supported (only gzip and deflate are decoded)");
}

void BodyDecoder::add(std::string_view raw) {
  State& s = *state_;
  if (s.ended) return;  // what follows the compressed data is not part of the body
  s.input.erase(0, s.read);
  s.read = 0;
  s.input.append(raw);
}

std::optional<std::string> BodyDecoder::take(std::size_t most) {
  State& s = *state_;
  if (s.ended || most == 0 || !s.start()) return std::nullopt;
  if (s.between && !s.next_member()) return std::nullopt;
  std::string out(most, '\0');
  std::size_t made = 0;
  while (made < most && (s.read < s.input.size() || s.held)) {
    s.z.next_in = reinterpret_cast<Bytef*>(s.input.data() + s.read);
    s.z.avail_in = static_cast<uInt>(s.input.size() - s.read);
    s.z.next_out = reinterpret_cast<Bytef*>(out.data() + made);
    s.z.avail_out = static_cast<uInt>(most - made);
    const int rc = ::inflate(&s.z, Z_NO_FLUSH);
    s.read = s.input.size() - s.z.avail_in;
    made = most - s.z.avail_out;
    s.held = s.z.avail_out == 0;
    if (rc == Z_STREAM_END) {
      s.held = false;
      if (s.coding != Coding::kGzip) {
        s.ended = true;
        break;
      }
      s.between = true;
      if (!s.next_member()) break;
      continue;
    }
    if (rc == Z_BUF_ERROR) {  // needs more input
      s.held = false;
      break;
    }
    if (rc != Z_OK) throw not_in_coding(s.coding);
  }
  if (made == 0) return std::nullopt;
  out.resize(made);
  return out;
}

void BodyDecoder::finish() const {
  const State& s = *state_;
  if (s.ended || s.between) return;
  if (!s.started && s.input.empty()) return;  // an empty body
  throw Error(ErrorKind::kProtocol, std::string("the reply's ") +
                                        (s.coding == Coding::kGzip ? "gzip" : "deflate") +
                                        " body ended before its compressed data did");
}

}  // namespace http
