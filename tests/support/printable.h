// Test support: a text as a parameterized test's case shows it in its name, quoted, with every
// byte outside printable ASCII escaped, and cut short.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace ovra::testing_support {

inline std::string printable(std::string_view s, std::size_t limit = 40) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    out += s.size() > limit ? "\"..." : "\"";
    return out;
}

}  // namespace ovra::testing_support
