// Renaming an entry to a name that must be free, also on file systems that refuse renameat2's
// RENAME_NOREPLACE (FUSE file systems such as bindfs and sshfs, NFS): the flag where the file
// system takes it; where it answers EINVAL, a hard link at the new name (link(2) fails with EEXIST
// at once where the name is taken, which is what the flag means) and the old name's removal;
// where no link can be made either (a folder, a file system without hard links), a look that the
// new name is free and a plain rename, which replaces an entry someone made at that name between
// the look and the rename: the one narrow window left.
//
//   if (files::rename_noreplace(from_dir, "a.tmp", into_dir, "a") != 0 && errno == EEXIST) ...
//
// Blocking.
#pragma once

namespace files {

// renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE), or what stands for it where the file
// system refuses the flag (above). 0, or -1 with errno set, as renameat2: EEXIST where `to` is
// taken. A kill during the fallback leaves the entry under both names (never under neither).
int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to);

}  // namespace files
