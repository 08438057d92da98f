#include "common/nonblocking_write.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace ovra {
namespace {

using Clock = std::chrono::steady_clock;

NonBlockingWriter::Way chooseWay(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        return NonBlockingWriter::Way::plain;  // a descriptor fstat refuses fails its writes too
    }
    return S_ISSOCK(st.st_mode) ? NonBlockingWriter::Way::send : NonBlockingWriter::Way::noWait;
}

/// A new O_NONBLOCK description of the pipe, FIFO or terminal `fd` is, or an invalid one. Other
/// devices are not opened again: an open may act on a device.
UniqueFd reopenNonBlocking(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(fd)))) {
        return {};
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    UniqueFd own(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat ownSt {};
    if (!own.valid() || ::fstat(own.get(), &ownSt) != 0 || ownSt.st_dev != st.st_dev ||
        ownSt.st_ino != st.st_ino) {
        return {};  // no /proc, no access, or not the same pipe after all
    }
    return own;
}

/// Whether `fd` can take a write now, or has an error for one to find.
bool writableNow(int fd) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return n != 0;  // a failed poll: let the write find out why
}

}  // namespace

NonBlockingWriter::NonBlockingWriter(int fd) : NonBlockingWriter(fd, chooseWay(fd)) {}

NonBlockingWriter::NonBlockingWriter(int fd, Way way) : fd_(fd), way_(way) {
    if (way_ == Way::ownDescription) {
        own_ = reopenNonBlocking(fd_);
        way_ = own_.valid() ? Way::ownDescription : Way::pollFirst;
    }
}

void NonBlockingWriter::fallBack() {
    own_ = reopenNonBlocking(fd_);
    way_ = own_.valid() ? Way::ownDescription : Way::pollFirst;
}

ssize_t NonBlockingWriter::write(std::string_view data) {
    for (;;) {
        ssize_t n = -1;
        switch (way_) {
            case Way::plain:
            case Way::ownDescription:
                n = ::write(target(), data.data(), data.size());
                break;
            case Way::send:
                n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                break;
            case Way::noWait: {
                iovec v{const_cast<char*>(data.data()), data.size()};
                n = ::pwritev2(fd_, &v, 1, -1, RWF_NOWAIT);
                if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
                    fallBack();
                    continue;
                }
                break;
            }
            case Way::pollFirst:
                if (!writableNow(fd_)) {
                    errno = EAGAIN;
                    return -1;
                }
                n = ::write(fd_, data.data(), std::min<std::size_t>(data.size(), PIPE_BUF));
                break;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EWOULDBLOCK) {
            errno = EAGAIN;
        }
        return n;
    }
}

void NonBlockingWriter::waitWritable(std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    pollfd p{target(), POLLOUT, 0};
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left))) >= 0 || errno != EINTR) {
            return;
        }
    }
}

}  // namespace ovra
