/*
 * Reads TOML text into a tree of Values and writes such a tree back as text. parse() runs a
 * Reader, a recursive-descent parser with one position in the text, whose refusals are thrown as
 * Refused and leave parse() as an empty optional. A header line moves the current table, and the
 * pairs after it are added there. Values go through read_value(), which arrays and inline tables
 * enter again for their contents. Numbers and booleans keep the spelling they had in the text, and
 * write() copies it out.
 */
#include "base/toml/toml.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

namespace toml {

namespace {

// Shared by read_key(), read_scalar() and written_key(), so a change here affects keys read,
// values read and keys written.
bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_digit(char c, int base) {
  if (base == 16) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  // For base 8 the bound is '8', so '7' passes and '8' does not. This form holds for bases up to
  // 10.
  return c >= '0' && c < static_cast<char>('0' + base);
}

// Digits of `base` with single underscores between them, the whole of `s`.
bool is_digit_run(std::string_view s, int base) {
  // Because both ends must be digits, an underscore found below has a neighbour on each side, and
  // reading s[i - 1] and s[i + 1] stays in range.
  if (s.empty() || !is_digit(s.front(), base) || !is_digit(s.back(), base)) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // "1_000" passes; "1__0" fails at its first underscore, whose right neighbour is no digit.
      if (!is_digit(s[i + 1], base) || !is_digit(s[i - 1], base)) return false;
    } else if (!is_digit(s[i], base)) {
      return false;
    }
  }
  return true;
}

bool is_decimal_integer(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  // A lone "0" passes, also with a sign, while "007" fails. is_float() uses this function for the
  // part before the dot, so "01.5" fails as well.
  if (s.size() > 1 && s.front() == '0') return false;  // no leading zeros
  return is_digit_run(s, 10);
}

bool is_integer(std::string_view s) {
  for (const auto& [prefix, base] :
       {std::pair<std::string_view, int>{"0x", 16}, {"0o", 8}, {"0b", 2}}) {
    // A prefix settles the matter: the rest must be digits of that base. A signed "+0x1F" misses
    // the prefixes and then fails as a decimal for its leading zero.
    if (s.starts_with(prefix)) return is_digit_run(s.substr(2), base);
  }
  return is_decimal_integer(s);
}

bool is_float(std::string_view s) {
  std::string_view unsigned_part = s;
  if (!unsigned_part.empty() && (unsigned_part.front() == '+' || unsigned_part.front() == '-'))
    unsigned_part.remove_prefix(1);
  if (unsigned_part == "inf" || unsigned_part == "nan") return true;
  // With "6.02e23" the exponent mark is at 4, the mantissa is "6.02", its dot is at 1, and "6",
  // "02" and "23" are checked in turn. When there is no mark, exp is npos and the mantissa is the
  // whole text.
  const std::size_t exp = s.find_first_of("eE");
  const std::string_view mantissa = s.substr(0, exp);
  const std::size_t dot = mantissa.find('.');
  if (!is_decimal_integer(mantissa.substr(0, dot))) return false;
  // Both sides of a dot need digits, so "1." and ".5" are refused. Leading zeros are fine after
  // the dot.
  if (dot != std::string_view::npos && !is_digit_run(mantissa.substr(dot + 1), 10)) return false;
  // Without an exponent, the dot is what makes it a float; "5" is none, but "5e3" is.
  if (exp == std::string_view::npos) return dot != std::string_view::npos;
  std::string_view power = s.substr(exp + 1);
  if (!power.empty() && (power.front() == '+' || power.front() == '-')) power.remove_prefix(1);
  return is_digit_run(power, 10);
}

