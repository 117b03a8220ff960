// The json.dumps-compatible writers.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/json/json.hpp"
#include "base/text/pynum.hpp"
#include "base/text/utf8.hpp"

namespace json {
namespace {

// What sets the json.dumps variants apart. Writer keeps a reference to it, so it must live as long
// as the writer.
struct Format {
  std::string_view item_separator;
  std::string_view key_separator;
  int indent;  // < 0: everything on one line
  bool ensure_ascii;
  bool sort_keys;
};

// The item separator has no trailing space because a line break follows it.
constexpr Format kPretty{",", ": ", 2, true, false};
constexpr Format kLine{", ", ": ", -1, true, false};
constexpr Format kCompact{",", ":", -1, true, false};
constexpr Format kSorted{", ", ": ", -1, true, true};

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4)
    out.push_back(kHex[(unit >> shift) & 0xF]);
}

// The short escape of an ASCII byte, or nullptr when it has none.
const char* short_escape(unsigned char b) {
  switch (b) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    default:
      return nullptr;
  }
}

// Appends to the caller's string. value() picks the form by type, and array() and object() call it
// again for their contents.
class Writer {
 public:
  Writer(std::string& out, const Format& format) : out_(out), format_(format) {}

  // `level` is the number of containers around `j` and serves only the indentation.
  void value(const Json& j, int level) {
    switch (j.type()) {
      case Json::value_t::null:
        out_.append("null");
        return;
      case Json::value_t::boolean:
        out_.append(j.get<bool>() ? "true" : "false");
        return;
      case Json::value_t::number_integer:
        integer(j.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        integer(j.get<std::uint64_t>());
        return;
      case Json::value_t::number_float:
        floating(j.get<double>());
        return;
      case Json::value_t::string:
        string(j.get_ref<const std::string&>());
        return;
      case Json::value_t::array:
        array(j, level);
        return;
      case Json::value_t::object:
        object(j, level);
        return;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        // Text written so far is lost with the local string in dumps(), so callers never see half
        // a document.
        throw std::invalid_argument("binary and discarded values have no JSON form");
    }
  }

 private:
  template <typename Int>
  void integer(Int n) {
    // The longest results, -9223372036854775808 and 18446744073709551615, have 20 characters, so
    // the conversion cannot run out of room and its error code is not looked at.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
  }

  void floating(double x) {
    if (std::isnan(x)) {
      out_.append("NaN");
    } else if (std::isinf(x)) {
      out_.append(x > 0 ? "Infinity" : "-Infinity");
    } else {
      out_.append(text::float_repr(x));
    }
  }

  // Alternates between runs of plain bytes, copied whole, and single characters that need an
  // escape or decoding.
  void string(std::string_view s) {
    out_.push_back('"');
    std::size_t pos = 0;
    while (pos < s.size()) {
      // Bytes that stand for themselves are copied as one run.
      std::size_t run = pos;
      while (run < s.size() && is_plain(static_cast<unsigned char>(s[run])))
        ++run;
      out_.append(s.substr(pos, run - pos));
      pos = run;
      // The run may have reached the end, where s[pos] would read past the view.
      if (pos == s.size()) break;

      const auto b = static_cast<unsigned char>(s[pos]);
      if (b < 0x80) {
        if (const char* esc = short_escape(b)) {
          out_.append(esc);
        } else {
          append_u_escape(out_, b);
        }
        ++pos;
        continue;
      }
      const text::Decoded d = text::decode_next(s, pos);
      if (!format_.ensure_ascii) {
        if (d.valid) {
          out_.append(s.substr(pos, d.length));
        } else {
          text::append_utf8(out_, text::kReplacementChar);
        }
      } else if (d.cp <= 0xFFFF) {
        append_u_escape(out_, d.cp);
      } else {
        // Above U+FFFF the code point is split into a surrogate pair. U+1F600 leaves v = 0xF600;
        // its upper bits 0x3D give d83d and its low ten bits 0x200 give de00.
        const char32_t v = d.cp - 0x10000;
        append_u_escape(out_, 0xD800 | (v >> 10));
        append_u_escape(out_, 0xDC00 | (v & 0x3FF));
      }
      // Moves on by the decoded length for invalid sequences too, so each becomes one replacement
      // and the loop goes forward.
      pos += d.length;
    }
    out_.push_back('"');
  }

  // Whether an ASCII byte is written as it is.
  bool is_plain(unsigned char b) const {
    // Bytes from 0x80 up are never plain, even when they end up copied, because they must pass the
    // decoder first.
    if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) return false;
    return b != 0x7F || !format_.ensure_ascii;
  }

  // Does nothing in the one-line formats. With an indent of 2, level 2 gives a line break and four
  // spaces.
  void new_line(int level) {
    if (format_.indent < 0) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(level * format_.indent), ' ');
  }

  void array(const Json& j, int level) {
    // Returns before any line break, so an empty array stays "[]" in the indented format.
    if (j.empty()) {
      out_.append("[]");
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const Json& item : j) {
      if (!first) out_.append(format_.item_separator);
      first = false;
      new_line(level + 1);
      value(item, level + 1);
    }
    // Back at the container's own level, so the closing bracket lines up with the line that opened
    // it.
    new_line(level);
    out_.push_back(']');
  }

  void object(const Json& j, int level) {
    if (j.empty()) {
      out_.append("{}");
      return;
    }
    using Member = Json::object_t::value_type;
    const auto& members = j.get_ref<const Json::object_t&>();
    // Pointers to the members, so that sorting neither copies values nor touches the order in `j`.
    std::vector<const Member*> order;
    order.reserve(members.size());
    for (const Member& m : members)
      order.push_back(&m);
    if (format_.sort_keys) sort_by_key(order);

    out_.push_back('{');
    bool first = true;
    for (const Member* m : order) {
      if (!first) out_.append(format_.item_separator);
      first = false;
      new_line(level + 1);
      string(m->first);
      out_.append(format_.key_separator);
      value(m->second, level + 1);
    }
    new_line(level);
    out_.push_back('}');
  }

  // Sorts by code point: the byte order of valid UTF-8, compared after repair.
  static void sort_by_key(std::vector<const Json::object_t::value_type*>& order) {
    // The repaired names serve only the comparison; object() still writes the original ones, which
    // string() repairs itself.
    std::vector<std::pair<std::string, const Json::object_t::value_type*>> keyed;
    keyed.reserve(order.size());
    for (const auto* m : order)
      keyed.emplace_back(text::to_valid_utf8(m->first), m);
    // Stable, so names that become equal after repair keep their order in the object.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i)
      order[i] = keyed[i].second;
  }

  std::string& out_;
  const Format& format_;
};

std::string dumps(const Json& j, const Format& format) {
  std::string out;
  Writer(out, format).value(j, 0);
  return out;
}

// Takes a copy, which leaves the shared constants unchanged.
Format with_ascii(Format format, bool ensure_ascii) {
  format.ensure_ascii = ensure_ascii;
  return format;
}

}  // namespace

std::string dumps_pretty(const Json& j) {
  return dumps(j, kPretty);
}

std::string dumps_line(const Json& j, bool ensure_ascii) {
  // The temporary Format lives until the end of this statement, which covers the whole run of the
  // writer that refers to it.
  return dumps(j, with_ascii(kLine, ensure_ascii));
}

std::string dumps_compact(const Json& j, bool ensure_ascii) {
  return dumps(j, with_ascii(kCompact, ensure_ascii));
}

std::string dumps_sorted(const Json& j) {
  return dumps(j, kSorted);
}

}  // namespace json
