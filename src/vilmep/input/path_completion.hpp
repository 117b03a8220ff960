// Tab completion of project paths after "@" in goal, answer and chat input, with one session per
// input mode: the text after "@" up to the cursor is replaced by a file or folder of the project
// that contains it (case ignored), cycling through all of them. The "@" stays; a path holding
// white space goes in between backticks.
//
//   PathCompletion paths;
//   InputText box = InputText::at_end("see @src");
//   paths.continue_session(box, mode, false) || paths.start_from_cursor(box, mode, false, files);
//
// Loop thread only.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vilmep/enums.hpp"
#include "vilmep/input/input_text.hpp"

namespace vilmep {

// Where a path is being typed: the lower-cased text between "@" and the cursor (never empty),
// the "@" position and the token's end.
struct PathContext {
  std::u32string prefix_lower;
  std::size_t at_index = 0;
  std::size_t token_end = 0;
  bool operator==(const PathContext&) const = default;
};

// The last "@" before the cursor, when it does not follow a word character, the cursor stands at
// the end of its token and at least one character was typed after it; else none.
std::optional<PathContext> at_prefix_at_cursor(const InputText& box);

class PathCompletion {
 public:
  // Advances the session of `mode`, when it has one.
  bool continue_session(InputText& box, InputMode mode, bool backwards);
  // Starts a session of `mode` at the cursor when some path of `project_files` matches.
  bool start_from_cursor(InputText& box, InputMode mode, bool backwards,
                         const std::vector<std::string>& project_files);

  void reset_for_mode(InputMode mode);
  void reset_all();
  bool active(InputMode mode) const { return sessions_.contains(mode); }

 private:
  struct Session {
    std::u32string prefix_lower;
    std::vector<std::string> candidates;
    std::size_t index = 0;
    std::size_t at_index = 0;
    std::size_t token_end = 0;
  };
  static std::size_t apply(const std::string& path, std::size_t at_index, std::size_t token_end,
                           InputText& box);

  std::map<InputMode, Session> sessions_;
};

}  // namespace vilmep
