/*
 * Sorts SQLite result codes into the layer's error categories and gives those categories their
 * names. is_busy_or_locked looks at the code rather than the category, because kOperational also
 * covers many failures that are neither.
 */
#include "base/sqlite/error.hpp"

#include <sqlite3.h>

namespace sqlite {

std::string_view kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::kOperational:
      return "OperationalError";
    case ErrorKind::kIntegrity:
      return "IntegrityError";
    case ErrorKind::kProgramming:
      return "ProgrammingError";
    case ErrorKind::kInterface:
      return "InterfaceError";
    case ErrorKind::kData:
      return "DataError";
    case ErrorKind::kInternal:
      return "InternalError";
    case ErrorKind::kNotSupported:
      return "NotSupportedError";
    case ErrorKind::kDatabase:
      return "DatabaseError";
  }
  return "DatabaseError";
}

bool Error::is_busy_or_locked() const noexcept {
  return primary_code() == SQLITE_BUSY || primary_code() == SQLITE_LOCKED;
}

ErrorKind kind_of_code(int code) noexcept {
  // An extended code keeps its primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517
  // & 0xff is 5, SQLITE_BUSY, so it lands in kOperational. The layer's own -1 would become 255 and
  // fall to kDatabase.
  switch (code & 0xff) {
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND:
      return ErrorKind::kInternal;
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      return ErrorKind::kOperational;
    case SQLITE_TOOBIG:
      return ErrorKind::kData;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      return ErrorKind::kIntegrity;
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      return ErrorKind::kInterface;
    default:
      return ErrorKind::kDatabase;
  }
}

}  // namespace sqlite
