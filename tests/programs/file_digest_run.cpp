// Runs the file-summary run as a process of its own, against scripted model providers, so that
// a test can kill it mid-run and check what the index kept.
//
//   vilmep_file_digest_run <project root> <mode> <project file>...
//
// Modes: "all" answers every request; "batch-then-hang" answers a batch request with the
// summaries of its first three files only and never answers anything else, so the run stores
// three rows and then waits in its retries until it is killed. Progress lines go to standard
// output. Exit status 0 after a finished run, 1 when it failed, 2 on bad arguments.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "base/aio/aio.hpp"

#include "vilmep/index/file_digest.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/scripted_providers.hpp"

namespace {

using vilmep::testing::ProviderCallRecord;

// The listed files a prompt shows, in prompt order.
std::vector<std::string> shown_files(const std::string& prompt,
                                     const std::vector<std::string>& files) {
  std::vector<std::pair<std::size_t, std::string>> found;
  for (const std::string& f : files) {
    for (const std::string& frame : {"\n" + f + "\n```\n", "\nFilepath: " + f + "\n"}) {
      const std::size_t at = prompt.find(frame);
      if (at != std::string::npos) found.emplace_back(at, f);
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [at, f] : found)
    out.push_back(f);
  return out;
}

json::Json summary_of(const std::string& path) {
  return {{"summary", "About " + path},
          {"short_summary", path},
          {"dependencies", json::Json::array()},
          {"functions", json::Json::array()}};
}

vilmep::ai::ProviderReply respond(const ProviderCallRecord& call,
                                  const std::vector<std::string>& files, std::size_t batch_limit) {
  const std::vector<std::string> shown = shown_files(call.prompt, files);
  if (!call.prompt.starts_with("\nI require summaries")) {
    return vilmep::testing::answer(summary_of(shown.at(0)));
  }
  json::Json entries = json::Json::array();
  for (std::size_t i = 0; i < shown.size() && i < batch_limit; ++i) {
    json::Json entry = {{"filepath", shown[i]}};
    entry.update(summary_of(shown[i]));
    entries.push_back(entry);
  }
  return vilmep::testing::answer({{"summaries", entries}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: vilmep_file_digest_run <project root> <mode> <project file>...\n";
    return 2;
  }
  const std::string mode = argv[2];
  if (mode != "all" && mode != "batch-then-hang") return 2;
  const std::vector<std::string> files(argv + 3, argv + argc);
  vilmep::SessionStore store;
  store.project.project_root = argv[1];
  store.project.project_files = files;
  vilmep::init_state(store);

  const bool hang = mode == "batch-then-hang";
  std::set<int> hanging;
  if (hang) {
    for (int i = 1; i < 1000; ++i)
      hanging.insert(i);
  }
  vilmep::testing::ScriptedProviders providers(
      [&files, hang](const ProviderCallRecord& call) {
        return respond(call, files, hang ? 3 : files.size());
      },
      hanging);
  try {
    aio::run(vilmep::file_digest());
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
