// ovra-no-random PROGRAM ARGS...: runs PROGRAM with the kernel's random source failing. It
// installs a seccomp filter under which getrandom fails with EPERM (every other system call is
// allowed) and executes PROGRAM; the filter is inherited across the exec. When no filter can
// be installed it writes why and exits with status 125, without running PROGRAM.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kArch = 0;
#endif

constexpr int kUnavailable = 125;

int unavailable(const char* what) {
    std::fprintf(stderr, "ovra-no-random: %s: %s\n", what, std::strerror(errno));
    return kUnavailable;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    if (kArch == 0) {
        errno = ENOSYS;
        return unavailable("this architecture");
    }
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),  // another ABI: left alone
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return unavailable("prctl PR_SET_NO_NEW_PRIVS");
    }
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
        return unavailable("seccomp");
    }
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "ovra-no-random: exec %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
