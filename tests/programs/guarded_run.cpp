// Starts a program, or a git commit, whose processes must end with this one, so that a test can
// kill this process (SIGKILL) and check that nothing it started lives on.
//
//   vilmep_guarded_run run <lifetime> <program> [argument...]
//   vilmep_guarded_run commit <repository> <file> <message>
//
// `run` waits for the program (lifetime "free", "caller" or "child") and exits with its return
// code. `commit` commits <file> of <repository> as the work tree holds it, hooks on, and exits 0
// once committed. Exit status 2 on bad arguments, 1 when the commit fails.
#include <iostream>
#include <string>
#include <vector>

#include "base/git/git.hpp"
#include "base/process/process.hpp"

namespace {

int run(const std::string& lifetime, std::vector<std::string> argv) {
  process::Options options{.argv = std::move(argv), .in = process::Stdio::kNull};
  options.out = process::Stdio::kInherit;
  options.err = process::Stdio::kInherit;
  if (lifetime == "caller") options.lifetime = process::Lifetime::kEndWithCaller;
  if (lifetime == "child") options.lifetime = process::Lifetime::kEndWithChild;
  return process::run(options).returncode;
}

int commit(const std::string& repository, const std::string& file, const std::string& message) {
  try {
    const git::Repository repo = git::Repository::open(repository, {}, {.run_hooks = true});
    const git::Entries now = repo.work_tree_entries({});
    repo.commit_entries({{file, now.at(file)}}, message);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() >= 3 && words[0] == "run")
    return run(words[1], std::vector<std::string>(words.begin() + 2, words.end()));
  if (words.size() == 4 && words[0] == "commit") return commit(words[1], words[2], words[3]);
  std::cerr << "usage: vilmep_guarded_run run <lifetime> <program> [argument...]\n"
               "       vilmep_guarded_run commit <repository> <file> <message>\n";
  return 2;
}
