/*
 * Reports a failed fuzz check on stderr and then aborts. It also renders arbitrary bytes as a
 * quoted string for those messages.
 */
#include "check.hpp"

#include <cstdio>
#include <cstdlib>

namespace chanrelay::fuzz {

void fail(std::string_view what) {
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

std::string quoted(std::string_view bytes) {
    std::string out = "\"";
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // The quote and the backslash are escaped too, so the quoted text cannot be misread. A
        // newline becomes the four characters \x0A; `escape` holds those four plus the terminator.
        if (b >= 0x20 && b < 0x7F && c != '"' && c != '\\') {
            out += c;
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", b);
            out += escape;
        }
    }
    return out + "\"";
}

} // namespace chanrelay::fuzz
