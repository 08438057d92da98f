// Allocation failures as error values. The configuration decides how much the launcher
// allocates (its size, its number of entries), so a file it cannot hold, or memory refused
// under a limit, must end as an ordinary error, never as std::bad_alloc escaping to an abort.
// Each public operation that allocates on input's behalf runs its work through one of these;
// by the time the error is built, the work's own allocations have been unwound and freed.
#pragma once

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string_view>

#include "common/error.h"

namespace ovra {

/// Runs `fn`; false when it ran out of memory (std::bad_alloc, or std::length_error for a
/// size no container can hold), true when it completed.
template <class Fn>
bool tryAllocating(Fn&& fn) {
    try {
        fn();
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return false;
}

/// Runs `fn`, which returns a Status or a Result; running out of memory becomes the error
/// "<what>: Cannot allocate memory".
template <class Fn>
auto orOutOfMemory(std::string_view what, Fn&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return Error::fromErrno(what, ENOMEM);
}

}  // namespace ovra
