/*
 * Answers an agent's request for stored file summaries with one line of text. fetch_file_digests
 * checks the arguments, lookup_paths pulls out the text paths, digest_loader fetches their
 * records, and answer walks the original list again to pair each entry with its record or the
 * fallback sentence. Errors after the argument check become answer text, apart from cancellation.
 */
#include "vilmep/index/fetch_file_digests.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/aio/cancel.hpp"
#include "base/json/py_repr.hpp"
#include "base/log/logging.hpp"

#include "vilmep/ai/tools/file_edit_support.hpp"
#include "vilmep/index/digest_loader.hpp"
#include "vilmep/index/index_damage.hpp"
#include "vilmep/session/own_files.hpp"

namespace vilmep {

namespace {

constexpr std::string_view kNoSummary = "No summary found for this file.";
constexpr std::string_view kFailure = "Error getting file summaries.";

// The paths to look up: the text elements (null elements have no record). Throws
// std::invalid_argument for any other element.
std::vector<std::string> lookup_paths(const json::Json& filepaths) {
  // Both throws in this function happen inside the caller's try block, so a malformed list is
  // answered with kFailure and not thrown out of the tool.
  if (!filepaths.is_array()) throw std::invalid_argument("filepaths must be a list");
  std::vector<std::string> paths;
  for (const json::Json& element : filepaths) {
    if (element.is_string()) {
      paths.push_back(element.get<std::string>());
    } else if (!element.is_null()) {
      throw std::invalid_argument("a file path must be text");
    }
  }
  return paths;
}

std::string answer(const json::Json& filepaths, const json::Json& records) {
  json::Json result = json::Json::object();
  for (const json::Json& element : filepaths) {
    const std::string key = element.is_string() ? element.get<std::string>() : "null";
    if (result.contains(key)) continue;
    // The is_string test keeps a null entry, keyed "null", from picking up the record of a file
    // that is really named null.
    const bool found = element.is_string() && records.contains(key);
    result[key] = found ? records[key] : json::Json(kNoSummary);
  }
  return json::dumps_line(result, /*ensure_ascii=*/false);
}

}  // namespace

aio::Awaitable<std::string> fetch_file_digests(json::Json arguments) {
  ai::tools::file_edit::check_arguments(arguments, "fetch_file_digests", {"filepaths"});
  const json::Json filepaths = arguments["filepaths"];
  logging::Logger& log = logging::get_logger();
  log.info("[TOOL] fetch_file_digests({})", json::py_repr(filepaths));
  // Still empty at the end only when the generic handler ran; kFailure then takes its place.
  std::optional<std::string> text;
  try {
    std::vector<std::string> paths = lookup_paths(filepaths);
    const json::Json records = co_await digest_loader(std::move(paths));
    text = answer(filepaths, records);
  } catch (const IndexDamagedError& e) {
    // Index damage gets its own message in the answer, so the agent sees the cause and not the
    // general failure text.
    text = e.what();
  } catch (const OwnFileError& e) {
    text = e.what();
  } catch (const std::exception&) {
    aio::rethrow_if_cancelled();
    log.exception("[TOOL]: fetch_file_digests : {}", kFailure);
  }
  co_return text.value_or(std::string(kFailure));
}

ai::Tool fetch_file_digests_tool() {
  return ai::Tool{"fetch_file_digests",
                  ai::AsyncToolFunction([](json::Json arguments, ai::RequestContext&) {
                    return fetch_file_digests(std::move(arguments));
                  })};
}

}  // namespace vilmep
