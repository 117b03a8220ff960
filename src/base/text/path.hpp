// Lexical path normalisation as Python does it, without looking at the file system.
//
// normpath (posixpath.normpath) collapses repeated separators and "." components and resolves
// ".." against the preceding component (so "a/link/.." becomes "a" even when link is a symbolic
// link). pure_posix_path (str(PurePosixPath(p))) does the same but keeps ".." components as they
// stand. Both keep exactly two leading slashes, as POSIX allows them a special meaning.
//
//   text::normpath("a//b/./../c/") == "a/c";         text::normpath("") == ".";
//   text::pure_posix_path("a//b/./../c/") == "a/b/../c";
#pragma once

#include <string>
#include <string_view>

namespace text {

std::string normpath(std::string_view path);
std::string pure_posix_path(std::string_view path);

}  // namespace text
