// HTTPS: the server's certificate is always verified; a test CA file makes a self-signed chain
// trusted, and nothing else does.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include "base/aio/aio.hpp"
#include "base/http/client.hpp"
#include "base/http/error.hpp"

#include "tests/support/http_test_server.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/support/test_certificates.hpp"

namespace {

// Serves one page over TLS with a certificate made for each test, and checks that http::Client
// accepts the server only when given the CA file that belongs to it. SetUp writes the certificates
// into a temporary directory, loads them into the server and starts it. The member order matters:
// the directory path comes from temp_, and the server is destroyed before the directory.
class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = test_support::make_test_certificates(dir_);
    auto ssl =
        std::make_unique<httplib::SSLServer>(certs_.server_cert.c_str(), certs_.server_key.c_str());
    // False when the certificate or key could not be loaded; stopping here keeps the test body
    // from running without a server.
    ASSERT_TRUE(ssl->is_valid());
    srv_ = std::make_unique<test_support::HttpTestServer>(std::move(ssl), "https");
    srv_->server().Get("/secure", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("over tls", "text/plain");
    });
    srv_->start();
  }
  vilmep::testing::TempDir temp_;
  const std::string dir_ = temp_.path().string();
  test_support::TestCertificates certs_;
  std::unique_ptr<test_support::HttpTestServer> srv_;
};

// Takes its arguments by value and passes them on as coroutine parameters, so they last until the
// reply is complete.
http::Response get(std::string url, http::ClientOptions options) {
  return aio::run([](std::string u, http::ClientOptions o) -> aio::Awaitable<http::Response> {
    http::Client client(o);
    http::Request req{.url = u};
    co_return co_await client.send(std::move(req));
  }(std::move(url), std::move(options)));
}

TEST_F(HttpsTest, AnUnknownCertificateAuthorityFailsVerification) {
  try {
    get(srv_->url("/secure"), {});
    FAIL() << "an unverified server was accepted";
  } catch (const http::Error& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::kTls) << e.what();
  }
}

TEST_F(HttpsTest, TheTestCaFileMakesTheServerTrusted) {
  http::ClientOptions options;
  options.ca_file = certs_.ca_cert;
  http::Response r = get(srv_->url("/secure"), options);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "over tls");
  // The certificate names 127.0.0.1 and localhost, and the name is checked too.
  EXPECT_EQ(get("https://localhost:" + std::to_string(srv_->port()) + "/secure", options).status,
            200);
}

TEST_F(HttpsTest, AnotherCaFileDoesNotHelp) {
  // A separate directory keeps the second set of certificates from overwriting the files of the
  // first.
  std::string other_dir = dir_ + "/other";
  std::filesystem::create_directory(other_dir);
  http::ClientOptions options;
  // A well-formed CA file, but not the one behind this server, so the failure comes from the chain
  // and not from an unreadable file.
  options.ca_file = test_support::make_test_certificates(other_dir).ca_cert;
  try {
    get(srv_->url("/secure"), options);
    FAIL() << "a server signed by another CA was accepted";
  } catch (const http::Error& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::kTls) << e.what();
  }
}

}  // namespace
