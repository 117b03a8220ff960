// Copying an entry from one file system to another, where a rename cannot move it: what a
// command wrote into an upper folder in memory on its way into the project, and what the project
// held on a file system mounted inside it on its way into the kept folder. A copy is a new entry
// made whole under a name of its own (`<name>.copying`) and renamed once it is whole: a regular
// file with its bytes (the holes of a sparse file left holes), permission bits and times; a
// symbolic link with its target. A copy keeps what the same file system keeps when an entry is
// renamed there: its owner and group (root gives both, another user the group where it is one of
// theirs), so that a file made in a folder whose group new files take (setgid) keeps that group;
// its user.* attributes (but the overlay's own) and its POSIX ACLs, where the file system below
// keeps them.
//
//   copy_entry(upper_dir, "a.txt", stage_dir, "0");   // throws std::system_error
//   move_entry(from_dir, "a.txt", kept_dir, "a.txt");  // a rename, or a copy and a removal
//
// Blocking: worker threads.
#pragma once

#include <string>

namespace vilmep {

// Copies the regular file or symbolic link `name` of the open folder `from` to the new name `to`
// of the open folder `into` (which must not exist). Nothing is left at `to` when the copy fails.
// With `own_names` (`into` is a project folder), each name the copy makes or removes there is
// noted as this process's own change (own_folder_changes.hpp), one system call at a time. Throws
// std::system_error (EINVAL for an entry of another kind).
void copy_entry(int from, const std::string& name, int into, const std::string& to,
                bool own_names = false);

// Gives the open entry `to` (a copy, or a folder made in the project for one) the owner, group,
// user.* attributes (not the overlay's) and POSIX ACLs (access, and a folder's default) of the
// open entry `from`, as far as the file system of `to` keeps them and this process may give them.
// Throws std::system_error.
void copy_attributes(int from, int to);

// Moves the entry `name` of `from` to the new name `to` of `into`: a rename, or across file
// systems a copy (copy_entry) whose source is removed once it is made. Throws std::system_error;
// a failed move leaves the source where it was.
void move_entry(int from, const std::string& name, int into, const std::string& to);

// Whether the open folders (or files) `a` and `b` lie on one mount (a rename between them can
// succeed): the same file system, seen through the same mount (a bind mount of the same file
// system is another one). False when either cannot be examined.
bool same_mount(int a, int b);

}  // namespace vilmep