// Expects a code point that read_hex() has let through, at most 0x10FFFF and no surrogate. The
// first byte's high bits give the length and each later byte carries six bits: 0x20AC becomes E2
// 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Thrown inside the reader where the document is refused; caught at its entry.
struct Refused {};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Value read() {
    Value root;
    // Points into the tree under root. It stays valid between headers because read_pair() adds
    // members to this table or below it, which does not move the table itself; read_header()
    // starts again from root.
    Value* table = &root;
    while (true) {
      skip_blanks();
      if (at_end()) break;
      if (peek() == '#') {
        skip_comment();
      } else if (peek() == '\n' || starts("\r\n")) {
        skip_newline();
        // The line's end is already consumed, so end_line() must be skipped: it would demand a
        // second line break and refuse a pair that follows directly.
        continue;
      } else if (peek() == '[') {
        table = read_header(root);
      } else {
        read_pair(*table);
      }
      end_line();
    }
    return root;
  }

 private:
  bool at_end() const { return at_ >= text_.size(); }
  // The '\0' at the end matches none of the characters tested for, so callers can peek without
  // checking first. Where the end itself matters they ask at_end().
  char peek() const { return at_end() ? '\0' : text_[at_]; }
  bool starts(std::string_view s) const { return text_.substr(at_).starts_with(s); }
  char take() {
    // An unclosed string or a cut-off escape ends here, as its reader keeps taking characters
    // until the text runs out.
    if (at_end()) throw Refused{};
    return text_[at_++];
  }
  void expect(char c) {
    if (take() != c) throw Refused{};
  }

  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t'))
      ++at_;
  }
  void skip_comment() {
    while (!at_end() && peek() != '\n') {
      const unsigned char c = static_cast<unsigned char>(peek());
      // The '\r' of a "\r\n" is stepped over and the loop then stops at '\n', leaving it for
      // skip_newline(). A '\r' on its own is refused, as are control characters other than tab.
      if ((c < 0x20 && c != '\t' && !starts("\r\n")) || c == 0x7F) throw Refused{};
      ++at_;
    }
  }
  void skip_newline() {
    if (peek() == '\r') ++at_;
    expect('\n');
  }
  // After a value: blanks, a comment, then the line's end.
  void end_line() {
    skip_blanks();
    if (peek() == '#') skip_comment();
    // The last line needs no line break.
    if (at_end()) return;
    // Anything left on the line fails the expected '\n', which is how "a = 1 b = 2" is refused.
    skip_newline();
  }
  // Blanks, comments and line breaks inside an array.
  void skip_space_in_array() {
    while (true) {
      skip_blanks();
      if (peek() == '#') {
        skip_comment();
      } else if (peek() == '\n' || starts("\r\n")) {
        skip_newline();
      } else {
        return;
      }
    }
  }

  std::vector<std::string> read_key() {
    std::vector<std::string> parts;
    while (true) {
      skip_blanks();
      if (peek() == '"') {
        ++at_;
        parts.push_back(read_basic_string());
      } else if (peek() == '\'') {
        ++at_;
        parts.push_back(read_literal_string());
      } else {
        const std::size_t start = at_;
        while (!at_end() && is_bare_key_char(peek()))
          ++at_;
        // Refuses an empty bare part, as in "a..b" or "= 1". An empty key has to be written in
        // quotes.
        if (at_ == start) throw Refused{};
        parts.emplace_back(text_.substr(start, at_ - start));
      }
      if (parts.size() > kLongestKey) throw Refused{};
      skip_blanks();
      // Blanks around a dot are allowed, so "a . b" gives the same two parts as "a.b", while the
      // quoted "a.b" gives one.
      if (peek() != '.') return parts;
      ++at_;
    }
  }

  // Refuses a table that holds as many keys as a settings file ever needs: each new key is
  // checked against those before it.
  static void make_room(const Value& table) {
    if (table.members.size() >= kWidest) throw Refused{};
  }

  // The table below `table` at `key`, made when missing: the last of an array of tables.
  static Value* descend(Value& table, const std::string& key) {
    // Linear search, kept affordable by the limit in make_room().
    for (auto& [name, value] : table.members) {
      if (name != key) continue;
      if (value.kind == Value::Kind::kTable) return &value;
      // A path through an array of tables enters its newest element, so [x.y] after two [[x]]
      // headers lands in the second one.
      if (value.kind == Value::Kind::kArray && !value.items.empty() && value.of_tables)
        return &value.items.back();
      // The key already holds something that cannot be entered, as with "a = 1" followed by "a.b =
      // 2".
      throw Refused{};
    }
    make_room(table);
    // Relies on a default Value being an empty table. The push may move the other members, so
    // pointers to them taken earlier must not be used afterwards.
    table.members.push_back({key, Value{}});
    return &table.members.back().value;
  }

  Value* read_header(Value& root) {
    ++at_;
    const bool array = peek() == '[';
    if (array) ++at_;
    const std::vector<std::string> key = read_key();
    expect(']');
    if (array) expect(']');
    Value* table = &root;
    // Stops before the last part, which the two kinds of header treat differently below.
    for (std::size_t i = 0; i + 1 < key.size(); ++i)
      table = descend(*table, key[i]);
    const std::string& last = key.back();
    std::string whole;
    // Ending each part with a control character keeps [a.b] and ["a.b"] apart, which joining with
    // dots would not.
    for (const std::string& part : key)
      whole += part + '\x1f';
    // Only headers that were spelled out are recorded. Tables that descend() makes on the way are
    // not, so [a] after [a.b] is accepted and adds to the same table.
    if (!array) {
      if (!headers_.insert(whole).second) throw Refused{};  // a table defined twice
      return descend(*table, last);
    }
    for (auto& [name, value] : table->members) {
      if (name != last) continue;
      // Elements can be added only to an array that [[...]] headers began; "x = [1]" followed by
      // [[x]] is refused.
      if (value.kind != Value::Kind::kArray || !value.of_tables) throw Refused{};
      value.items.emplace_back();
      return &value.items.back();
    }
    // The first [[x]] creates the array with one empty table in it. The of_tables mark lets later
    // headers append to the array and lets descend() enter it.
    Value list{.kind = Value::Kind::kArray, .of_tables = true};
    list.items.emplace_back();
    make_room(*table);
    table->members.push_back({last, std::move(list)});
    return &table->members.back().value.items.back();
  }

  void read_pair(Value& table) {
    const std::vector<std::string> key = read_key();
    expect('=');
    skip_blanks();
    Value* into = &table;
    // "a.b.c = 1" walks through a and b, making them if missing, and then adds c to b.
    for (std::size_t i = 0; i + 1 < key.size(); ++i)
      into = descend(*into, key[i]);
    for (const auto& member : into->members)
      if (member.key == key.back()) throw Refused{};  // a key defined twice
    // The value is built apart from the tree and added once complete, so `into` stays valid while
    // nested values are read.
    Value value = read_value();
    make_room(*into);
    into->members.push_back({key.back(), std::move(value)});
  }

  Value read_value() {
    // Bounds the recursion through arrays and inline tables, and so the stack. The innermost value
    // counts as a level too: 63 brackets around a number pass, 64 do not.
    if (++depth_ > kDeepest) throw Refused{};
    Value value;
    // The triple quotes must be tested before the single ones, or """ would be read as an empty
    // string followed by a stray quote.
    if (starts("\"\"\"")) {
      at_ += 3;
      value = {.kind = Value::Kind::kString, .text = read_multiline('"')};
    } else if (starts("'''")) {
      at_ += 3;
      value = {.kind = Value::Kind::kString, .text = read_multiline('\'')};
    } else if (peek() == '"') {
      ++at_;
      value = {.kind = Value::Kind::kString, .text = read_basic_string()};
    } else if (peek() == '\'') {
      ++at_;
      value = {.kind = Value::Kind::kString, .text = read_literal_string()};
    } else if (peek() == '[') {
      ++at_;
      value = read_array();
    } else if (peek() == '{') {
      ++at_;
      value = read_inline_table();
    } else {
      value = read_scalar();
    }
    --depth_;
    return value;
  }

  Value read_scalar() {
    const std::size_t start = at_;
    while (!at_end() && (is_bare_key_char(peek()) || peek() == '+' || peek() == '.'))
      ++at_;
    // The whole run of characters is judged as one word. "1979-05-27" is therefore one word and
    // matches nothing, while "12:30" yields the integer 12 and the caller then refuses the colon.
    const std::string_view word = text_.substr(start, at_ - start);
    if (word == "true" || word == "false")
      return {.kind = Value::Kind::kBoolean, .text = std::string(word)};
    if (is_integer(word)) return {.kind = Value::Kind::kInteger, .text = std::string(word)};
    if (is_float(word)) return {.kind = Value::Kind::kFloat, .text = std::string(word)};
    throw Refused{};  // dates, times and what is no value
  }

  Value read_array() {
    Value array{.kind = Value::Kind::kArray};
    while (true) {
      skip_space_in_array();
      // Tested at the start of each turn, this accepts both "[]" and a comma before the closing
      // bracket, as in "[1, 2, ]".
      if (peek() == ']') {
        ++at_;
        return array;
      }
      array.items.push_back(read_value());
      skip_space_in_array();
      if (peek() == ',') {
        ++at_;
        continue;
      }
      expect(']');
      return array;
    }
  }

  Value read_inline_table() {
    // Only blanks are skipped between the entries, so a line break there is refused, though an
    // array inside may still span lines.
    Value table;
    skip_blanks();
    if (peek() == '}') {
      ++at_;
      return table;
    }
    while (true) {
      read_pair(table);
      skip_blanks();
      if (peek() == '}') {
        ++at_;
        return table;
      }
      // After a comma another pair has to follow: "{a = 1,}" fails in read_key(), which finds no
      // key at '}'.
      expect(',');
    }
  }

  void check_string_char(char c) const {
    const unsigned char u = static_cast<unsigned char>(c);
    // A line break counts as a control character here, which keeps the single-quoted and
    // double-quoted kinds to one line.
    if ((u < 0x20 && c != '\t') || u == 0x7F) throw Refused{};
  }

  std::uint32_t read_hex(int digits) {
    std::uint32_t cp = 0;
    for (int i = 0; i < digits; ++i) {
      const char c = take();
      if (!is_digit(c, 16)) throw Refused{};
      // Or-ing 0x20 turns a capital into its small letter, so 'E' and 'e' both give 14. Eight
      // digits fill 32 bits exactly, so cp cannot overflow.
      cp = cp * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    // Surrogates and values above 0x10FFFF have no UTF-8 form, and append_utf8() does not check
    // for them.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw Refused{};
    return cp;
  }

  // An escape after its backslash, into `out`.
  void read_escape(std::string& out) {
    const char c = take();
    switch (c) {
      case 'b':
        out += '\b';
        return;
      case 't':
        out += '\t';
        return;
      case 'n':
        out += '\n';
        return;
      case 'f':
        out += '\f';
        return;
      case 'r':
        out += '\r';
        return;
      case '"':
      case '\\':
        out += c;
        return;
      case 'u':
        append_utf8(out, read_hex(4));
        return;
      case 'U':
        append_utf8(out, read_hex(8));
        return;
      default:
        throw Refused{};
    }
  }

  std::string read_basic_string() {
    std::string out;
    while (true) {
      const char c = take();
      if (c == '"') return out;
      if (c == '\\') {
        read_escape(out);
        continue;
      }
      check_string_char(c);
      out += c;
    }
  }

  std::string read_literal_string() {
    std::string out;
    while (true) {
      const char c = take();
      if (c == '\'') return out;
      // No escapes here: a backslash is an ordinary character, and the string ends at the next
      // single quote.
      check_string_char(c);
      out += c;
    }
  }

  // A string of several lines after its opening `quote` x3; a line break just after it is not
  // part of it. In the basic kind, a backslash at a line's end joins the next non-blank.
  std::string read_multiline(char quote) {
    std::string out;
    if (starts("\r\n"))
      at_ += 2;
    else if (peek() == '\n')
      ++at_;
    const std::string closing(3, quote);
    while (true) {
      if (starts(closing)) {
        // Counts the whole run of quotes, since up to two may belong to the string just before its
        // closing three. A run of 5 adds two quotes to the text; a run of 6 or more is refused.
        std::size_t n = 0;
        while (at_ + n < text_.size() && text_[at_ + n] == quote)
          ++n;
        if (n > 5) throw Refused{};
        out.append(n - 3, quote);
        at_ += n;
        return out;
      }
      const char c = take();
      if (quote == '"' && c == '\\') {
        // Looks ahead without moving at_, because blanks after a backslash matter only if a line
        // break follows them. Otherwise read_escape() gets the character right after the backslash
        // and refuses a blank.
        std::size_t look = at_;
        while (look < text_.size() && (text_[look] == ' ' || text_[look] == '\t'))
          ++look;
        if (look < text_.size() && (text_[look] == '\n' || text_[look] == '\r')) {
          // Skips every blank and line break up to the next text, empty lines included.
          while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++at_;
          continue;
        }
        read_escape(out);
        continue;
      }
      // Keeps the '\r' of a "\r\n"; the '\n' is taken on the next turn, so the line break is
      // stored as written. A '\r' without it goes on to check_string_char() and is refused.
      if (c == '\r' && peek() == '\n') {
        out += c;
        continue;
      }
      if (c != '\n') check_string_char(c);
      out += c;
    }
  }

  static constexpr int kDeepest = 64;
  // The most parts of a dotted key, and the most keys of one table: each part of a key is a level
  // of the tree every reader of it walks.
  static constexpr std::size_t kLongestKey = 16;
  // A table may hold 4096 keys; adding one more is refused.
  static constexpr std::size_t kWidest = 4096;
  std::string_view text_;
  std::size_t at_ = 0;
  // Levels of read_value() now open. A refusal leaves it raised, which does no harm because the
  // Reader is dropped with it.
  int depth_ = 0;
  std::set<std::string> headers_;
};

