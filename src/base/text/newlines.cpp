#include "base/text/newlines.hpp"

#include <algorithm>

namespace text {
namespace {

// How many bytes at the end of `s` start a character that more bytes could complete.
std::size_t incomplete_suffix(std::string_view s) {
  for (std::size_t back = std::min<std::size_t>(3, s.size()); back > 0; --back) {
    const std::size_t pos = s.size() - back;
    const auto lead = static_cast<unsigned char>(s[pos]);
    if (lead < 0xC2 || lead > 0xF4) continue;
    const Decoded d = decode_next(s, pos);
    if (!d.valid && pos + d.length == s.size()) return back;
  }
  return 0;
}

}  // namespace

std::string translate_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      out.push_back(s[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
  }
  return out;
}

std::string BlockDecoder::feed(std::string_view bytes) {
  std::string joined = std::move(held_);
  joined.append(bytes);
  const std::size_t keep = incomplete_suffix(joined);
  held_ = joined.substr(joined.size() - keep);
  joined.resize(joined.size() - keep);
  return to_valid_utf8(joined, how_);
}

std::string BlockDecoder::finish() {
  std::string rest = std::move(held_);
  held_.clear();
  return to_valid_utf8(rest, how_);
}

void LineCounter::feed(std::string_view text) {
  for (const char c : text) {
    if (c == '\n') {
      if (!after_cr_) ++ended_;
      after_cr_ = false;
      open_ = false;
    } else if (c == '\r') {
      ++ended_;
      after_cr_ = true;
      open_ = false;
    } else {
      after_cr_ = false;
      open_ = true;
    }
  }
}

}  // namespace text
