// /thinking [level] in chat mode: show or set the thinking level the chat's replies choose their
// models with.
//
//   chat_thinking_cmd({});          // "\nCurrent thinking level: DEFAULT" in green
//   chat_thinking_cmd({"MoRe"});    // sets MORE: "\nThinking level set to: MORE"
//
// Only the first word counts, matched against the level names in any letter case; an unknown
// word prints the red list of accepted names and leaves the level. Loop thread.
#pragma once

#include <string>
#include <vector>

namespace vilmep::chat {

void chat_thinking_cmd(std::vector<std::string> params);

}  // namespace vilmep::chat