// Gives the double-quoted form that read_basic_string() takes. Line breaks become escapes, so the
// result stays on one line.
std::string written_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          static constexpr char kHex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string written_key(const std::string& key) {
  // all_of() is true for an empty key, so that case is tested first; it must be written as "" to
  // be readable.
  if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char)) return key;
  return written_string(key);
}

std::string inline_value(const Value& value) {
  switch (value.kind) {
    case Value::Kind::kString:
      return written_string(value.text);
    case Value::Kind::kInteger:
    case Value::Kind::kFloat:
    case Value::Kind::kBoolean:
      // The text goes out unquoted as it was read, so 0xFF and 1_000 keep their form.
      return value.text;
    case Value::Kind::kArray: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.items.size(); ++i)
        out += (i == 0 ? "" : ", ") + inline_value(value.items[i]);
      return out + "]";
    }
    case Value::Kind::kTable: {
      std::string out = "{";
      for (std::size_t i = 0; i < value.members.size(); ++i) {
        // Gives "{ a = 1, b = 2 }"; a table with no members becomes "{}".
        out += (i == 0 ? " " : ", ") + written_key(value.members[i].key) + " = " +
               inline_value(value.members[i].value);
      }
      return out + (value.members.empty() ? "}" : " }");
    }
  }
  return "";
}

