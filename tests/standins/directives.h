// Behaviour directives of a stand-in companion, read from its instance file's text by a plain
// substring scan: "exitAfterMs", "exitStatus", "killSelf", "ignoreTerm", "termLingerMs" and
// "stderrLines".
#pragma once

#include <optional>
#include <string_view>

namespace standin {

struct Directives {
    /// End on its own this many milliseconds after the start.
    std::optional<long long> exitAfterMs;
    /// Status of an end on its own.
    int exitStatus = 0;
    /// End on its own by raising this signal instead of exiting.
    std::optional<int> killSelf;
    /// SIGTERM is ignored; only SIGKILL ends the stand-in then.
    bool ignoreTerm = false;
    /// After SIGTERM, go on this many milliseconds before ending, as a server closing its
    /// connections would.
    long long termLingerMs = 0;
    /// Lines written to standard error at the start, each in one write of its own.
    long long stderrLines = 0;

    bool endsOnItsOwn() const { return exitAfterMs.has_value() || killSelf.has_value(); }
};

/// The directives found anywhere in `text`; a malformed or absent one keeps its default.
Directives parseDirectives(std::string_view text);

}  // namespace standin
