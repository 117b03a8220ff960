#include "base/aio/cancel.hpp"

namespace aio {

bool is_cancelled(const std::exception_ptr& error) noexcept {
  return holds<Cancelled>(error);
}

void rethrow_if_cancelled(const std::exception_ptr& error) {
  if (is_cancelled(error)) std::rethrow_exception(error);
}

void rethrow_if_cancelled() {
  rethrow_if_cancelled(std::current_exception());
}

std::string error_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace aio