// Flattens nested tables into dotted keys: b = 1 inside table a is written as "a.b = 1". Each line
// carries its full path from the root, so members can go out in their stored order without
// headers.
void write_members(const Value& table, const std::string& prefix, std::string& out) {
  for (const auto& [key, value] : table.members) {
    const std::string name = prefix + written_key(key);
    // An empty table has no members whose lines would name it, so it falls through and is written
    // as "a = {}". Arrays of tables also go below, as inline arrays.
    if (value.kind == Value::Kind::kTable && !value.members.empty()) {
      write_members(value, name + ".", out);
      continue;
    }
    out += name + " = " + inline_value(value) + "\n";
  }
}

}  // namespace

// Linear search by exact key, with nullptr when it is absent. The pointer refers into this Value,
// so adding or removing members may invalidate it.
const Value* Value::find(std::string_view key) const {
  for (const auto& [name, value] : members)
    if (name == key) return &value;
  return nullptr;
}

std::optional<Value> parse(std::string_view text) {
  // Drops a UTF-8 byte order mark, which read_key() would otherwise refuse as the start of the
  // first key.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  try {
    return Reader(text).read();
  } catch (const Refused&) {
    // The half-built tree is discarded, so a caller gets the whole document or nothing. Other
    // exceptions, such as a failed allocation, pass through.
    return std::nullopt;
  }
}

std::string write(const Value& root) {
  std::string out;
  write_members(root, "", out);
  return out;
}

}  // namespace toml
