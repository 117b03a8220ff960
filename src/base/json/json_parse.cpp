// The strict JSON parser. It keeps its own stack of open containers instead of recursing, so a
// deep document cannot exhaust the call stack, and it indexes the members of large objects, so
// that an object with many members costs linear time.
#include <charconv>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json/bounded_parse.hpp"
#include "base/json/json.hpp"
#include "base/text/pynum.hpp"
#include "base/text/utf8.hpp"

namespace json {
namespace {

// Objects up to this many members find a repeated name by a linear search.
constexpr std::size_t kLinearSearchMembers = 16;

// An open array or object.
struct Frame {
  // The container being filled; it stays here, not in its parent, until its closing bracket is
  // read.
  Json value;
  // Holds its value while a nested container is read, so note_repeat can still name the way down
  // to it.
  std::string key;  // objects: the member being read
  // Maps a name to its position in the member vector. Positions stay right because members are
  // appended or overwritten in place, never removed.
  std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;  // objects, once large
};

// A cursor over the text with its own stack. Each reading method starts at pos_ and leaves it just
// past what it consumed, or throws. An instance serves one call of document(), as position, count
// and stack are not reset.
class Parser {
 public:
  // Without a third argument the value count is in effect unbounded, which is what plain parse
  // uses.
  Parser(std::string_view text, std::size_t max_depth,
         std::size_t max_values = std::numeric_limits<std::size_t>::max())
      : s_(text), max_depth_(max_depth), max_values_(max_values) {}

  // Collects, in `repeats`, the path of every member named more than once.
  void report_repeats(std::vector<std::string>* repeats) { repeats_ = repeats; }

  // The outer loop reads the start of one value; the inner loop hands a finished value upwards.
  // For [[1],2], two frames are pushed, 1 is added to the inner array, "]" pops that array into
  // the outer one, and the comma returns control to the outer loop for 2.
  Json document() {
    if (s_.starts_with("\xEF\xBB\xBF")) fail("unexpected byte order mark", 0);
    for (;;) {
      skip_space();
      Json v;
      const char c = peek();
      // Counted before the value is read, so nothing is built for the one that exceeds the bound.
      // Member names are not counted. With a bound of 3, [1,2] passes as an array and two numbers,
      // while [1,2,3] stops at byte 5.
      if (++values_ > max_values_) throw TooManyValuesError("too many values", pos_);
      if (c == '[' || c == '{') {
        // Checked before the push, so max_depth is the number of containers that may be open at
        // once: with 2, [[1]] passes and [[[ fails at byte 2. With 0 only scalars are accepted.
        if (stack_.size() >= max_depth_) throw NestingTooDeepError("nesting too deep", pos_);
        ++pos_;
        stack_.push_back(Frame{c == '[' ? Json::array() : Json::object(), {}, nullptr});
        skip_space();
        // A container that is not empty goes back to the outer loop for its first value. An object
        // must have its first name read before that, because add() takes the name from the frame.
        if (peek() != closer(stack_.back())) {
          if (c == '{') member_name();
          continue;
        }
        // An empty container is finished at once and goes through the inner loop like a scalar.
        ++pos_;
        v = pop();
      } else {
        v = scalar();
      }
      // Hand the finished value to its container, closing every container it completes.
      for (;;) {
        // No open container is left, so this is the document's own value and only whitespace may
        // follow it.
        if (stack_.empty()) {
          skip_space();
          if (pos_ != s_.size()) fail("extra data after the value", pos_);
          return v;
        }
        // The reference holds through this pass because nothing is pushed before the loop is left
        // or the frame is popped.
        Frame& top = stack_.back();
        add(top, std::move(v));
        skip_space();
        if (peek() == ',') {
          // The comma's offset is kept so that [1,] is reported at byte 2, the comma, and not at
          // the bracket after it.
          const std::size_t comma = pos_++;
          skip_space();
          if (peek() == closer(top)) fail("trailing comma", comma);
          if (top.value.is_object()) member_name();
          break;
        }
        // Also catches a bracket of the wrong kind and the end of the text, where peek() gives
        // '\0'.
        if (peek() != closer(top)) {
          fail(top.value.is_array() ? "expected ',' or ']'" : "expected ',' or '}'", pos_);
        }
        ++pos_;
        v = pop();
      }
    }
  }

 private:
  [[noreturn]] static void fail(std::string_view description, std::size_t offset) {
    throw ParseError(description, offset);
  }

