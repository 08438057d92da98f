// Tasks: detached threads with small stacks. A task is never joined: the launcher exits while
// some may still be blocked, so a task must own (or share) everything it touches.
#pragma once

#include <functional>

#include "common/error.h"

namespace ovra {

/// Runs `fn` on a new detached thread. Fails when the system refuses a new thread.
Status startTask(std::function<void()> fn);

}  // namespace ovra
