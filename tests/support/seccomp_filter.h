// Test support: a seccomp filter that acts on one system call, to emulate a kernel that lacks
// the call (SECCOMP_RET_ERRNO | ENOSYS), a profile that refuses it (| EPERM), or a service
// manager's filter that kills whoever makes it (SECCOMP_RET_KILL_PROCESS).
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace ovra::testing_support {

#if defined(__x86_64__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "the seccomp filter knows the audit architecture of x86-64 and arm64 only"
#endif

/// Makes system call `nr` of this architecture take `action` in this process and in whatever it
/// starts from now on; every other call is allowed. Sets no_new_privs first. Gives what
/// seccomp(SECCOMP_SET_MODE_FILTER, `flags`) gives (a listener's descriptor with
/// SECCOMP_FILTER_FLAG_NEW_LISTENER), or -1 with errno.
inline long filterOneCall(long nr, std::uint32_t action, unsigned flags = 0) {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return -1;
    }
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog);
}

}  // namespace ovra::testing_support
