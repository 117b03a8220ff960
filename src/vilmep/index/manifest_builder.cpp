#include "vilmep/index/manifest_builder.hpp"

#include "base/json/json.hpp"

#include "vilmep/index/brief_digest_loader.hpp"

namespace vilmep {

aio::Awaitable<std::string> manifest_builder(std::optional<std::vector<std::string>> filepaths) {
  json::Json briefs = co_await brief_digest_loader(filepaths);
  std::string text;
  if (!filepaths) co_return text;
  for (std::size_t i = 0; i < filepaths->size(); ++i) {
    const std::string& path = (*filepaths)[i];
    auto it = briefs.find(path);
    if (i > 0) text += '\n';
    text += "- " + path + " : ";
    text += it != briefs.end() ? it->get<std::string>() : std::string(FALLBACK_SUMMARY);
  }
  co_return text;
}

}  // namespace vilmep
