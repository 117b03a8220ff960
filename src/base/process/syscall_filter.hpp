// The system calls a confined child may not make, as a seccomp program for bubblewrap's
// --seccomp: the ones desktop sandboxes refuse that builds and tests do not need. Each refused
// call fails with EPERM (the program goes on); clone3 and the new mount calls fail with ENOSYS
// so that the C library falls back to clone, which the filter can judge.
//
//   const std::string& bpf = process::syscall_filter_program();  // bytes for --seccomp FD
//
// Refused: the kernel's keyrings (keyctl, add_key, request_key: the user's session and user
// keyrings stay out of reach), mounting and changing root (mount, umount2, pivot_root, chroot and
// the new mount calls), new namespaces (clone and unshare asking for one, setns), loading kernel
// code (init_module, finit_module, delete_module, kexec_load, kexec_file_load, bpf), the machine's
// state (reboot, swapon, swapoff, acct, quotactl, quotactl_fd, syslog), observing the kernel
// (perf_event_open, lookup_dcookie, userfaultfd), typing into a terminal (ioctl TIOCSTI and
// TIOCLINUX), old interfaces (uselib, modify_ldt), and personality flags beyond the Linux one,
// 32-bit and no address randomisation (a personality query is refused too). Allowed: ptrace (it
// reaches only the child's own processes, and sanitizers' leak checks and debuggers need it),
// the NUMA memory calls. The filter holds for the native and the compatible architectures
// (x86-64 with i386 and x32).
#pragma once

#include <string>

namespace process {

// The filter, built once for the process. Throws std::runtime_error when libseccomp cannot
// build it.
const std::string& syscall_filter_program();

}  // namespace process
