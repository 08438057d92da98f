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
#include <vector>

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

/// One call a filter acts on, and what its first argument must hold for the filter to act: any
/// value, every bit of `value` (clone's flags), or exactly `value` (waitid's id type).
struct CallRule {
    enum class Arg0 : std::uint8_t { any, hasBits, equals };
    long nr;
    Arg0 test = Arg0::any;
    std::uint32_t value = 0;  // compared with the low 32 bits of the first argument
};

/// Like filterOneCall, for every call of `rules`, each with `action`.
inline long filterCalls(const std::vector<CallRule>& rules, std::uint32_t action,
                        unsigned flags = 0) {
    std::vector<sock_filter> code = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),  // another ABI: left alone
    };
    // A block per rule: the call's number, then its first argument, then the action; a test
    // that fails jumps past the rest of its block. The argument's low word comes first on both
    // little-endian architectures.
    for (const CallRule& r : rules) {
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        const auto nr = static_cast<std::uint32_t>(r.nr);
        if (r.test == CallRule::Arg0::any) {
            code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
        } else {
            code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 3));
            code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
            const std::uint16_t op = r.test == CallRule::Arg0::hasBits ? BPF_JSET : BPF_JEQ;
            code.push_back(BPF_JUMP(BPF_JMP | op | BPF_K, r.value, 0, 1));
        }
        code.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return -1;
    }
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog);
}

/// The pidfd calls as a kernel before 5.2 lacks them all: pidfd_open, pidfd_send_signal,
/// waitid with P_PIDFD (id type 3) and clone with CLONE_PIDFD (0x1000).
inline std::vector<CallRule> pidfdCalls() {
    return {
        {SYS_pidfd_open},
        {SYS_pidfd_send_signal},
        {SYS_waitid, CallRule::Arg0::equals, 3},
        {SYS_clone, CallRule::Arg0::hasBits, 0x1000},
    };
}

}  // namespace ovra::testing_support