  // The end of the text reads as '\0'. A real NUL byte looks the same, but no token starts with
  // one, so both end in an error branch; code that must tell them apart compares pos_ with the
  // size.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  // Matches a prefix and does not look at what follows: "truex" yields true, and the caller then
  // rejects the "x" as extra data at byte 4.
  bool consume(std::string_view word) {
    if (!s_.substr(pos_).starts_with(word)) return false;
    pos_ += word.size();
    return true;
  }

  void skip_space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  static char closer(const Frame& f) { return f.value.is_array() ? ']' : '}'; }

  // The value is moved out before the frame is destroyed. The caller has already stepped over the
  // closing bracket.
  Json pop() {
    Json v = std::move(stack_.back().value);
    stack_.pop_back();
    return v;
  }

  // Reads `"name" :` into the open object's key.
  void member_name() {
    if (peek() != '"') fail("expected a member name in double quotes", pos_);
    // Overwrites whatever add() left behind when it moved the previous name out.
    stack_.back().key = string();
    skip_space();
    if (peek() != ':') fail("expected ':'", pos_);
    ++pos_;
  }

  // Stores a finished value under the frame's current name. `frame` must be the top of the stack,
  // since note_repeat builds its path from the whole stack.
  void add(Frame& frame, Json v) {
    if (frame.value.is_array()) {
      frame.value.get_ref<Json::array_t&>().push_back(std::move(v));
      return;
    }
    // ordered_map is a vector of members; appending to it directly skips its linear search.
    auto& members = static_cast<Json::object_t::Container&>(frame.value.get_ref<Json::object_t&>());
    // Short objects are scanned without the cost of a hash table.
    if (members.size() < kLinearSearchMembers) {
      for (auto& m : members) {
        if (m.first == frame.key) {
          note_repeat();
          m.second = std::move(v);
          return;
        }
      }
    } else {
      // Built when a member arrives and 16 are already stored, from all of them, so that repeats
      // of early names are still found.
      if (!frame.index) {
        frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
        for (std::size_t i = 0; i < members.size(); ++i)
          frame.index->emplace(members[i].first, i);
      }
      // members.size() is the position the new member takes in the append below. The name is
      // copied into the index because that append moves it out of the frame.
      auto [it, inserted] = frame.index->emplace(frame.key, members.size());
      if (!inserted) {
        note_repeat();
        members[it->second].second = std::move(v);
        return;
      }
    }
    members.emplace_back(std::move(frame.key), std::move(v));
  }

  // Records the path of the member the innermost open object reads again: the names (and, for
  // arrays, the positions) of the open containers down to it, joined by ".".
  void note_repeat() {
    if (repeats_ == nullptr) return;
    std::string path;
    for (const Frame& frame : stack_) {
      if (!path.empty()) path += '.';
      // An array's size is the position of the item being read, as that item is not added until it
      // is complete. In {"servers":[{"name":1,"name":2}]} the parts are "servers", "0" and "name".
      path += frame.value.is_array() ? std::to_string(frame.value.size()) : frame.key;
    }
    // A name given three times is met here twice but listed once. Paths already in the caller's
    // vector count as seen too.
    for (const std::string& seen : *repeats_) {
      if (seen == path) return;
    }
    repeats_->push_back(std::move(path));
  }

  Json scalar() {
    const char c = peek();
    if (c == '"') return string();
    if (consume("true")) return true;
    if (consume("false")) return false;
    if (consume("null")) return nullptr;
    if (consume("NaN")) return std::numeric_limits<double>::quiet_NaN();
    if (consume("Infinity")) return std::numeric_limits<double>::infinity();
    // Must come before the number test, which would take the "-" and then fail for want of a
    // digit.
    if (consume("-Infinity")) return -std::numeric_limits<double>::infinity();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    fail("expected a value", pos_);
  }

  bool digit_here() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  void skip_digits() {
    while (digit_here())
      ++pos_;
  }

