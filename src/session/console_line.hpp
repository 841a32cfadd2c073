// Sign-in progress goes to the console as whole lines, flushed at once so
// that a user or a script watching standard output sees each as it happens.
#pragma once

#include <ostream>
#include <string_view>

namespace chanrelay::session {

inline void print_line(std::ostream& console, std::string_view line) {
    console << line << '\n' << std::flush;
}

} // namespace chanrelay::session
