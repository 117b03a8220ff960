// The prompt texts of the file summaries, line by line (trailing spaces are part of the text).
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vilmep/index/file_digest_internal.hpp"

namespace vilmep::file_digest_internal {
namespace {

constexpr std::string_view kBatchLines[] = {
    "",
    "I require summaries for a set of files from a codebase that will be used ",
    "to provide context to a LLM. The contents of the files are provided below ",
    "using the following format.",
    "",
    "<filepath>",
    "```",
    "<file contents>",
    "```",
    "",
    "Generate summaries for each file provided; these summaries should adhere ",
    "to the following instructions:",
    "",
    "  - Provide a complete but succint summary of the overall purpose of each ",
    "    file; the summary should not exceed 250 words.",
    "",
    "  - The summary should describe what the code does; DO NOT include code.",
    "",
    "  - Also provide a short summary of each file; this should not exceed 150",
    "    characters in length.",
    "",
    "  - If there are function/class definitions within the file, provide a short ",
    "    description of the purpose of each function/class. Class method definitions",
    "    should also get their own brief descriptions.",
    "",
    "  - For each file, include details of all dependencies (imports, requires etc.) ",
    "    of other files within the codebase.",
    "",
    "  - If the file is a standard project configuration or data file, ",
    "    e.g. package.json, .bazelrc, etc. then just use a single line to state ",
    "    its purpose.",
    "",
    "  - If the file is a non-standard data or configuration file or something else,",
    "    try and describe its contents as concisely as possible. Do not exceed 250 ",
    "    words to describe such files.",
    "",
    "To complete your task, you *must* call the `submit_result` tool and return",
    "its output as your final response.",
    "",
    "=============",
    "FILE CONTENTS",
    "=============",
    "",
};

// The single-file text without its last line ("Filepath: <path>").
constexpr std::string_view kSingleFileLines[] = {
    "",
    "The contents of a file from a codebase are provided below. Use the",
    "instructions below to provide a summary of the file:",
    "",
    "  - Provide a complete but succint summary of the overall purpose of the ",
    "    file; the summary should not exceed 250 words.",
    "",
    "  - The summary should describe what the code does; DO NOT include code.",
    "",
    "  - Also provide a short summary of the file; this should not exceed 150",
    "    characters in length.",
    "",
    "  - If there are function/class definitions within the file, provide a short ",
    "    description of the purpose of each function/class. Class method definitions",
    "    should also get their own brief descriptions.",
    "",
    "  - Include details of all dependencies (imports, requires etc.) of other ",
    "    files within the codebase.",
    "",
    "  - If the file is a standard project configuration or data file, ",
    "    e.g. package.json, .bazelrc, etc. then just use a single line to state ",
    "    its purpose.",
    "",
    "  - If the file is a non-standard data or configuration file or something else,",
    "    try and describe its contents as concisely as possible. Do not exceed 250 ",
    "    words to describe the file.",
    "",
    "To complete your task, you *must* call the `submit_result` tool and return",
    "its output as your final response.",
    "",
};

// The chunk text after its second line ("The following is chunk ...").
constexpr std::string_view kChunkLines[] = {
    "If the file chunk contains code, use the instructions below to provide",
    "a summary of the chunk:",
    "",
    "  - Provide a description of the overall purpose of the code.",
    "",
    "  - The summary should describe what the code does; DO NOT include code.",
    "  ",
    "  - If there are function/class definitions within the file chunk,",
    "    provide a short description of the purpose of each function/class.",
    "    Class method definitions should also get their own brief",
    "    descriptions.",
    "",
    "  - Include details of all dependencies (imports, requires etc.) of other ",
    "    files within the file chunk.",
    "",
    "  - If the file chunk is of a standard project configuration or data file, ",
    "    e.g. package.json, .bazelrc, etc. then just use a single line to state ",
    "    its purpose.",
    "",
    "  - If the file chunk is from a non-standard data or configuration file",
    "    or something else, describe its contents as concisely as possible.",
    "    Do not exceed 300 words to describe such files.",
    "",
    "File Chunk Contents:",
    "```",
};

// The combining text after its third line ("large file (<path>). Combine ...").
constexpr std::string_view kCombiningLines[] = {
    "final summary that adheres to the following instructions:",
    "",
    "  - Provide a summary of the overall purpose of the file.",
    "",
    "  - The summary should describe what the code does; DO NOT include code.",
    "",
    "  - If there are function/class definitions within the file, provide a short ",
    "    description of the purpose of each function/class. Class method definitions",
    "    should also get their own brief descriptions.",
    "",
    "  - Include details of all dependencies (imports, requires etc.) of other ",
    "    files within the codebase.",
    "",
    "  - If the file is a standard project configuration or data file, ",
    "    package.json, .bazelrc, etc. then just use a single line to state ",
    "    its purpose.",
    "",
    "  - If the file is a non-standard data or configuration file or something else,",
    "    try and describe its contents as concisely as possible. Do not exceed 300 ",
    "    words to describe such files.",
    "",
    "To complete your task, you *must* call the `submit_result` tool and return",
    "its output as your final response.",
    "",
    "===============",
    "CHUNK SUMMARIES",
    "===============",
    "",
};

// Each line followed by a line feed.
void append_lines(std::string& out, std::span<const std::string_view> lines) {
  for (std::string_view line : lines) {
    out.append(line);
    out.push_back('\n');
  }
}

}  // namespace

std::string batch_prompt(std::string_view group_text) {
  std::string out;
  append_lines(out, kBatchLines);
  out.append(group_text);
  out.push_back('\n');
  return out;
}

std::string single_file_prompt(std::string_view rel_path, std::string_view contents) {
  std::string out;
  append_lines(out, kSingleFileLines);
  out.append(fmt::format("Filepath: {}\n\n```\n{}\n```\n", rel_path, contents));
  return out;
}

std::string chunk_prompt(std::int64_t chunk_number, std::int64_t num_chunks,
                         std::string_view filepath, std::string_view chunk_text) {
  std::string out = fmt::format("\nThe following is chunk {} of {} from the file: {}.\n",
                                chunk_number, num_chunks, filepath);
  append_lines(out, kChunkLines);
  out.append(chunk_text);
  out.append("\n```\n");
  return out;
}

std::string combining_prompt(std::string_view filepath, std::string_view joined_summaries) {
  std::string out = fmt::format(
      "\nThe following are summaries of sequential overlapping chunks of a\n"
      "large file ({}). Combine the following summaries into one concise\n",
      filepath);
  append_lines(out, kCombiningLines);
  out.append(joined_summaries);
  out.append("\n\n");
  return out;
}

}  // namespace vilmep::file_digest_internal
