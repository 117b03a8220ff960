// Goal directives given as command-line options (--full-auto, --thinking more, --focus=src ...),
// read from the raw tokens by the option table CLI_DIRECTIVES.
//
//   DirectiveArgs args = directive_args({"--thinking", "more", "--focus=src"}, CLI_DIRECTIVES);
//   std::get<ThinkingLevel>(args.at("thinking")) == ThinkingLevel::MORE;
//
// The map holds a key (the goal-record key of the option) only for options that occur. Tokens
// that do not start with "--" and options the table does not declare are skipped. A bad value
// throws std::invalid_argument with the message the entry point shows as a usage error.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vilmep/enums.hpp"
#include "vilmep/env.hpp"

namespace vilmep {

using DirectiveValue =
    std::variant<bool, ThinkingLevel, LlmFamily, std::vector<std::string>, std::string>;
using DirectiveArgs = std::map<std::string, DirectiveValue>;

DirectiveArgs directive_args(const std::vector<std::string>& argv,
                             std::span<const CliDirective> cli_spec = CLI_DIRECTIVES);

// The goal-record key of an option: its row's issue_key, else the name with "-" as "_".
std::string flag_to_issue_key(std::string_view flag_name, std::span<const CliDirective> cli_spec);

// Refuses an empty or blank pattern and one holding a comma.
void validate_glob_pattern(std::string_view value);

}  // namespace vilmep
