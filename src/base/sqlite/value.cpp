/*
 * Looks up the values of a result row by index or by column name. The name form of operator[] and
 * has() share find(), so they agree on which names exist.
 */
#include "base/sqlite/value.hpp"

#include <stdexcept>

namespace sqlite {

namespace {

// Folds only A to Z, whatever the locale; bytes of non-ASCII letters must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const Value& Row::operator[](std::size_t index) const {
  if (index >= values_.size())
    throw std::out_of_range("row has no column " + std::to_string(index));
  return values_[index];
}

const Value& Row::operator[](std::string_view name) const {
  if (const Value* v = find(name)) return *v;
  throw std::out_of_range("row has no column named " + std::string(name));
}

bool Row::has(std::string_view name) const noexcept {
  return find(name) != nullptr;
}

const Value* Row::find(std::string_view name) const noexcept {
  const std::vector<std::string>& cols = *columns_;
  // Stops at the shorter list, so a column name without a value counts as missing instead of
  // reading past values_.
  for (std::size_t i = 0; i < cols.size() && i < values_.size(); ++i) {
    if (ascii_iequal(cols[i], name)) return &values_[i];
  }
  return nullptr;
}

}  // namespace sqlite
