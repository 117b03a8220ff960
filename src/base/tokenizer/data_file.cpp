#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/tokenizer/tokenizer.hpp"

namespace tokenizer {

std::filesystem::path data_file() {
  namespace fs = std::filesystem;
  const char* env = std::getenv("VILMEP_TOKENIZER_DATA");
  if (env != nullptr && *env != '\0') return env;

  std::vector<fs::path> tried;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    tried.push_back(exe.parent_path().parent_path() / "share/vilmep/tokenizer/o200k_base.bpe");
  }
  tried.push_back(fs::path(VILMEP_SOURCE_ROOT) / "data/tokenizer/o200k_base.bpe");
  for (const fs::path& candidate : tried) {
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  std::string places;
  for (const fs::path& candidate : tried)
    places += fmt::format("{}{}", places.empty() ? "" : ", ", candidate.string());
  throw DataError(
      fmt::format("token counter data not found (looked in {}); run scripts/setup.sh or set "
                  "VILMEP_TOKENIZER_DATA",
                  places));
}

}  // namespace tokenizer
