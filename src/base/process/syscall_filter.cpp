/*
 * Turns a libseccomp rule set that allows by default into the raw BPF bytes a child is started
 * with. build() creates the context, adds the compatible architectures, adds the denials through
 * refuse(), exports the result to an in-memory file and reads it back into a string. The
 * architectures must come before the rules, because libseccomp puts a rule into the architectures
 * the context holds at that moment. A failed step throws, so a caller gets no partly built rule
 * set.
 */
#include "base/process/syscall_filter.hpp"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <stdexcept>

#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"

namespace process {

namespace {

constexpr const char* kRefused[] = {"keyctl",      "add_key",         "request_key",
                                    "mount",       "umount",          "umount2",
                                    "pivot_root",  "chroot",          "setns",
                                    "init_module", "finit_module",    "delete_module",
                                    "kexec_load",  "kexec_file_load", "bpf",
                                    "reboot",      "swapon",          "swapoff",
                                    "acct",        "quotactl",        "quotactl_fd",
                                    "syslog",      "perf_event_open", "lookup_dcookie",
                                    "userfaultfd", "uselib",          "modify_ldt",
                                    "vm86",        "vm86old",         "nfsservctl"};
// Refused as not there: the C library then uses the calls the filter can judge (clone), or
// those it refuses (mount).
constexpr const char* kAbsent[] = {"clone3",   "open_tree", "move_mount", "fsopen",
                                   "fsconfig", "fsmount",   "fspick",     "mount_setattr"};
// Kept as separate bits because build() makes one rule per flag.
constexpr unsigned long kNamespaceFlags[] = {CLONE_NEWUSER,  CLONE_NEWNS,  CLONE_NEWPID,
                                             CLONE_NEWNET,   CLONE_NEWUTS, CLONE_NEWIPC,
                                             CLONE_NEWCGROUP};
// unshare only: in clone's first argument this bit belongs to the exit signal.
constexpr unsigned long kNewTimeNamespace = 0x00000080;
// Personality bits a confined program may set: 32-bit (linux32) and no address randomisation
// (debuggers, sanitizers).
constexpr unsigned long kAllowedPersonality =
    static_cast<unsigned long>(PER_LINUX32) | static_cast<unsigned long>(ADDR_NO_RANDOMIZE);

// scmp_filter_ctx is a plain void pointer, hence unique_ptr<void>. The context is released on the
// throwing paths of build() too.
struct ContextDeleter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};
using Context = std::unique_ptr<void, ContextDeleter>;

// libseccomp returns a negated errno value instead of setting errno, so the text comes from -rc.
void check(int rc, const std::string& what) {
  if (rc < 0) throw std::runtime_error("system call filter: " + what + ": " + std::strerror(-rc));
}

int syscall_number(const char* name) {
  return seccomp_syscall_resolve_name(name);
}

// With no conditions the rule matches the call whatever its arguments; several conditions in one
// rule would all have to hold.
void refuse(scmp_filter_ctx ctx, const char* name, int error,
            std::initializer_list<scmp_arg_cmp> conditions = {}) {
  const int number = syscall_number(name);
  // Compares with the one error value, not with "below zero": a call that exists on another
  // architecture alone, such as vm86 on x86-64, resolves to a negative pseudo number that is still
  // valid for a rule.
  if (number == __NR_SCMP_ERROR) return;  // unknown to this libseccomp: the kernel lacks it too
  check(seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(error), number,
                               static_cast<unsigned>(conditions.size()), conditions.begin()),
        name);
}

std::string build() {
  Context ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) throw std::runtime_error("system call filter: seccomp_init failed");
  // By default libseccomp kills a caller whose architecture the filter lacks, so 32-bit programs
  // would die without these two.
  if (seccomp_arch_native() == SCMP_ARCH_X86_64) {
    check(seccomp_arch_add(ctx.get(), SCMP_ARCH_X86), "i386");
    check(seccomp_arch_add(ctx.get(), SCMP_ARCH_X32), "x32");
  }
  for (const char* name : kRefused)
    refuse(ctx.get(), name, EPERM);
  for (const char* name : kAbsent)
    refuse(ctx.get(), name, ENOSYS);
  // One rule per flag, since rules are alternatives: a single mask of all flags would match just a
  // call asking for all of them. CLONE_NEWUSER | CLONE_NEWNET is caught by either flag's rule.
  for (unsigned long flag : kNamespaceFlags) {
    refuse(ctx.get(), "clone", EPERM, {SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)});
    refuse(ctx.get(), "unshare", EPERM, {SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)});
  }
  refuse(ctx.get(), "unshare", EPERM,
         {SCMP_A0(SCMP_CMP_MASKED_EQ, kNewTimeNamespace, kNewTimeNamespace)});
  // The kernel reads an ioctl request as 32 bits while the filter compares a 64-bit argument, so
  // the mask drops the upper half before comparing.
  for (unsigned long request :
       {static_cast<unsigned long>(TIOCSTI), static_cast<unsigned long>(TIOCLINUX)})
    refuse(ctx.get(), "ioctl", EPERM, {SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, request)});
  // A rule for each of the 32 bits outside the allowed set. Plain PER_LINUX is 0 and matches none;
  // the query value 0xffffffff has all bits set and matches.
  for (unsigned bit = 0; bit < 32; ++bit) {
    const unsigned long flag = 1UL << bit;
    if ((flag & kAllowedPersonality) == 0)
      refuse(ctx.get(), "personality", EPERM, {SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)});
  }
  files::UniqueFd memory(::memfd_create("vilmep-seccomp", MFD_CLOEXEC));
  if (!memory) throw std::runtime_error("system call filter: memfd_create failed");
  check(seccomp_export_bpf(ctx.get(), memory.get()), "export");
  std::string program;
  char buf[4096];
  // The export left the file offset at the end, so reading without this would yield nothing.
  if (::lseek(memory.get(), 0, SEEK_SET) != 0)
    throw std::runtime_error("system call filter: cannot read it back");
  for (ssize_t n; (n = ::read(memory.get(), buf, sizeof buf)) > 0;)
    program.append(buf, static_cast<std::size_t>(n));
  if (program.empty()) throw std::runtime_error("system call filter: empty program");
  return program;
}

}  // namespace

const std::string& syscall_filter_program() {
  // Initialised on first use, once even with several threads calling. If build() throws, nothing
  // is stored and the next call tries again.
  static const std::string program = build();
  return program;
}

}  // namespace process
