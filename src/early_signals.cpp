// Blocks SIGINT and SIGTERM before anything else of the launcher runs, so that a stop signal
// that comes before main has taken over the signals stays pending and starts the orderly
// shutdown, instead of ending the launcher by its default action.
//
// On x86-64 and arm64 the launcher's entry point is ovraEntry (see src/CMakeLists.txt): its
// first instructions block the two signals with one system call and then go on to the C
// library's _start, so in the static launcher nothing at all runs unblocked (in a dynamic build
// the loader runs first). Elsewhere the .preinit_array function below does it: the earliest code
// of the executable that the C library runs, ahead of every constructor and of main. main blocks
// the same signals again; every thread inherits the block.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace {

constexpr std::uint64_t kStopSignals =
    (std::uint64_t{1} << (SIGINT - 1)) | (std::uint64_t{1} << (SIGTERM - 1));

// A raw system call: it is all that this early moment needs, and it runs uninstrumented.
__attribute__((no_sanitize("address", "thread", "undefined"))) void blockStopSignals(int, char**,
                                                                                     char**) {
    const std::uint64_t stop = kStopSignals;
    ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &stop, nullptr, sizeof stop);
}

}  // namespace

__attribute__((section(".preinit_array"),
               used)) void (*const ovraBlockStopSignals)(int, char**, char**) = blockStopSignals;

#if defined(__x86_64__)
static_assert(SYS_rt_sigprocmask == 14 && SIG_BLOCK == 0 && kStopSignals == 0x4002);
// The kernel (or, in a dynamic build, the loader) starts the program here with the stack
// holding argc, argv and the environment, and in %rdx the loader's exit function or zero: kept
// in %r9 across the system call and handed on to _start. Only %rax, %rdi, %rsi, %r10, %r9 and,
// by the system call, %rcx and %r11 change, none of which _start reads.
asm(R"(
    .text
    .globl ovraEntry
    .type ovraEntry, @function
ovraEntry:
    mov %rdx, %r9
    mov $14, %eax
    xor %edi, %edi
    lea ovraStopSignalMask(%rip), %rsi
    xor %edx, %edx
    mov $8, %r10d
    syscall
    mov %r9, %rdx
    jmp _start
    .size ovraEntry, . - ovraEntry
    .section .rodata
    .balign 8
ovraStopSignalMask:
    .quad 0x4002
    .text
)");
#elif defined(__aarch64__)
static_assert(SYS_rt_sigprocmask == 135 && SIG_BLOCK == 0 && kStopSignals == 0x4002);
// The same on arm64: the program starts here with sp at argc, and in x0 the loader's exit
// function or zero. _start reads those two and sets every other register it hands on itself.
// The kernel gives back every register but x0 unchanged from svc, and sp is not touched here;
// x0 is kept in x9 across the call all the same, a register that carries neither an argument
// nor a result of a system call. Only x0 to x3, x8 and x9 change, and x0 gets its value back.
asm(R"(
    .text
    .globl ovraEntry
    .type ovraEntry, %function
ovraEntry:
    mov x9, x0
    mov x8, #135
    mov x0, #0
    adrp x1, ovraStopSignalMask
    add x1, x1, :lo12:ovraStopSignalMask
    mov x2, #0
    mov x3, #8
    svc #0
    mov x0, x9
    b _start
    .size ovraEntry, . - ovraEntry
    .section .rodata
    .balign 8
ovraStopSignalMask:
    .quad 0x4002
    .text
)");
#endif
