// The backend stand-in as a program of its own, for end-to-end runs of vilmep: serves on
// 127.0.0.1 until SIGINT or SIGTERM. It prints the port on the first line, then
// "public_key=<base64>" (the sealed-box key the client must use), and flushes.
//
// Options:
//   --auth-key K            client auth key expected on function calls (default "test-auth-key")
//   --api-key K             API key expected on token and account calls (default "test-api-key")
//   --project-id P          Firestore project (default "vilmep-test")
//   --api-version V         function prefix (default "v1_19")
//   --public-key B64 --secret-key B64   the backend's key pair (default: a fresh one)
//   --account UID,EMAIL,PASSWORD,REFRESH_TOKEN   a known account (repeatable)
//   --package-version V     latest release in the package index
//   --lifecycle JSON        the version-lifecycle document
//   --readme FILE           the README text
//   --replies FILE          scripted replies, queued per route in order:
//                           {"<route>": [<reply>, ...], ...}, each reply one of
//                           {"payload": <model reply payload>} (sent as a relay reply),
//                           {"status": 402, "json": <body>} or
//                           {"status": 200, "body": "<text>", "content_type": "..."},
//                           each with an optional "delay_ms" (see model_reply_scripts.hpp)
//   --models FILE           models behind the OpenAI relay that answer by response format
//                           (the script document of RelayModels::from_json); after --replies
//   --balance UID,DOLLARS   the account's balance in its billing document (repeatable)
//   --login-settings FILE   writes a vilmep user settings file signed in as the first --account
//   --record FILE           appends every request as one JSON line
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>

#include "base/crypto/encoding.hpp"
#include "base/files/files.hpp"

#include "tests/support/backend_standin.hpp"
#include "tests/support/model_reply_scripts.hpp"
#include "tests/support/relay_models.hpp"
#include "tests/support/saved_login.hpp"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep))
    parts.push_back(part);
  return parts;
}

int run(int argc, char** argv) {
  test_support::StandinOptions options;
  options.auth_key = "test-auth-key";
  options.api_key = "test-api-key";
  std::string public_key, secret_key, package_version, lifecycle, readme, replies, record, models,
      login_settings;
  std::vector<std::string> accounts, balances;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) throw std::runtime_error("option " + arg + " needs a value");
    std::string value = argv[++i];
    if (arg == "--auth-key")
      options.auth_key = value;
    else if (arg == "--api-key")
      options.api_key = value;
    else if (arg == "--project-id")
      options.project_id = value;
    else if (arg == "--api-version")
      options.api_version = value;
    else if (arg == "--public-key")
      public_key = value;
    else if (arg == "--secret-key")
      secret_key = value;
    else if (arg == "--account")
      accounts.push_back(value);
    else if (arg == "--package-version")
      package_version = value;
    else if (arg == "--lifecycle")
      lifecycle = value;
    else if (arg == "--readme")
      readme = value;
    else if (arg == "--replies")
      replies = value;
    else if (arg == "--record")
      record = value;
    else if (arg == "--models")
      models = value;
    else if (arg == "--balance")
      balances.push_back(value);
    else if (arg == "--login-settings")
      login_settings = value;
    else
      throw std::runtime_error("unknown option " + arg);
  }
  if (public_key.empty() != secret_key.empty()) {
    throw std::runtime_error("give both --public-key and --secret-key, or neither");
  }
  options.sealed_box_keys = public_key.empty()
                                ? crypto::box_keypair()
                                : crypto::BoxKeyPair{crypto::base64_decode(public_key),
                                                     crypto::base64_decode(secret_key)};

  // Block the stop signals before any thread starts, then wait for one of them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  test_support::BackendStandin standin(options);
  for (const std::string& a : accounts) {
    std::vector<std::string> f = split(a, ',');
    if (f.size() != 4) throw std::runtime_error("--account needs UID,EMAIL,PASSWORD,REFRESH_TOKEN");
    standin.add_account({f[0], f[1], f[2], f[3]});
  }
  for (const std::string& b : balances) {
    std::vector<std::string> f = split(b, ',');
    if (f.size() != 2) throw std::runtime_error("--balance needs UID,DOLLARS");
    test_support::Json fields = test_support::Json::object();
    fields["balance_musd"] = {
        {"integerValue", std::to_string(std::llround(std::stod(f[1]) * 1e6))}};
    standin.put_document("billing/" + f[0], fields);
  }
  if (!login_settings.empty()) {
    if (accounts.empty()) throw std::runtime_error("--login-settings needs an --account");
    files::write_atomic(
        login_settings,
        vilmep::testing::saved_login_settings(split(accounts.front(), ',')[3]).dump(2) + "\n",
        {.new_file_mode = 0600});
  }
  if (!package_version.empty()) standin.set_package_version(package_version);
  if (!lifecycle.empty()) standin.set_version_lifecycle(test_support::Json::parse(lifecycle));
  if (!readme.empty()) standin.set_readme(read_file(readme));
  if (!replies.empty()) {
    test_support::model_replies::load_reply_script(standin,
                                                   test_support::Json::parse(read_file(replies)));
  }
  std::shared_ptr<test_support::RelayModels> relay_models;
  if (!models.empty()) {
    relay_models =
        test_support::RelayModels::from_json(test_support::Json::parse(read_file(models)));
    relay_models->install(standin);
  }
  std::ofstream log;
  if (!record.empty()) {
    log.open(record, std::ios::app);
    standin.on_request([&log](const test_support::StandinRequest& r) {
      log << r.to_json().dump() << "\n" << std::flush;
    });
  }

  std::cout << standin.port() << "\n"
            << "public_key=" << crypto::base64_encode(options.sealed_box_keys.public_key) << "\n"
            << std::flush;
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "backend_standin: " << e.what() << "\n";
    return 2;
  }
}
