#include "base/process/internal/stack_clone.hpp"

#include <sys/syscall.h>

#define VILMEP_STRINGIFY_(x) #x
#define VILMEP_STRINGIFY(x) VILMEP_STRINGIFY_(x)
#define VILMEP_SYSCALL_NUMBER(name) VILMEP_STRINGIFY(name)

#if defined(__x86_64__)
// rdi flags, rsi stack top, rdx fn, rcx arg. The new process finds fn and arg on its stack.
__asm__(
    ".text\n"
    ".globl vilmep_clone_on_stack\n"
    ".type vilmep_clone_on_stack,@function\n"
    "vilmep_clone_on_stack:\n"
    "  andq $-16, %rsi\n"
    "  subq $16, %rsi\n"
    "  movq %rdx, (%rsi)\n"
    "  movq %rcx, 8(%rsi)\n"
    "  xorl %edx, %edx\n"    // parent tid
    "  xorl %r10d, %r10d\n"  // child tid
    "  xorl %r8d, %r8d\n"    // tls
    "  movl $" VILMEP_SYSCALL_NUMBER(SYS_clone) ", %eax\n"
    "  syscall\n"
    "  testq %rax, %rax\n"
    "  jnz 1f\n"
    "  xorl %ebp, %ebp\n"
    "  popq %rax\n"
    "  popq %rdi\n"
    "  callq *%rax\n"
    "  movl %eax, %edi\n"
    "  movl $" VILMEP_SYSCALL_NUMBER(SYS_exit) ", %eax\n"
    "  syscall\n"
    "  hlt\n"
    "1:\n"
    "  ret\n"
    ".size vilmep_clone_on_stack, .-vilmep_clone_on_stack\n"

    // rdi start, rsi size, rdx unblock, ecx status. After the unmap only registers are used.
    ".globl vilmep_unmap_and_exit\n"
    ".type vilmep_unmap_and_exit,@function\n"
    "vilmep_unmap_and_exit:\n"
    "  movq %rdx, %rbx\n"
    "  movl %ecx, %r12d\n"
    "  movl $" VILMEP_SYSCALL_NUMBER(SYS_munmap) ", %eax\n"
    "  syscall\n"
    "  movl $1, %edi\n"  // SIG_UNBLOCK
    "  movq %rbx, %rsi\n"
    "  xorl %edx, %edx\n"
    "  movl $8, %r10d\n"
    "  movl $" VILMEP_SYSCALL_NUMBER(SYS_rt_sigprocmask) ", %eax\n"
    "  syscall\n"
    "  movl %r12d, %edi\n"
    "  movl $" VILMEP_SYSCALL_NUMBER(SYS_exit_group) ", %eax\n"
    "  syscall\n"
    "  hlt\n"
    ".size vilmep_unmap_and_exit, .-vilmep_unmap_and_exit\n");
#elif defined(__aarch64__)
// x0 flags, x1 stack top, x2 fn, x3 arg. The new process finds fn and arg on its stack.
__asm__(
    ".text\n"
    ".globl vilmep_clone_on_stack\n"
    ".type vilmep_clone_on_stack,%function\n"
    "vilmep_clone_on_stack:\n"
    "  and x1, x1, #-16\n"
    "  stp x2, x3, [x1, #-16]!\n"
    "  mov x2, xzr\n"  // parent tid
    "  mov x3, xzr\n"  // tls
    "  mov x4, xzr\n"  // child tid
    "  mov x8, #" VILMEP_SYSCALL_NUMBER(SYS_clone) "\n"
    "  svc #0\n"
    "  cbnz x0, 1f\n"
    "  ldp x1, x0, [sp], #16\n"
    "  mov x29, xzr\n"
    "  mov x30, xzr\n"
    "  blr x1\n"
    "  mov x8, #" VILMEP_SYSCALL_NUMBER(SYS_exit) "\n"
    "  svc #0\n"
    "  brk #0\n"
    "1:\n"
    "  ret\n"
    ".size vilmep_clone_on_stack, .-vilmep_clone_on_stack\n"

    // x0 start, x1 size, x2 unblock, w3 status. After the unmap only registers are used.
    ".globl vilmep_unmap_and_exit\n"
    ".type vilmep_unmap_and_exit,%function\n"
    "vilmep_unmap_and_exit:\n"
    "  mov x19, x2\n"
    "  mov x20, x3\n"
    "  mov x8, #" VILMEP_SYSCALL_NUMBER(SYS_munmap) "\n"
    "  svc #0\n"
    "  mov x0, #1\n"  // SIG_UNBLOCK
    "  mov x1, x19\n"
    "  mov x2, xzr\n"
    "  mov x3, #8\n"
    "  mov x8, #" VILMEP_SYSCALL_NUMBER(SYS_rt_sigprocmask) "\n"
    "  svc #0\n"
    "  mov x0, x20\n"
    "  mov x8, #" VILMEP_SYSCALL_NUMBER(SYS_exit_group) "\n"
    "  svc #0\n"
    "  brk #0\n"
    ".size vilmep_unmap_and_exit, .-vilmep_unmap_and_exit\n");
#else
#error "the guardian's start is written for x86-64 and AArch64"
#endif

#undef VILMEP_SYSCALL_NUMBER
#undef VILMEP_STRINGIFY
#undef VILMEP_STRINGIFY_
