// Who asked for a command, in a header of its own so that the write record (goal_writes.hpp)
// and the shell runs that start commands (confinement/shell_runs.hpp) share it from their layers.
#pragma once

namespace vilmep {

// Who asked for a command: the project's own configured commands and the program's steps, or
// the model through its shell tools. What a command writes during a goal is judged by it
// (goal_writes.hpp).
enum class CommandOrigin { kProject, kModel };

}  // namespace vilmep
