// Checks inside the fuzz targets. A failed check prints what went wrong and
// aborts, so libFuzzer keeps the input as a crash and a corpus replay fails.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace chanrelay::fuzz {

[[noreturn]] void fail(std::string_view what);

inline void check(bool ok, std::string_view what) {
    if (!ok) fail(what);
}

// The message is built only when the check fails, which keeps checks that
// run once per input position cheap.
template <std::invocable Describe> void check(bool ok, Describe&& describe) {
    if (!ok) fail(describe());
}

// `bytes` quoted, with everything but printable ASCII written as \xNN, for
// the message of a failed check.
std::string quoted(std::string_view bytes);

} // namespace chanrelay::fuzz
