// Cancellation and time-out errors of the async runtime, and the helper every catch-all uses.
//
// Cancellation is not an error: `aio::Cancelled` deliberately does not derive from
// std::exception, so `catch (const std::exception&)` lets it pass. A `catch (...)` must let it
// through explicitly:
//
//   try { ... } catch (...) {
//     aio::rethrow_if_cancelled();
//     log_failure();
//   }
//
// A time-out, on the other hand, is an error: `aio::TimeoutError` is a std::runtime_error.
//
// A stored failure (std::exception_ptr) is classified with aio::as / aio::holds:
//
//   if (const auto* e = aio::as<sqlite::Error>(failure); e && e->is_operational()) ...
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace aio {

// Thrown into a task at its suspension point when the task is cancelled.
struct Cancelled {
  const char* what() const noexcept { return "cancelled"; }
};

// Thrown by wait_for when the time runs out.
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("timed out") {}
  explicit TimeoutError(const std::string& what) : std::runtime_error(what) {}
};

// The exception `error` holds when it is an E or derives from one; null otherwise and for a null
// `error`. The pointer stays valid while `error` (or a copy of it) lives.
template <class E>
const E* as(const std::exception_ptr& error) noexcept {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return &e;  // the very object `error` refers to, not a copy
  } catch (...) {
    return nullptr;  // only inspecting: whoever holds `error` decides what to do with it
  }
}

// Whether `error` holds an E (or a type derived from it).
template <class E>
bool holds(const std::exception_ptr& error) noexcept {
  return as<E>(error) != nullptr;
}

// The message of the exception `error` holds (its what()), "unknown error" for one that has none.
std::string error_message(const std::exception_ptr& error);

// Whether `error` holds an aio::Cancelled.
bool is_cancelled(const std::exception_ptr& error) noexcept;

// Rethrows `error` when it is a cancellation; otherwise returns.
void rethrow_if_cancelled(const std::exception_ptr& error);

// Inside a catch block: rethrows the exception being handled when it is a cancellation.
void rethrow_if_cancelled();

}  // namespace aio
