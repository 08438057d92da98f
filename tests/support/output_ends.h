// Test support: the kinds of output a standard error can be, each as a reader and a writer end
// with little room, so that a test fills them in a few writes: a pipe, a FIFO opened by name
// (which the kernel gives no RWF_NOWAIT: pipes from pipe2 have it since Linux 6.4), a stream
// socket, and a terminal nobody reads. The reader end is non-blocking; the writer end keeps the
// flags it was made with.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "common/unique_fd.h"

namespace ovra::testing_support {

struct Ends {
    UniqueFd reader;
    UniqueFd writer;
};

/// A pipe of one page; `flags` go to both ends (O_NONBLOCK: a standard error handed over
/// non-blocking).
inline Ends smallPipe(int flags = 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | flags) != 0) {
        return {};
    }
    Ends e{UniqueFd(fds[0]), UniqueFd(fds[1])};
    ::fcntl(e.writer.get(), F_SETPIPE_SZ, 4096);
    ::fcntl(e.reader.get(), F_SETFL, O_NONBLOCK);
    return e;
}

/// A FIFO of one page, opened by name in a directory of its own that is gone on return.
inline Ends namedFifo() {
    char dir[] = "/tmp/ovra-fifo-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        return {};
    }
    const std::string path = std::string(dir) + "/fifo";
    Ends e;
    if (::mkfifo(path.c_str(), 0600) == 0) {
        e.reader.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        e.writer.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ::fcntl(e.writer.get(), F_SETPIPE_SZ, 4096);
    }
    ::unlink(path.c_str());
    ::rmdir(dir);
    return e;
}

/// A local stream socket pair whose writer has a send buffer of 4096 bytes.
inline Ends streamSocket() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        return {};
    }
    Ends e{UniqueFd(sv[0]), UniqueFd(sv[1])};
    const int small = 4096;
    ::setsockopt(e.writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::fcntl(e.reader.get(), F_SETFL, O_NONBLOCK);
    return e;
}

/// A terminal nobody reads, in raw mode so that what goes in comes out as it was: the reader is
/// its master side, the writer its slave side.
inline Ends terminal() {
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!master.valid() || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        return {};
    }
    UniqueFd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios t{};
    if (!slave.valid() || ::tcgetattr(slave.get(), &t) != 0) {
        return {};
    }
    ::cfmakeraw(&t);
    ::tcsetattr(slave.get(), TCSANOW, &t);
    return {std::move(master), std::move(slave)};
}

}  // namespace ovra::testing_support