  // Walks the JSON number grammar first and converts afterwards, so forms such as "+1", ".5" or
  // "1." never reach the conversion.
  Json number() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (!digit_here()) fail("expected a value", start);
    // A leading zero stands alone: "01" gives 0, and the "1" left over is refused by document() as
    // extra data at byte 1.
    if (peek() == '0') {
      ++pos_;
    } else {
      skip_digits();
    }
    bool integral = true;
    if (peek() == '.') {
      ++pos_;
      if (!digit_here()) fail("invalid number", pos_);
      skip_digits();
      integral = false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digit_here()) fail("invalid number", pos_);
      skip_digits();
      integral = false;
    }
    const std::string_view token = s_.substr(start, pos_ - start);
    if (integral) {
      // Signed is tried first, so every integer that fits int64 gets the signed type.
      // 18446744073709551615 fits only uint64; 18446744073709551616 fits neither and falls through
      // to the float. A negative number below the int64 range does too, since from_chars takes no
      // minus sign for an unsigned type.
      std::int64_t n = 0;
      auto r = std::from_chars(token.data(), token.data() + token.size(), n);
      if (r.ec == std::errc()) return n;
      std::uint64_t u = 0;
      r = std::from_chars(token.data(), token.data() + token.size(), u);
      if (r.ec == std::errc()) return u;
    }
    return *text::parse_float(token);
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four hex digits of a \u escape whose backslash is at `at`.
  char32_t hex4(std::size_t at) {
    // The whole escape takes six bytes, backslash included. `at` is never past the end, so the
    // subtraction cannot wrap.
    if (s_.size() - at < 6) fail("invalid \\u escape", at);
    char32_t unit = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
      const int h = hex_value(s_[k]);
      if (h < 0) fail("invalid \\u escape", at);
      unit = (unit << 4) | static_cast<char32_t>(h);
    }
    return unit;
  }

  char32_t unicode_escape() {
    const std::size_t at = pos_;
    const char32_t unit = hex4(at);
    pos_ += 6;
    if (unit < 0xD800 || unit > 0xDFFF) return unit;
    if (unit <= 0xDBFF && s_.substr(pos_).starts_with("\\u")) {
      const char32_t low = hex4(pos_);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
    }
    return text::kReplacementChar;  // a lone surrogate has no UTF-8 form
  }

  // Reads from the opening quote past the closing one, for names and values alike. An unterminated
  // string is reported at its opening quote, other errors where they occur.
  std::string string() {
    const std::size_t start = pos_++;
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) fail("unterminated string", start);
      const auto b = static_cast<unsigned char>(s_[pos_]);
      if (b == '"') {
        ++pos_;
        return out;
      }
      if (b < 0x20) fail("control character in string", pos_);
      if (b >= 0x80) {
        // Checked one sequence at a time, then copied byte for byte, so the result is valid UTF-8.
        const text::Decoded d = text::decode_next(s_, pos_);
        if (!d.valid) fail("invalid UTF-8", pos_);
        out.append(s_.substr(pos_, d.length));
        pos_ += d.length;
        continue;
      }
      if (b != '\\') {
        out.push_back(static_cast<char>(b));
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= s_.size()) fail("unterminated string", start);
      const char e = s_[pos_ + 1];
      if (e == 'u') {
        // unicode_escape has moved pos_ already, hence no shared step of two bytes as for the
        // short escapes.
        text::append_utf8(out, unicode_escape());
        continue;
      }
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        default:
          fail("invalid escape", pos_);
      }
      out.push_back(plain);
      pos_ += 2;
    }
  }

  // A view: the caller's text must outlive the parser.
  std::string_view s_;
  std::size_t max_depth_;
  std::size_t max_values_;
  std::size_t values_ = 0;
  std::size_t pos_ = 0;
  // Outermost container first; its size is the current nesting depth.
  std::vector<Frame> stack_;
  std::vector<std::string>* repeats_ = nullptr;
};

}  // namespace

// For "[1,]" the message is "invalid JSON: trailing comma at byte 2".
ParseError::ParseError(std::string_view description, std::size_t offset)
    : std::runtime_error("invalid JSON: " + std::string(description) + " at byte " +
                         std::to_string(offset)),
      offset_(offset) {}

Json parse(std::string_view text, std::size_t max_depth) {
  return Parser(text, max_depth).document();
}

Json parse_bounded(std::string_view text, const ParseBounds& bounds) {
  return Parser(text, bounds.max_depth, bounds.max_values).document();
}

// Both bound errors derive from ParseError and so become nullopt as well; other exceptions, such
// as std::bad_alloc, pass through.
std::optional<Json> try_parse_bounded(std::string_view text, const ParseBounds& bounds) {
  try {
    return parse_bounded(text, bounds);
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

Json parse(std::string_view text, std::vector<std::string>& repeated, std::size_t max_depth) {
  Parser parser(text, max_depth);
  parser.report_repeats(&repeated);
  return parser.document();
}

std::optional<Json> try_parse(std::string_view text, std::size_t max_depth) {
  try {
    return parse(text, max_depth);
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

}  // namespace json
