/*
 * Composes failure texts so that nested wraps read from the outermost step inward to the root
 * cause.
 */
#include "common/error.h"

#include <cstring>

namespace ovra {

Error Error::wrap(std::string_view step, Error cause) {
    std::string text;
    text.reserve(step.size() + 2 + cause.text().size());
    text.append(step).append(": ").append(cause.text());
    Error e(std::move(text));
    // Moved only now, since the text above was copied from it.
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
}

Error Error::fromErrno(std::string_view what, int err) {
    std::string text(what);
    text.append(": ").append(strerrordesc_np(err) ? strerrordesc_np(err) : "unknown error");
    return Error(std::move(text));
}

}  // namespace ovra
