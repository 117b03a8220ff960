// Values, statement parameters and result rows of the SQLite layer.
//
//   sqlite::Params p{"src/a.cpp", 42};                       // positional, for "?" placeholders
//   sqlite::Params n = sqlite::Params::named({{"path", "src/a.cpp"}});   // for ":path"
//   std::optional<sqlite::Row> row = co_await conn.fetch_one("SELECT size FROM f WHERE p=?", p);
//   std::int64_t size = (*row)["size"].as_int();
//
// A Value holds one of SQLite's five storage classes: null, integer, real, text or blob. Text is
// kept as the bytes SQLite stores (UTF-8 by convention, never checked). Params are either absent
// (bound as an empty positional list), positional or named; absent and empty stay distinct so a
// log line can tell them apart. A Row answers by column index or by column name (ASCII
// case-insensitive, first match, like the usual row objects).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sqlite {

using Blob = std::vector<std::uint8_t>;

enum class Type { kNull, kInteger, kReal, kText, kBlob };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(std::int64_t{v ? 1 : 0}) {}
  Value(int v) : v_(std::int64_t{v}) {}
  Value(long v) : v_(std::int64_t{v}) {}
  Value(long long v) : v_(std::int64_t{v}) {}
  Value(unsigned v) : v_(std::int64_t{v}) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Blob v) : v_(std::move(v)) {}

  Type type() const noexcept { return static_cast<Type>(v_.index()); }
  bool is_null() const noexcept { return type() == Type::kNull; }

  // Typed access; each throws std::bad_variant_access when the value has another type.
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_real() const { return std::get<double>(v_); }
  const std::string& as_text() const { return std::get<std::string>(v_); }
  const Blob& as_blob() const { return std::get<Blob>(v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string, Blob> v_;
};

class Params {
 public:
  using Named = std::vector<std::pair<std::string, Value>>;

  // No parameters (bound as an empty positional list).
  Params() = default;
  Params(std::initializer_list<Value> values) : kind_(Kind::kPositional), positional_(values) {}
  explicit Params(std::vector<Value> values)
      : kind_(Kind::kPositional), positional_(std::move(values)) {}
  // Names without their prefix character (":", "@" or "$").
  static Params named(Named entries) {
    Params p;
    p.kind_ = Kind::kNamed;
    p.named_ = std::move(entries);
    return p;
  }

  bool is_none() const noexcept { return kind_ == Kind::kNone; }
  bool is_positional() const noexcept { return kind_ == Kind::kPositional; }
  bool is_named() const noexcept { return kind_ == Kind::kNamed; }
  const std::vector<Value>& positional() const noexcept { return positional_; }
  const Named& named() const noexcept { return named_; }

 private:
  enum class Kind { kNone, kPositional, kNamed };
  Kind kind_ = Kind::kNone;
  std::vector<Value> positional_;
  Named named_;
};

class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const noexcept { return values_.size(); }
  const std::vector<std::string>& columns() const noexcept { return *columns_; }
  const std::vector<Value>& values() const noexcept { return values_; }

  // Throws std::out_of_range for an index past the end or a name no column has.
  const Value& operator[](std::size_t index) const;
  const Value& operator[](std::string_view name) const;
  bool has(std::string_view name) const noexcept;

 private:
  const Value* find(std::string_view name) const noexcept;

  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

}  // namespace sqlite
