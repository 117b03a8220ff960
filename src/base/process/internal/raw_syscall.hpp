// System calls made without the C library, for code that runs in a process sharing this one's
// memory (the guardian, internal/guardian_body.hpp): the library's wrappers set errno, which lies
// in the calling thread's storage and would be the caller's, and a sanitizer's wrappers keep
// per-thread state of their own. Each call answers the kernel's value: -errno on failure.
//
//   long fd = raw::call(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
//   if (fd < 0) return -fd;  // the errno value
#pragma once

#include <cstdint>

#include <sys/syscall.h>

namespace process::internal::raw {

#if defined(__x86_64__)
inline long call(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                 long f = 0) noexcept {
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
}
#elif defined(__aarch64__)
inline long call(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                 long f = 0) noexcept {
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc 0"
                   : "+r"(x0)
                   : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                   : "memory");
  return x0;
}
#else
#error "the guardian's system calls are written for x86-64 and AArch64"
#endif

template <typename... Args>
long sys(long n, Args... args) noexcept {
  return call(n, ((long)args)...);
}

// The kernel's signal set and action (not the C library's, whose set is 128 bytes).
using SignalSet = std::uint64_t;
inline constexpr long kSignalSetSize = sizeof(SignalSet);
inline constexpr SignalSet signal_bit(int sig) noexcept {
  return SignalSet{1} << (sig - 1);
}

struct KernelSigaction {
  void (*handler)(int) = nullptr;  // SIG_DFL
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  SignalSet mask = 0;
};

}  // namespace process::internal::raw
