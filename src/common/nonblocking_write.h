// Writes that never wait for room in their output, whatever the O_NONBLOCK flag of its open file
// description says. That flag belongs to the description, which every process it was handed to
// shares (the children's standard error is the launcher's), so it is never changed; each write
// is kept from waiting on its own instead, in the first way the output allows:
//
// - a regular file or a block device: a plain write(2), which never waits for a reader;
// - a socket: send(2) with MSG_DONTWAIT (every Linux);
// - a pipe, a FIFO or a character device: pwritev2(2) with RWF_NOWAIT, which pipes honour since
//   Linux 6.4; older kernels, FIFOs opened by name and terminals refuse it with EOPNOTSUPP;
// - then, for a pipe, a FIFO or a terminal: a description of its own with O_NONBLOCK, opened
//   through /proc/self/fd (every Linux; needs /proc, and write access to the inode, which a
//   pipe created by another user does not give);
// - last: poll(2) for room first, then at most PIPE_BUF bytes, which a pipe with room takes
//   without waiting. Another writer of the same pipe (a child) may take that room in between,
//   and the write then waits for the reader: a narrow window, the one left on such kernels
//   (and a terminal with less room than the write, as under flow control, waits too).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string_view>

#include "common/unique_fd.h"

namespace ovra {

class NonBlockingWriter {
  public:
    /// How a write is kept from waiting, in the order tried.
    enum class Way { plain, send, noWait, ownDescription, pollFirst };

    /// Writes to `fd`, which the caller keeps open, in the first way it allows.
    explicit NonBlockingWriter(int fd);
    /// Writes to `fd` in the way given (for tests: `noWait` still falls back when refused).
    NonBlockingWriter(int fd, Way way);

    NonBlockingWriter(NonBlockingWriter&&) = default;
    NonBlockingWriter& operator=(NonBlockingWriter&&) = default;

    /// Writes what of `data` the output takes at once: the bytes written, or -1 with errno set,
    /// EAGAIN when it takes nothing now.
    ssize_t write(std::string_view data);

    /// Waits at most `timeout` for the output to take a write (or to fail one).
    void waitWritable(std::chrono::milliseconds timeout) const;

    Way way() const { return way_; }

  private:
    /// The way after `noWait` was refused.
    void fallBack();
    int target() const { return own_.valid() ? own_.get() : fd_; }

    int fd_;
    Way way_;
    UniqueFd own_;  // the description of its own, for `ownDescription`
};

}  // namespace ovra
