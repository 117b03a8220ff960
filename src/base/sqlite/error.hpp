// Errors of the SQLite layer: one class carrying SQLite's message, its extended result code and
// the category the code falls into.
//
// The categories follow the usual database-API split: kOperational for failures of the engine's
// operation (busy, locked, read-only, I/O, "no such table", syntax errors...), kIntegrity for
// constraint violations, kProgramming for misuse of the API (wrong number of bindings, a closed
// connection), and so on. `code()` is SQLite's extended result code (SQLITE_BUSY_SNAPSHOT...), or
// -1 for errors the layer itself raises.
//
//   try { co_await conn.execute("BEGIN IMMEDIATE;"); }
//   catch (const sqlite::Error& e) { if (e.is_busy_or_locked()) ...; }
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace sqlite {

enum class ErrorKind {
  kOperational,
  kIntegrity,
  kProgramming,
  kInterface,
  kData,
  kInternal,
  kNotSupported,
  kDatabase,
};

// "OperationalError", "IntegrityError", ... (the category's usual class name).
std::string_view kind_name(ErrorKind kind) noexcept;

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, int code, const std::string& message)
      : std::runtime_error(message), kind_(kind), code_(code) {}

  ErrorKind kind() const noexcept { return kind_; }
  bool is_operational() const noexcept { return kind_ == ErrorKind::kOperational; }
  // Extended result code; -1 when the layer raised the error itself.
  int code() const noexcept { return code_; }
  int primary_code() const noexcept { return code_ < 0 ? code_ : (code_ & 0xff); }
  bool is_busy_or_locked() const noexcept;

 private:
  ErrorKind kind_;
  int code_;
};

// The category of an SQLite result code (primary or extended).
ErrorKind kind_of_code(int code) noexcept;

}  // namespace sqlite
