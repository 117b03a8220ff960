// Certificates for HTTPS tests, made with OpenSSL at run time: a self-signed CA and a server
// certificate it signed for 127.0.0.1, localhost and any further names, written as PEM files into
// `dir`.
//
//   test_support::TestCertificates certs = test_support::make_test_certificates(tmp_dir);
//   httplib::SSLServer server(certs.server_cert.c_str(), certs.server_key.c_str());
//   client_options.ca_file = certs.ca_cert;
#pragma once

#include <string>

namespace test_support {

struct TestCertificates {
  std::string ca_cert;      // PEM file of the CA certificate
  std::string server_cert;  // PEM file of the server certificate
  std::string server_key;   // PEM file of the server's private key
};

// `names`: further host names the server certificate holds, separated by blanks. Throws
// std::runtime_error when OpenSSL fails or a file cannot be written.
TestCertificates make_test_certificates(const std::string& dir, const std::string& names = "");

}  // namespace test_support
