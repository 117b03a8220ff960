#include "base/process/internal/file_system_name.hpp"

#include <cstdio>

#include <linux/magic.h>
#include <sys/vfs.h>

namespace process::internal {
namespace {

struct Known {
  unsigned long magic;
  const char* name;
};

// The file systems a project may lie on; ext2, ext3 and ext4 share one number.
constexpr Known kKnown[] = {
    {EXT4_SUPER_MAGIC, "ext4"},
    {XFS_SUPER_MAGIC, "xfs"},
    {BTRFS_SUPER_MAGIC, "btrfs"},
    {0x2fc12fc1, "zfs"},
    {0xca451a4e, "bcachefs"},
    {F2FS_SUPER_MAGIC, "f2fs"},
    {TMPFS_MAGIC, "tmpfs"},
    {RAMFS_MAGIC, "ramfs"},
    {OVERLAYFS_SUPER_MAGIC, "overlayfs"},
    {FUSE_SUPER_MAGIC, "fuse"},
    {NFS_SUPER_MAGIC, "nfs"},
    {CIFS_SUPER_MAGIC, "cifs"},
    {SMB2_SUPER_MAGIC, "smb"},
    {V9FS_MAGIC, "9p"},
    {CEPH_SUPER_MAGIC, "ceph"},
    {ECRYPTFS_SUPER_MAGIC, "ecryptfs"},
    {SQUASHFS_MAGIC, "squashfs"},
    {EROFS_SUPER_MAGIC_V1, "erofs"},
    {MSDOS_SUPER_MAGIC, "vfat"},
    {EXFAT_SUPER_MAGIC, "exfat"},
    {0x5346544e, "ntfs"},
    {0x7366746e, "ntfs3"},
    {ISOFS_SUPER_MAGIC, "iso9660"},
    {NILFS_SUPER_MAGIC, "nilfs2"},
    {OCFS2_SUPER_MAGIC, "ocfs2"},
    {AFS_FS_MAGIC, "afs"},
};

}  // namespace

std::string file_system_name(const std::string& path) {
  struct statfs status {};
  if (::statfs(path.c_str(), &status) != 0) return "an unknown file system";
  const auto magic = static_cast<unsigned long>(status.f_type) & 0xffffffffUL;
  for (const Known& known : kKnown) {
    if (known.magic == magic) return known.name;
  }
  char number[48];
  std::snprintf(number, sizeof number, "a file system of type 0x%lx", magic);
  return number;
}

bool on_overlayfs(const std::string& path) {
  struct statfs status {};
  return ::statfs(path.c_str(), &status) == 0 &&
         (static_cast<unsigned long>(status.f_type) & 0xffffffffUL) == OVERLAYFS_SUPER_MAGIC;
}

}  // namespace process::internal
