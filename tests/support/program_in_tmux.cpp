#include "tests/support/program_in_tmux.hpp"

#include <cmath>

#include "base/json/json.hpp"

#include "tests/build_paths.hpp"
#include "tests/support/saved_login.hpp"

namespace vilmep::testing {

namespace fs = std::filesystem;
using test_support::shell_quote;

namespace {
constexpr const char* kRefreshToken = "refresh-token-of-the-program";
}

ProgramInTmux::ProgramInTmux() : models(std::make_shared<test_support::RelayModels>()) {
  fs::create_directories(home());
  fs::create_directories(project());
  models->install(standin());
  // A CI machine's own CI variable would make every question of a --goal run end it.
  env().unset("CI");
}

void ProgramInTmux::sign_in(double balance) {
  standin().add_account({kUserId, kEmail, "pw-of-the-program", kRefreshToken});
  json::Json fields = json::Json::object();
  fields["balance_musd"] = {{"integerValue", std::to_string(std::llround(balance * 1e6))}};
  standin().put_document(std::string("billing/") + kUserId, fields);
  write_file(home() / ".vilmep.json", saved_login_settings(kRefreshToken).dump(2));
}

void ProgramInTmux::start(const std::string& args, int cols, int rows) {
  tmux_.emplace(test_support::TmuxSession::Options{.cols = cols, .rows = rows, .cwd = project()});
  tmux_->run("HOME=" + shell_quote(home().string()) + " " + VILMEP_BINARY + " " + args + " 2>" +
             shell_quote((temp_.path() / "stderr").string()) + "; echo status=$?");
}

void ProgramInTmux::start_line(std::string line, int cols, int rows) {
  const std::string placeholder = "{vilmep}";
  for (std::size_t at = line.find(placeholder); at != std::string::npos;
       at = line.find(placeholder, at))
    line.replace(at, placeholder.size(), VILMEP_BINARY);
  tmux_.emplace(test_support::TmuxSession::Options{.cols = cols, .rows = rows, .cwd = project()});
  tmux_->run("HOME=" + shell_quote(home().string()) + " " + line + "; echo status=$?");
}

std::string ProgramInTmux::stderr_text() const {
  const fs::path path = temp_.path() / "stderr";
  return fs::exists(path) ? read_file(path) : std::string();
}

}  // namespace vilmep::testing
