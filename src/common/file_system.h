// Whole-file reads, complete writes and directory creation, with failures that name the operation
// and the path.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace ovra {

/// The whole content of the file at `path`, read in one piece.
Result<std::string> readWholeFile(const std::string& path);

/// Writes all of `data` to `fd`, through partial writes and EINTR. 0, or the errno of the
/// write that failed (EIO for one that wrote nothing).
int writeAll(int fd, std::string_view data);

/// Creates `path` and its missing parents with `mode` (before the umask). A directory that
/// already exists is accepted unchanged; anything else in the way is an error.
Status makeDirectories(const std::string& path, mode_t mode);

}  // namespace ovra
