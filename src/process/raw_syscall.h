// System calls made by code that runs where libc must not: a child between its clone and its
// exec, which may share the launcher's memory and thread-local storage (errno included).
#pragma once

#include <sched.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define OVRA_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define OVRA_UNDER_VALGRIND() false
#endif

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer intercepts clone() and treats every clone as a fork, resetting its view of the
// cloning thread's locks. The child here runs no instrumented code, so instrumented builds call
// libc's entry point behind that interceptor.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
#define OVRA_CLONE __clone
#else
#define OVRA_CLONE ::clone
#endif

#define OVRA_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

namespace ovra {

/// A system call that leaves errno alone: its result, or -errno on failure.
OVRA_CHILD_CODE inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0,
                                long e = 0) {
#if defined(__x86_64__)
    long ret;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                     : "rcx", "r11", "memory");
    return ret;
#elif defined(__aarch64__)
    register long x8 __asm__("x8") = n;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
#else
#error "the child's raw system calls are written for x86-64 and arm64"
#endif
}

}  // namespace ovra
