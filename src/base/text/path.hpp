// Lexical path normalisation as Python's posixpath.normpath does it.
//
// Collapses repeated separators and "." components and resolves ".." against the preceding
// component without looking at the file system (so "a/link/.." becomes "a" even when link is a
// symbolic link). Exactly two leading slashes are kept, as POSIX allows them a special meaning.
//
//   text::normpath("a//b/./../c/") == "a/c";  text::normpath("") == ".";
#pragma once

#include <string>
#include <string_view>

namespace text {

std::string normpath(std::string_view path);

}  // namespace text
