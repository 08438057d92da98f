// Instance files: each entry's raw configuration, written under tmp with a random name.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ovra {

/// 36 characters "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" of 16 bytes from the kernel's random
/// source: getrandom, or /dev/urandom where getrandom is missing (ENOSYS). If the source fails,
/// logs "failed to generate GUID: ..." and exits with status 1.
std::string newGUID();

/// The GUID text of `bytes`, each byte as two lowercase hex digits, in byte order.
std::string formatGUID(const std::array<std::uint8_t, 16>& bytes);

/// Writes `data` in one piece to "<tmpDir>/<newGUID()>.json", mode 0644 before the umask, and
/// returns that (relative) path. Fails as "write temp file: ..."; a file whose write or close
/// failed is removed, so that none is left behind empty or cut short.
Result<std::string> writeTempFile(const std::string& tmpDir, std::string_view data);

}  // namespace ovra
