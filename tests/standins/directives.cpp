// Finds `"name": value` pairs anywhere in a text, without parsing the JSON around them.
#include "directives.h"

#include <cctype>
#include <charconv>
#include <string>

namespace standin {
namespace {

// The position just after `"name"`, optional blanks, a colon and optional blanks; npos if the
// member does not occur in that form.
std::size_t valueStart(std::string_view text, std::string_view name) {
    // The quotes are part of the key, so a longer name that merely ends or begins with `name` does
    // not match.
    const std::string key = "\"" + std::string(name) + "\"";
    for (std::size_t at = text.find(key); at != std::string_view::npos;
         at = text.find(key, at + 1)) {
        std::size_t i = at + key.size();
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
        }
        // Without a colon the hit is a string value or other text, not a member name, so the
        // search moves on to the next occurrence.
        if (i >= text.size() || text[i] != ':') {
            continue;
        }
        ++i;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
        }
        // This may equal text.size() when the text ends after the colon; both callers cope, since
        // an empty range fails to parse and an empty substring is not "true".
        return i;
    }
    return std::string_view::npos;
}

std::optional<long long> integerMember(std::string_view text, std::string_view name) {
    const std::size_t i = valueStart(text, name);
    if (i == std::string_view::npos) {
        return std::nullopt;
    }
    long long v = 0;
    // Parsing stops at the first character that is not part of the number, so `300}` gives 300; a
    // quoted number, `null` or a value beyond long long sets `ec` and counts as absent.
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), v);
    if (ec != std::errc()) {
        return std::nullopt;
    }
    return v;
}

bool trueMember(std::string_view text, std::string_view name) {
    const std::size_t i = valueStart(text, name);
    return i != std::string_view::npos && text.substr(i, 4) == "true";
}

}  // namespace

Directives parseDirectives(std::string_view text) {
    Directives d;
    d.exitAfterMs = integerMember(text, "exitAfterMs");
    if (auto status = integerMember(text, "exitStatus")) {
        d.exitStatus = static_cast<int>(*status);
    }
    if (auto sig = integerMember(text, "killSelf")) {
        d.killSelf = static_cast<int>(*sig);
    }
    d.ignoreTerm = trueMember(text, "ignoreTerm");
    d.termLingerMs = integerMember(text, "termLingerMs").value_or(0);
    d.stderrLines = integerMember(text, "stderrLines").value_or(0);
    d.orphanMs = integerMember(text, "orphanMs");
    d.dropDeathSignal = trueMember(text, "dropDeathSignal");
    d.allocateMiB = integerMember(text, "allocateMiB");
    d.allocateAfterMs = integerMember(text, "allocateAfterMs").value_or(0);
    return d;
}

}  // namespace standin
