// Looks through an error and the errors nested in it (std::throw_with_nested), outermost first.
//
//   std::exception_ptr e = failure_of(...);
//   EXPECT_EQ(chain_messages(e), (std::vector<std::string>{"Failed to call OpenAI proxy", ...}));
//   std::optional<http::StatusError> status = find_in_chain<http::StatusError>(e);
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/aio/cancel.hpp"

namespace vilmep::testing {

// The error nested in `error`, or null.
inline std::exception_ptr nested_in(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::nested_exception& nested) {
    return nested.nested_ptr();
  } catch (...) {
    return nullptr;
  }
}

// what() of each error of the chain; "<not a std::exception>" for anything else.
inline std::vector<std::string> chain_messages(std::exception_ptr error) {
  std::vector<std::string> out;
  for (; error; error = nested_in(error)) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      out.emplace_back(e.what());
    } catch (...) {
      out.emplace_back("<not a std::exception>");
    }
  }
  return out;
}

// A copy of the first error of the chain that is an E.
template <class E>
std::optional<E> find_in_chain(std::exception_ptr error) {
  for (; error; error = nested_in(error)) {
    if (const E* found = aio::as<E>(error)) return *found;
  }
  return std::nullopt;
}

}  // namespace vilmep::testing
