// The services record of a SessionFixture, for the tests of the commands and above.
#include <memory>

#include "vilmep/command_handlers/command_context.hpp"
#include "vilmep/command_handlers/services.hpp"

#include "tests/support/session_fixture.hpp"

namespace vilmep::testing {

Services& SessionFixture::services() {
  if (services_ == nullptr) {
    services_ = std::make_shared<Services>(real_services());
    connect_services(store, *services_);
  }
  return *services_;
}

command_handlers::CommandContext SessionFixture::command_context() {
  return {store, services()};
}

}  // namespace vilmep::testing
