/*
 * Turns compact parameter tables into the JSON schemas that tell a model which tools it may call.
 * Each `add` call in build_tool_schemas describes one tool; property_schema renders its
 * parameters, and the finished object is appended to the array in call order. TOOL_SCHEMAS keeps
 * one such array for the life of the process, built from the detected environment. Names are the
 * link to the rest: tool_action finds progress texts by tool name, and a tool's handler must read
 * the same parameter names as its table lists.
 */
#include "vilmep/ai/tools/tool_catalog.hpp"

#include <string>
#include <vector>

#include "vilmep/confinement/shell_runs.hpp"

namespace vilmep::ai::tools {

namespace {

// JSON Schema types a parameter can have; property_schema needs a case for each, since without one
// the property would be left with a description and no type.
enum ParameterType { kString, kInteger, kNumber, kBoolean, kStringList };

struct Parameter {
  const char* name;
  ParameterType type;
  bool required;
  const char* description;
};

json::Json property_schema(const Parameter& parameter) {
  json::Json property = json::Json::object();
  switch (parameter.type) {
    case kString:
      property["type"] = "string";
      break;
    case kInteger:
      property["type"] = "integer";
      break;
    case kNumber:
      property["type"] = "number";
      break;
    case kBoolean:
      property["type"] = "boolean";
      break;
    // The double braces below make an object, so the property reads {"type": "array", "items":
    // {"type": "string"}} plus its description.
    case kStringList:
      property["type"] = "array";
      property["items"] = json::Json{{"type", "string"}};
      break;
  }
  property["description"] = parameter.description;
  return property;
}

// With os "Linux" and shell "/bin/sh" the middle becomes "Linux, shell=/bin/sh". `before`
// therefore has to end in "OS=", and `after` has to start with the full stop that closes the
// sentence.
std::string shell_description(std::string_view before, const Environment& environment,
                              std::string_view after) {
  return std::string(before) + environment.os + ", shell=" + environment.shell + std::string(after);
}

}  // namespace

// For a tool added here, tool_action answers an empty view until TOOL_ACTION_MAP gets an entry
// too; set_effort_estimate and start_goal have none.
json::Json build_tool_schemas(const Environment& env) {
  json::Json schemas = json::Json::array();
  // For view_file this yields the properties filepath, start_line and end_line, a `required` list
  // holding just "filepath", and no "strict" key. `strict` is passed by hand and not derived from
  // the table, so making a parameter optional means changing that flag as well.
  auto add = [&schemas](std::string name, bool strict, std::string description,
                        std::vector<Parameter> parameters) {
    json::Json properties = json::Json::object();
    json::Json required = json::Json::array();
    for (const Parameter& parameter : parameters) {
      properties[parameter.name] = property_schema(parameter);
      if (parameter.required) required.push_back(parameter.name);
    }
    json::Json schema = json::Json::object();
    schema["name"] = std::move(name);
    schema["description"] = std::move(description);
    schema["parameters"] = json::Json::object();
    schema["parameters"]["type"] = "object";
    schema["parameters"]["properties"] = std::move(properties);
    schema["parameters"]["required"] = std::move(required);
    // Tells the model that no other names are accepted, matching check_tool_arguments, which
    // throws on a name outside its lists.
    schema["parameters"]["additionalProperties"] = false;
    // The key is left out rather than set to false. OpenAI's strict mode expects every property to
    // be listed in `required`, which the tools with optional parameters cannot satisfy.
    if (strict) schema["strict"] = true;
    schemas.push_back(std::move(schema));
  };
  // Adjacent string literals are joined without a separator, so each piece of a description
  // carries its own trailing space.
  add("fetch_file_digests", /*strict=*/true,
      "Retrieves file summaries for each relative filepath provided. The summary will contain a "
      "short description of the file's contents. If the file contains class or function "
      "definitions, the summary will include a list of those definitions with their names and "
      "brief descriptions. Each summary will also inclu de details about any imports or "
      "dependencies the file has.",
      {
          {"filepaths", kStringList, true,
           "List of relative file paths for which to retrieve summaries."},
      });
  // The defaults live only in these descriptions: nothing in the schema fills them in, so the
  // handler has to apply 1 and 2000 itself.
  add("view_file", /*strict=*/false, "Retrieves the contents of a file.",
      {
          {"filepath", kString, true, "Relative path of the file to read."},
          {"start_line", kInteger, false,
           "1-based starting line number for reading; defaults to 1."},
          {"end_line", kInteger, false,
           "1-based ending line number (inclusive); defaults to 2000. If this exceeds the file's "
           "total lines, it reads to the end."},
      });
  add("save_file", /*strict=*/true,
      "Writes content to a file. Creates the file if it doesn't exist (including parent "
      "directories) and overwrites it if it does.",
      {
          {"filepath", kString, true, "Relative path of the file to write to."},
          {"contents", kString, true, "The full content to write to the file."},
      });
  add("remove_file", /*strict=*/true, "Deletes a file at the specified relative path.",
      {
          {"filepath", kString, true, "Relative path of the file to delete."},
      });
  add("pattern_substitute", /*strict=*/true,
      "Finds and replaces text in a file using a regular expression. All occurences of the regex "
      "pattern will be replaced. This tool modifies the file in place.",
      {
          {"filepath", kString, true, "Relative path of the file to modify."},
          {"regex_pattern", kString, true, "The regular expression pattern to find."},
          {"replace_string", kString, true, "The string to replace the found pattern with."},
      });
  // The text refers to view_file, `old_string` and `expected_replacements` by name; a rename has
  // to be carried into the wording.
  add("patch_file", /*strict=*/false,
      "Replaces an exact string in a file with a new string. For precision, the `old_string` must "
      "be a literal string that uniquely identifies the target text, including surrounding lines "
      "for context. By default, it expects exactly one match. Use `expected_replacements` to "
      "handle a specific number of multiple matches. Always use the view_file tool to examine the "
      "file's current content before attempting a text replacement.",
      {
          {"filepath", kString, true, "Relative path of the file to modify."},
          {"old_string", kString, true,
           "The exact literal text to replace, preferably unescaped. For single replacements "
           "(default), include at least 3 lines of context BEFORE and AFTER the target text, "
           "matching whitespace and indentation precisely. For multiple replacements, specify "
           "`expected_replacements` parameter. If this string is not the exact literal text (i.e. "
           "you escaped it) or does not match exactly, the tool will fail."},
          {"new_string", kString, true,
           "The exact literal text to replace `old_string` with, preferably unescaped. Provide the "
           "EXACT text. Ensure the resulting code is correct and idiomatic."},
          {"expected_replacements", kInteger, false,
           "Optional. The exact number of occurrences to replace. Defaults to 1 if not specified. "
           "Use when you want to replace multiple occurrences."},
      });
  add("restricted_shell", /*strict=*/true,
      shell_description("Executes a shell command and returns its output. Environment: OS=", env,
                        ". Not all commands are allowed, you will be informed if you attempt to "
                        "execute a disallowed command."),
      {
          {"command", kString, true,
           "The full shell command to execute as a single string (e.g., 'ls -l')."},
      });
  // unrestricted_shell_tool requires exactly `command` and `reason`; a name changed only here
  // would make the calls a model builds from this schema throw. The reason ends up in the
  // permission prompt.
  add("unrestricted_shell", /*strict=*/true,
      shell_description("Executes any shell command and returns its output. Environment: OS=", env,
                        ". Some commands may require user permission which could could be denied."),
      {
          {"command", kString, true,
           "The full shell command to execute as a single string (e.g., 'ls -l')."},
          {"reason", kString, true,
           "A short note (<150 chars) informing the user about why this command needs to be "
           "executed."},
      });
  add("fetch_url", /*strict=*/false,
      "Fetch a URL's content with robust text decoding, a 5 MB pre-conversion cap, optional "
      "HTML->Markdown conversion (when raw=false), in-process caching, and a 30s timeout. Only "
      "http and https URLs are accepted, and TLS certificates are always verified. Output always "
      "includes a metadata header followed by the content.",
      {
          {"url", kString, true, "URL to fetch; if missing a scheme, https:// is assumed."},
          {"raw", kBoolean, false,
           "If true, return raw decoded text; if false, convert HTML to Markdown where possible; "
           "default=false."},
          {"start_index", kInteger, false,
           "Start index as Unicode codepoints (characters); default=0"},
          {"num_chars", kInteger, false,
           "Maximum number of Unicode characters to include starting from start_index; "
           "default=10000"},
      });
  add("search_online", /*strict=*/true,
      "Performs a web search using Google Search. Returns a formatted string containing the "
      "findings and sources.",
      {
          {"query", kString, true, "The search query string."},
      });
  // `start` and `end` count entries from 1, while start_index of fetch_url counts characters from
  // 0.
  add("list_folder", /*strict=*/false,
      "Lists the immediate contents of a specified directory together with short summaries of "
      "files and folders. It is particularly useful when you need to explore the project structure "
      "or find specific files.",
      {
          {"folder_path", kString, true, "Relative path to the folder to list."},
          {"start", kInteger, false, "1-based starting index for listing entries; defaults to 1."},
          {"end", kInteger, false, "1-based ending index for listing entries; defaults to 500."},
      });
  // The only kNumber parameter: a fraction such as 1.5 hours fits the schema, which kInteger would
  // not allow.
  add("set_effort_estimate", /*strict=*/true,
      "Informs the system of the estimated developer time in hours",
      {
          {"dev_time", kNumber, true, "Numeric estimate in hours."},
      });
  add("start_goal", /*strict=*/true,
      "Initiates a new goal process and prepopulates the input box with a proposed goal in "
      "markdown format. This tool should be used when the user wants you to generate and start "
      "working on a new goal.",
      {
          {"goal", kString, true, "The proposed goal text in markdown format."},
      });
  // First of a chain the descriptions spell out: the lookup yields server_name and tool_name,
  // bind_mcp_tool takes exactly those two, and the invocation follows as a separate call. Both
  // texts must stay in step when a name changes.
  add("mcp_tool_lookup", /*strict=*/true,
      "Searches configured MCP tool metadata for capabilities matching a natural-language request. "
      "Returns a JSON array of registry-verified metadata entries, not tool schemas. Use the exact "
      "server_name and tool_name values from an entry with bind_mcp_tool to inspect its schema; "
      "loading does not invoke the tool. Invocation is a separate call and may require approval.",
      {
          {"query", kString, true, "A natural-language description of the capability to find."},
      });
  add("bind_mcp_tool", /*strict=*/true,
      "Load one exact MCP tool selected from mcp_tool_lookup results. Returns its full schema and "
      "makes the server-qualified tool available for a subsequent invocation; loading does not "
      "execute the action. Invocation is a separate tool call and may require user approval.",
      {
          {"server_name", kString, true, "The exact MCP server name shown during discovery."},
          {"tool_name", kString, true, "The exact tool name shown for that server."},
      });
  add("mcp_resource_lookup", /*strict=*/true,
      "Searches configured MCP resource metadata for resources relevant to a natural-language "
      "request. Returns verified server_name and uri identifiers. Use those exact identifiers with "
      "open_mcp_resource to read a resource.",
      {
          {"query", kString, true, "A natural-language description of the resource to find."},
      });
  // The server parameter is called `server` here but `server_name` in bind_mcp_tool; the progress
  // text "reading resource from {server}" follows this tool's spelling.
  add("open_mcp_resource", /*strict=*/true,
      "Reads a resource from the specified configured MCP server without tool-invocation approval. "
      "Binary contents are returned as base64.",
      {
          {"server", kString, true, "The exact configured MCP server name."},
          {"uri", kString, true, "The exact resource URI returned by that server."},
      });

  return schemas;
}

const json::Json& TOOL_SCHEMAS() {
  // The language runs this initialiser once, even with several threads arriving together. If
  // detect_environment throws, nothing is stored and the next call tries again.
  static const json::Json schemas = build_tool_schemas(detect_environment());
  return schemas;
}

// The comparison is exact and case-sensitive. Braces come back unfilled, and a placeholder need
// not be a parameter name: view_file gives "reading {file}" while its parameter is filepath. The
// view points into the constant table and stays valid.
std::string_view tool_action(std::string_view tool_name) {
  for (const auto& [tool, action] : TOOL_ACTION_MAP) {
    if (tool == tool_name) return action;
  }
  return {};
}

}  // namespace vilmep::ai::tools
