/*
 * Applies the worker-count rule to the processor count reported at run time.
 */
#include "vilmep/env.hpp"

#include <thread>

#include "base/log/logging.hpp"

namespace vilmep {

// Stops the build if the header's plain number and the logging library's level drift apart.
static_assert(LOGGING_LEVEL == logging::kInfo);

std::size_t max_ai_workers() {
  return max_ai_workers_for(std::thread::hardware_concurrency());
}

}  // namespace vilmep
