#include <chrono>
#include <exception>

#include "base/aio/aio.hpp"
#include "base/http/client.hpp"
#include "base/log/logging.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/account/firebase_settings.hpp"
#include "vilmep/app/readme_reader.hpp"

namespace vilmep {

namespace {

constexpr std::chrono::seconds kReadmeTimeout{10};

}  // namespace

aio::Awaitable<std::optional<std::string>> download_readme() {
  try {
    http::ClientOptions options;
    options.connect_timeout = kReadmeTimeout;
    options.read_timeout = kReadmeTimeout;
    options.max_body_bytes = 4 * 1024 * 1024;
    http::Client client(options);
    http::Request request;
    request.url = readme_url();
    http::Response response = co_await client.send(std::move(request));
    response.raise_for_status();
    co_return text::to_valid_utf8(response.body);
  } catch (const std::exception& e) {
    logging::get_logger().warning("Could not download the README: {}", e.what());
  }
  co_return std::nullopt;
}

}  // namespace vilmep
